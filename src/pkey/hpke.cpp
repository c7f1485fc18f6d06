// HPKE base mode, single shot (RFC 9180): DHKEM over X25519 or P-256, HKDF-SHA256 through the
// backend's HKDF-Extract and HKDF-Expand, AES-GCM through kav_aead_encrypt/kav_aead_decrypt.
//
// The ephemeral private key of a seal is generated inside the backend and never leaves it. The
// recipient's private key is imported for one agreement and destroyed. Every value derived from
// the agreement sits in a SecretBuf (wiped at scope exit) or inside a backend operation (wiped
// by the backend when aborted), so no path leaves a secret behind.
#include <string.h>

#include "hpke.h"
#include "pkey.h"

namespace
{

constexpr size_t kHashLen = 32; // SHA-256
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = KAV_HPKE_TAG_LEN;
constexpr uint8_t kVersion[] = {'H', 'P', 'K', 'E', '-', 'v', '1'};
constexpr uint8_t kEmpty[1] = {0};

// The suite of a call: the KEM from the key kind, the AEAD from its identifier.
struct Suite {
    uint16_t kem_id;
    size_t enc_len; // Npk = Nenc
    int aead_id;
    size_t key_len; // Nk
};

bool suite_of(const kav_pkey *key, int aead, Suite *s)
{
    if (key->kind == KAV_ALG_X25519) {
        s->kem_id = 0x0020;
        s->enc_len = 32;
    } else if (key->kind == KAV_ALG_P256) {
        s->kem_id = 0x0010;
        s->enc_len = 65;
    } else {
        return false;
    }
    if (aead != KAV_HPKE_AES_128_GCM && aead != KAV_HPKE_AES_256_GCM) return false;
    s->aead_id = aead;
    s->key_len = aead == KAV_HPKE_AES_128_GCM ? 16 : 32;
    return true;
}

// A byte string assembled from pieces: the labelled inputs of the HKDF steps. Short ones (every
// one that holds a secret) are built on the stack; only the labelled info of a long `info`,
// which is public, needs a heap block.
class Labeled
{
  public:
    Labeled() = default;
    Labeled(const Labeled &) = delete;
    Labeled &operator=(const Labeled &) = delete;

    // Room for n bytes; false when the heap block cannot be had.
    bool reserve(size_t n)
    {
        if (n <= sizeof stack_.data) {
            p_ = stack_.data;
            return true;
        }
        if (!heap_.allocate(n)) return false;
        p_ = heap_.get();
        return true;
    }
    void put(const uint8_t *src, size_t n)
    {
        if (n != 0) memcpy(p_ + len_, src, n);
        len_ += n;
    }
    void put_u16(size_t v)
    {
        const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        put(b, 2);
    }
    const uint8_t *data() const { return p_; }
    size_t size() const { return len_; }

  private:
    kav::SecretBuf<256> stack_;
    kav::BackendBlock heap_;
    uint8_t *p_ = nullptr;
    size_t len_ = 0;
};

// The suite identifiers that prefix every label: "KEM" || kem_id in the KEM, "HPKE" || kem_id
// || kdf_id || aead_id in the key schedule.
struct SuiteId {
    uint8_t bytes[10];
    size_t len;
};

SuiteId kem_suite_id(const Suite &s)
{
    return {{'K', 'E', 'M', static_cast<uint8_t>(s.kem_id >> 8), static_cast<uint8_t>(s.kem_id)},
            5};
}

SuiteId hpke_suite_id(const Suite &s)
{
    return {{'H', 'P', 'K', 'E', static_cast<uint8_t>(s.kem_id >> 8),
             static_cast<uint8_t>(s.kem_id), 0x00, 0x01, 0x00, static_cast<uint8_t>(s.aead_id)},
            10};
}

// "HPKE-v1" || suite_id || label || tail, after I2OSP(length, 2) when length is given (the
// labelled info of LabeledExpand); false when the heap block for a long tail cannot be had.
bool build_labeled(Labeled *in, const SuiteId &sid, const char *label, const uint8_t *tail,
                   size_t tail_len, const size_t *length)
{
    const size_t label_len = strlen(label);
    if (!in->reserve((length != nullptr ? 2 : 0) + sizeof kVersion + sid.len + label_len +
                     tail_len))
        return false;
    if (length != nullptr) in->put_u16(*length);
    in->put(kVersion, sizeof kVersion);
    in->put(sid.bytes, sid.len);
    in->put(reinterpret_cast<const uint8_t *>(label), label_len);
    in->put(tail, tail_len);
    return true;
}

// One backend derivation with two byte inputs, its output to out. The operation is aborted on
// every path, which wipes what it holds.
kav_status derive(psa_algorithm_t alg, psa_key_derivation_step_t step1, const uint8_t *in1,
                  size_t len1, psa_key_derivation_step_t step2, const uint8_t *in2, size_t len2,
                  uint8_t *out, size_t out_len)
{
    psa_key_derivation_operation_t op = PSA_KEY_DERIVATION_OPERATION_INIT;
    auto abort = kav::on_exit([&op] { psa_key_derivation_abort(&op); });
    psa_status_t st = psa_key_derivation_setup(&op, alg);
    if (st == PSA_SUCCESS) st = psa_key_derivation_input_bytes(&op, step1, in1, len1);
    if (st == PSA_SUCCESS) st = psa_key_derivation_input_bytes(&op, step2, in2, len2);
    if (st == PSA_SUCCESS) st = psa_key_derivation_output_bytes(&op, out, out_len);
    return st == PSA_SUCCESS ? KAV_OK : kav_int_from_psa(st);
}

// LabeledExtract(salt, label, ikm) = HKDF-Extract(salt, "HPKE-v1" || suite_id || label || ikm).
// An empty salt is HashLen zero bytes (RFC 5869), given as such since the backend's
// HKDF-Extract requires a salt step.
kav_status labeled_extract(const SuiteId &sid, const uint8_t *salt, size_t salt_len,
                           const char *label, const uint8_t *ikm, size_t ikm_len, uint8_t *prk)
{
    static const uint8_t kZeroSalt[kHashLen] = {};
    if (salt_len == 0) {
        salt = kZeroSalt;
        salt_len = sizeof kZeroSalt;
    }
    Labeled in;
    if (!build_labeled(&in, sid, label, ikm, ikm_len, nullptr)) return KAV_ERR_MEMORY;
    return derive(PSA_ALG_HKDF_EXTRACT(PSA_ALG_SHA_256), PSA_KEY_DERIVATION_INPUT_SALT, salt,
                  salt_len, PSA_KEY_DERIVATION_INPUT_SECRET, in.data(), in.size(), prk, kHashLen);
}

// LabeledExpand(prk, label, info, L) = HKDF-Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite_id ||
// label || info, L). The infos here are short: enc || pkR, or the key schedule context.
kav_status labeled_expand(const SuiteId &sid, const uint8_t *prk, const char *label,
                          const uint8_t *info, size_t info_len, uint8_t *out, size_t out_len)
{
    Labeled in;
    if (!build_labeled(&in, sid, label, info, info_len, &out_len)) return KAV_ERR_MEMORY;
    return derive(PSA_ALG_HKDF_EXPAND(PSA_ALG_SHA_256), PSA_KEY_DERIVATION_INPUT_SECRET, prk,
                  kHashLen, PSA_KEY_DERIVATION_INPUT_INFO, in.data(), in.size(), out, out_len);
}

// The AEAD key and base nonce of one message.
struct AeadSecrets {
    kav::SecretBuf<32> key;
    kav::SecretBuf<kNonceLen> nonce;
};

// The DHKEM's ExtractAndExpand (the shared secret from the agreement and the context enc ||
// pkR), then the key schedule of base mode (no PSK): the AEAD key and base nonce.
kav_status key_schedule(const Suite &s, const uint8_t *dh, size_t dh_len, const uint8_t *enc,
                        const uint8_t *pk_r, const uint8_t *info, size_t info_len, AeadSecrets *out)
{
    const SuiteId kem = kem_suite_id(s);
    kav::SecretBuf<kHashLen> shared;
    {
        kav::SecretBuf<kHashLen> eae_prk;
        kav_status st = labeled_extract(kem, nullptr, 0, "eae_prk", dh, dh_len, eae_prk.data);
        if (st != KAV_OK) return st;
        uint8_t context[2 * KAV_HPKE_ENC_MAX];
        memcpy(context, enc, s.enc_len);
        memcpy(context + s.enc_len, pk_r, s.enc_len);
        st = labeled_expand(kem, eae_prk.data, "shared_secret", context, 2 * s.enc_len, shared.data,
                            kHashLen);
        if (st != KAV_OK) return st;
    }

    const SuiteId hs = hpke_suite_id(s);
    uint8_t context[1 + 2 * kHashLen] = {0}; // mode_base || psk_id_hash || info_hash
    kav_status st = labeled_extract(hs, nullptr, 0, "psk_id_hash", nullptr, 0, context + 1);
    if (st == KAV_OK)
        st = labeled_extract(hs, nullptr, 0, "info_hash", info, info_len, context + 1 + kHashLen);
    if (st != KAV_OK) return st;

    kav::SecretBuf<kHashLen> secret;
    st = labeled_extract(hs, shared.data, kHashLen, "secret", nullptr, 0, secret.data);
    if (st == KAV_OK)
        st = labeled_expand(hs, secret.data, "key", context, sizeof context, out->key.data,
                            s.key_len);
    if (st == KAV_OK)
        st = labeled_expand(hs, secret.data, "base_nonce", context, sizeof context, out->nonce.data,
                            kNonceLen);
    return st;
}

// The raw public encoding of a key (enc's form) into out (KAV_HPKE_ENC_MAX bytes).
kav_status public_bytes(const kav_pkey *key, uint8_t *out, size_t expected)
{
    if (!key->is_private) {
        if (key->material_len != expected) return KAV_ERR_INTERNAL;
        memcpy(out, key->material, expected);
        return KAV_OK;
    }
    kav::VolatileKey tmp;
    const kav_status st = kav_int_pkey_to_backend(key, PSA_ALG_ECDH, 0, &tmp.id);
    if (st != KAV_OK) return st;
    size_t n = 0;
    const psa_status_t ps = psa_export_public_key(tmp.id, out, KAV_HPKE_ENC_MAX, &n);
    if (ps != PSA_SUCCESS) return kav_int_from_psa(ps);
    return n == expected ? KAV_OK : KAV_ERR_INTERNAL;
}

// The agreement of the backend key `own` with the peer's public encoding, into dh (32 bytes for
// both curves). An X25519 agreement with a low-order point gives all zeros: refused, checked
// without an early exit. Any refusal is KAV_ERR_AUTH; the callers decide what it means.
kav_status agree(psa_key_id_t own, const uint8_t *peer, size_t peer_len, uint8_t *dh, bool x25519)
{
    size_t n = 0;
    const psa_status_t ps = psa_raw_key_agreement(PSA_ALG_ECDH, own, peer, peer_len, dh, 32, &n);
    if (ps != PSA_SUCCESS) {
        const kav_status mapped = kav_int_from_psa(ps);
        return mapped == KAV_ERR_MEMORY || mapped == KAV_ERR_ENTROPY ? mapped : KAV_ERR_AUTH;
    }
    if (n != 32) return KAV_ERR_INTERNAL;
    if (x25519) {
        uint8_t acc = 0;
        for (size_t i = 0; i < n; i++)
            acc |= dh[i];
        if (acc == 0) return KAV_ERR_AUTH;
    }
    return KAV_OK;
}

kav_status seal_message(const kav_pkey *recipient, const kav_pkey *ephemeral, int aead,
                        const uint8_t *info, size_t info_len, const uint8_t *aad, size_t aad_len,
                        const uint8_t *in, size_t in_len, uint8_t *out, size_t out_size,
                        size_t *out_len)
{
    if (out_len != nullptr) *out_len = 0;
    if (recipient == nullptr || out == nullptr || out_len == nullptr ||
        (info == nullptr && info_len != 0) || (aad == nullptr && aad_len != 0) ||
        (in == nullptr && in_len != 0))
        return KAV_ERR_INVALID_ARGUMENT;
    if (!kav_int_ready()) return KAV_ERR_NOT_READY;
    Suite s;
    if (!suite_of(recipient, aead, &s)) return KAV_ERR_UNSUPPORTED;
    if (ephemeral != nullptr && (!ephemeral->is_private || ephemeral->kind != recipient->kind))
        return KAV_ERR_INVALID_ARGUMENT;
    if (in_len > SIZE_MAX - s.enc_len - kTagLen || out_size < s.enc_len + in_len + kTagLen)
        return KAV_ERR_BAD_LENGTH;
    const size_t total = s.enc_len + in_len + kTagLen;
    // The whole of out, not just the sealed length: a failure wipes all of it.
    if (kav_int_spans_overlap(out, out_size, in, in_len) ||
        kav_int_spans_overlap(out, out_size, info, info_len) ||
        kav_int_spans_overlap(out, out_size, aad, aad_len))
        return KAV_ERR_OVERLAP;

    uint8_t pk_r[KAV_HPKE_ENC_MAX];
    kav_status st = public_bytes(recipient, pk_r, s.enc_len);
    if (st != KAV_OK) return st;

    // The ephemeral key pair, inside the backend for exactly this agreement.
    kav::VolatileKey eph;
    if (ephemeral != nullptr) {
        st = kav_int_pkey_to_backend(ephemeral, PSA_ALG_ECDH, PSA_KEY_USAGE_DERIVE, &eph.id);
        if (st != KAV_OK) return st;
    } else {
        kav::KeyAttributes attr;
        psa_set_key_type(attr.get(), recipient->kind == KAV_ALG_X25519
                                         ? PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_MONTGOMERY)
                                         : PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1));
        psa_set_key_bits(attr.get(), recipient->kind == KAV_ALG_X25519 ? 255 : 256);
        psa_set_key_usage_flags(attr.get(), PSA_KEY_USAGE_DERIVE);
        psa_set_key_algorithm(attr.get(), PSA_ALG_ECDH);
        const psa_status_t ps = psa_generate_key(attr.get(), &eph.id);
        if (ps != PSA_SUCCESS) return kav_int_from_psa(ps);
    }
    uint8_t *enc = out;
    size_t n = 0;
    psa_status_t ps = psa_export_public_key(eph.id, enc, s.enc_len, &n);
    if (ps != PSA_SUCCESS) return kav_int_from_psa(ps);
    if (n != s.enc_len) return KAV_ERR_INTERNAL;

    AeadSecrets secrets;
    {
        kav::SecretBuf<32> dh;
        st = agree(eph.id, pk_r, s.enc_len, dh.data, recipient->kind == KAV_ALG_X25519);
        // A recipient the agreement refuses (a low-order X25519 point, which key import already
        // refuses) is an unusable key, as kav_pkey_agree would say.
        if (st == KAV_ERR_AUTH) return KAV_ERR_INVALID_ARGUMENT;
        if (st != KAV_OK) return st;
        st = key_schedule(s, dh.data, sizeof dh.data, enc, pk_r, info, info_len, &secrets);
        if (st != KAV_OK) return st;
    }

    uint8_t *ct = out + s.enc_len;
    st = kav_aead_encrypt(KAV_ALG_AES_GCM, secrets.key.data, s.key_len, secrets.nonce.data,
                          kNonceLen, aad_len != 0 ? aad : kEmpty, aad_len, in, in_len,
                          in_len != 0 ? ct : nullptr, ct + in_len, kTagLen);
    if (st != KAV_OK) return st;
    *out_len = total;
    return KAV_OK;
}

// The work of an open once its arguments are accepted: the agreement with enc, the key
// schedule, and the AEAD's decryption of the pt_len bytes after enc into out.
kav_status open_message(const Suite &s, const kav_pkey *key, const uint8_t *info, size_t info_len,
                        const uint8_t *aad, size_t aad_len, const uint8_t *sealed, size_t pt_len,
                        uint8_t *out)
{
    const uint8_t *enc = sealed;
    uint8_t pk_r[KAV_HPKE_ENC_MAX];
    kav_status st = public_bytes(key, pk_r, s.enc_len);
    if (st != KAV_OK) return st;

    AeadSecrets secrets;
    {
        kav::VolatileKey own;
        st = kav_int_pkey_to_backend(key, PSA_ALG_ECDH, PSA_KEY_USAGE_DERIVE, &own.id);
        if (st != KAV_OK) return st;
        kav::SecretBuf<32> dh;
        st = agree(own.id, enc, s.enc_len, dh.data, key->kind == KAV_ALG_X25519);
        if (st != KAV_OK) return st;
        st = key_schedule(s, dh.data, sizeof dh.data, enc, pk_r, info, info_len, &secrets);
        if (st != KAV_OK) return st;
    }

    const uint8_t *ct = sealed + s.enc_len;
    return kav_aead_decrypt(KAV_ALG_AES_GCM, secrets.key.data, s.key_len, secrets.nonce.data,
                            kNonceLen, aad_len != 0 ? aad : kEmpty, aad_len,
                            pt_len != 0 ? ct : nullptr, pt_len, ct + pt_len, kTagLen,
                            pt_len != 0 ? out : nullptr);
}

kav_status open_sealed(const kav_pkey *key, int aead, const uint8_t *info, size_t info_len,
                       const uint8_t *aad, size_t aad_len, const uint8_t *sealed, size_t sealed_len,
                       uint8_t *out, size_t out_size, size_t *out_len)
{
    if (out_len != nullptr) *out_len = 0;
    if (key == nullptr || (sealed == nullptr && sealed_len != 0) || out_len == nullptr ||
        (info == nullptr && info_len != 0) || (aad == nullptr && aad_len != 0))
        return KAV_ERR_INVALID_ARGUMENT;
    if (!kav_int_ready()) return KAV_ERR_NOT_READY;
    Suite s;
    if (!suite_of(key, aead, &s)) return KAV_ERR_UNSUPPORTED;
    if (!key->is_private) return KAV_ERR_INVALID_ARGUMENT;
    // Too short to hold enc and a tag: an altered message like any other.
    if (sealed_len < s.enc_len + kTagLen) return KAV_ERR_AUTH;
    const size_t pt_len = sealed_len - s.enc_len - kTagLen;
    if (out_size < pt_len || (out == nullptr && pt_len != 0)) return KAV_ERR_BAD_LENGTH;
    // The whole of out, not just the plaintext's length: a failure wipes all of it.
    if (kav_int_spans_overlap(out, out_size, sealed, sealed_len) ||
        kav_int_spans_overlap(out, out_size, info, info_len) ||
        kav_int_spans_overlap(out, out_size, aad, aad_len))
        return KAV_ERR_OVERLAP;

    // From here every refusal is KAV_ERR_AUTH, whichever step refused. Which step that is
    // depends only on what the sender chose (enc is public), never on the recipient's key.
    const kav_status st = open_message(s, key, info, info_len, aad, aad_len, sealed, pt_len, out);
    if (st != KAV_OK) return st == KAV_ERR_MEMORY || st == KAV_ERR_ENTROPY ? st : KAV_ERR_AUTH;
    *out_len = pt_len;
    return KAV_OK;
}

// Every failure leaves the whole output wiped and the length 0.
kav_status wiped(kav_status st, uint8_t *out, size_t out_size, size_t *out_len)
{
    if (st != KAV_OK) {
        if (out != nullptr) kav_secure_zero(out, out_size);
        if (out_len != nullptr) *out_len = 0;
    }
    return st;
}

} // namespace

extern "C" {

size_t kav_int_hpke_enc_len(const kav_pkey *key)
{
    Suite s;
    return key != nullptr && suite_of(key, KAV_HPKE_AES_128_GCM, &s) ? s.enc_len : 0;
}

kav_status kav_int_hpke_seal(const kav_pkey *recipient, int aead, const uint8_t *info,
                             size_t info_len, const uint8_t *aad, size_t aad_len, const uint8_t *in,
                             size_t in_len, uint8_t *out, size_t out_size, size_t *out_len)
{
    kav_int_watch();
    const kav_status st = seal_message(recipient, nullptr, aead, info, info_len, aad, aad_len, in,
                                       in_len, out, out_size, out_len);
    return kav_int_watched_or(wiped(st, out, out_size, out_len));
}

kav_status kav_int_hpke_seal_with(const kav_pkey *recipient, const kav_pkey *ephemeral, int aead,
                                  const uint8_t *info, size_t info_len, const uint8_t *aad,
                                  size_t aad_len, const uint8_t *in, size_t in_len, uint8_t *out,
                                  size_t out_size, size_t *out_len)
{
    kav_int_watch();
    if (ephemeral == nullptr) {
        if (out_len != nullptr) *out_len = 0;
        return KAV_ERR_INVALID_ARGUMENT;
    }
    const kav_status st = seal_message(recipient, ephemeral, aead, info, info_len, aad, aad_len, in,
                                       in_len, out, out_size, out_len);
    return kav_int_watched_or(wiped(st, out, out_size, out_len));
}

kav_status kav_int_hpke_open(const kav_pkey *key, int aead, const uint8_t *info, size_t info_len,
                             const uint8_t *aad, size_t aad_len, const uint8_t *sealed,
                             size_t sealed_len, uint8_t *out, size_t out_size, size_t *out_len)
{
    kav_int_watch();
    const kav_status st = open_sealed(key, aead, info, info_len, aad, aad_len, sealed, sealed_len,
                                      out, out_size, out_len);
    return kav_int_watched_or(wiped(st, out, out_size, out_len));
}

} // extern "C"
