// Parsing PEM and DER keys into key handles. The key structures are decoded by the backend's PK
// module; kavelin's part is choosing the PEM block to hand over (NUL-terminated, as the backend
// wants PEM), the private or public road, keeping the exact bytes of an X25519 private key, a
// small DER walk that tells an RSA key of an unsupported size from a malformed one, and wiping
// every copy of the key text it makes.
#include <string.h>

#include "../core/pem.h"
#include "pkey.h"

extern "C" {
#include <mbedtls/asn1.h>
}

namespace
{

// The labels that select a PEM block; anything else (a certificate, parameters) is passed over
// while a key block may still follow.
constexpr const char *kKeyLabels[] = {
    "PRIVATE KEY",           "RSA PRIVATE KEY", "EC PRIVATE KEY",
    "ENCRYPTED PRIVATE KEY", "PUBLIC KEY",      "RSA PUBLIC KEY",
};

// Header and footer lines tried, in order, by the RSA size test.
struct PemPair {
    const char *header;
    const char *footer;
};
constexpr PemPair kRsaSizePairs[] = {
    {"-----BEGIN PUBLIC KEY-----", "-----END PUBLIC KEY-----"},
    {"-----BEGIN RSA PUBLIC KEY-----", "-----END RSA PUBLIC KEY-----"},
    {"-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----"},
    {"-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----"},
};
constexpr const PemPair &kPkcs8Pair = kRsaSizePairs[2];
constexpr PemPair kDsaPair = {"-----BEGIN DSA PRIVATE KEY-----", "-----END DSA PRIVATE KEY-----"};

constexpr uint8_t kOidRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr uint8_t kOidX25519[] = {0x2B, 0x65, 0x6E};

// Bit length of an unsigned big-endian INTEGER's content bytes.
size_t integer_bits(const uint8_t *p, size_t n)
{
    while (n > 0 && *p == 0) {
        p++;
        n--;
    }
    if (n == 0) return 0;
    size_t top = 0;
    for (uint8_t b = *p; b != 0; b >>= 1)
        top++;
    return (n - 1) * 8 + top;
}

// Everything one parse holds, released or wiped by the guards on every path.
struct ParseState {
    const uint8_t *in;
    size_t in_len;
    int private_key;
    bool pem;               // a PEM block was found and copied
    kav::BackendBlock copy; // the NUL-terminated copy of the block
    const uint8_t *text;    // what the backend parses
    size_t text_len;
    kav::PkContext pk;
};

// Moves the parsed key into the backend's key store with export usage and no algorithm, then
// into a handle; keeps the caller's X25519 bytes when given.
kav_status finish(ParseState &s, kav::KeyAttributes &attr, int want_private,
                  const uint8_t *x25519_original, kav_pkey **out)
{
    psa_set_key_usage_flags(attr.get(), PSA_KEY_USAGE_EXPORT);
    psa_set_key_algorithm(attr.get(), PSA_ALG_NONE);
    kav::VolatileKey key;
    const int ret = kav_backend_pk_import_into_psa(s.pk.get(), attr.get(), &key.id);
    s.pk.reset();
    psa_reset_key_attributes(attr.get());
    if (ret != 0) return kav::refused_import_status(ret);

    kav::OwnedKey handle;
    const kav_status st = kav_int_pkey_from_backend(key.id, want_private, &handle.key);
    if (st != KAV_OK) return st;
    if (x25519_original != nullptr) kav_int_x25519_keep_original(handle.key, x25519_original);
    if (s.private_key != 0 && !handle.key->is_private) return KAV_ERR_INVALID_ARGUMENT;
    *out = handle.release();
    return KAV_OK;
}

// The backend parsed a private key.
kav_status private_road(ParseState &s, kav_pkey **out)
{
    kav::SecretBuf<32> x25519;
    bool kept = false;
    if (mbedtls_pk_get_bitlen(s.pk.get()) == 255) {
        // X25519: find the caller's own 32 bytes in the PKCS#8 structure.
        if (s.pem) {
            kav::PemContext pem;
            const uint8_t *der = nullptr;
            size_t der_len = 0;
            const int ret = kav_backend_pem_read(pem.get(), kPkcs8Pair.header, kPkcs8Pair.footer,
                                                 s.copy.get(), &der, &der_len);
            // The backend has just decoded this block: only a failed allocation stops it now,
            // and that must not pass for success with the clamped bytes.
            if (ret == PSA_ERROR_INSUFFICIENT_MEMORY) return KAV_ERR_MEMORY;
            const uint8_t *k = ret == 0 ? kav_int_x25519_pkcs8_key(der, der_len) : nullptr;
            if (k != nullptr) {
                memcpy(x25519.data, k, 32);
                kept = true;
            }
        } else if (const uint8_t *k = kav_int_x25519_pkcs8_key(s.in, s.in_len)) {
            memcpy(x25519.data, k, 32);
            kept = true;
        }
    }
    s.copy.reset();

    kav::KeyAttributes attr;
    if (mbedtls_pk_get_psa_attributes(s.pk.get(), PSA_KEY_USAGE_SIGN_HASH, attr.get()) != 0) {
        // Keys that cannot sign (X25519) are taken for derivation.
        psa_reset_key_attributes(attr.get());
        if (mbedtls_pk_get_psa_attributes(s.pk.get(), PSA_KEY_USAGE_DERIVE, attr.get()) != 0)
            return KAV_ERR_UNSUPPORTED;
    }
    return finish(s, attr, s.private_key != 0 ? 1 : 0, kept ? x25519.data : nullptr, out);
}

// The backend parsed a public key (only asked for when any key is accepted).
kav_status public_road(ParseState &s, kav_pkey **out)
{
    s.copy.reset();
    kav::KeyAttributes attr;
    if (mbedtls_pk_get_psa_attributes(s.pk.get(), PSA_KEY_USAGE_VERIFY_HASH, attr.get()) == 0)
        return finish(s, attr, 0, nullptr, out);
    if (mbedtls_pk_get_bitlen(s.pk.get()) != 255) return KAV_ERR_UNSUPPORTED;

    // An X25519 public key cannot verify: take its raw form and import that.
    psa_reset_key_attributes(attr.get());
    uint8_t raw[32];
    size_t raw_len = 0;
    const int ret = kav_backend_pk_write_pubkey_psa(s.pk.get(), raw, sizeof raw, &raw_len);
    s.pk.reset();
    if (ret != 0 || raw_len != 32) return KAV_ERR_UNSUPPORTED;
    return kav_int_pkey_import(KAV_ALG_X25519, 0, raw, raw_len, out);
}

// Steps into the SEQUENCE that DER bytes begin with: *p at its first element, *end at its end.
bool enter_sequence(const uint8_t *der, size_t len, unsigned char **p, const unsigned char **end)
{
    *p = const_cast<unsigned char *>(der);
    size_t n = 0;
    if (mbedtls_asn1_get_tag(p, der + len, &n, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) !=
        0)
        return false;
    *end = *p + n;
    return true;
}

// Whether DER bytes have the shape of a SubjectPublicKeyInfo: a SEQUENCE that holds a SEQUENCE
// (the algorithm) and then a BIT STRING. An EncryptedPrivateKeyInfo has an OCTET STRING there.
bool spki_shaped(const uint8_t *der, size_t len)
{
    unsigned char *p = nullptr;
    const unsigned char *end = nullptr;
    size_t n = 0;
    if (!enter_sequence(der, len, &p, &end)) return false;
    if (mbedtls_asn1_get_tag(&p, end, &n, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
        return false;
    p += n;
    return p < end && *p == MBEDTLS_ASN1_BIT_STRING;
}

// Whether DER bytes are OpenSSL's traditional DSA private key: a SEQUENCE of version 0 and
// exactly five more INTEGERs (p, q, g, y, x). An RSAPrivateKey has eight after its version.
bool dsa_private_shaped(const uint8_t *der, size_t len)
{
    unsigned char *p = nullptr;
    const unsigned char *end = nullptr;
    size_t n = 0;
    int version = -1;
    if (!enter_sequence(der, len, &p, &end)) return false;
    if (mbedtls_asn1_get_int(&p, end, &version) != 0 || version != 0) return false;
    for (int i = 0; i < 5; i++) {
        if (mbedtls_asn1_get_tag(&p, end, &n, MBEDTLS_ASN1_INTEGER) != 0) return false;
        p += n;
    }
    return p == end;
}

// Whether the input holds a PEM block of this pair whose DER body passes test (called while the
// decoded body lives).
template <typename Test> bool pem_body_is(const ParseState &s, const PemPair &pair, Test test)
{
    kav::PemContext pem;
    const uint8_t *der = nullptr;
    size_t der_len = 0;
    if (kav_backend_pem_read(pem.get(), pair.header, pair.footer, s.copy.get(), &der, &der_len) !=
        0)
        return false;
    return test(der, der_len);
}

bool unsupported_error(int e)
{
    return e == MBEDTLS_ERR_PK_UNKNOWN_PK_ALG || e == MBEDTLS_ERR_PK_UNKNOWN_NAMED_CURVE ||
           e == MBEDTLS_ERR_PK_FEATURE_UNAVAILABLE;
}

// The backend refused the key: unsupported, out of memory, a DSA key in OpenSSL's traditional
// form (which the backend does not know at all), an RSA key of a size the build does not take,
// or simply invalid.
kav_status refused(ParseState &s, int e)
{
    if (unsupported_error(e)) return KAV_ERR_UNSUPPORTED;
    if (e == PSA_ERROR_INSUFFICIENT_MEMORY) return KAV_ERR_MEMORY;

    size_t bits = 0;
    int is_private = 0;
    if (s.pem) {
        if (pem_body_is(s, kDsaPair, dsa_private_shaped)) return KAV_ERR_UNSUPPORTED;
        for (const PemPair &pair : kRsaSizePairs) {
            const bool sized = pem_body_is(s, pair, [&](const uint8_t *der, size_t der_len) {
                is_private = 0;
                bits = kav_int_rsa_modulus_bits(der, der_len, 0, &is_private);
                return bits != 0;
            });
            if (sized) break;
        }
    } else {
        if (dsa_private_shaped(s.in, s.in_len)) return KAV_ERR_UNSUPPORTED;
        bits = kav_int_rsa_modulus_bits(s.in, s.in_len, 0, &is_private);
    }
    return kav::rsa_size_unsupported(bits, is_private, s.private_key) ? KAV_ERR_UNSUPPORTED
                                                                      : KAV_ERR_INVALID_ARGUMENT;
}

} // namespace

extern "C" {

int kav_int_pem_begin(const uint8_t *in, size_t in_len, size_t pos, size_t *begin,
                      const uint8_t **label, size_t *label_len)
{
    if (begin == nullptr || label == nullptr || label_len == nullptr) return 0;
    return kav::pem::begin_marker(in, in_len, pos, begin, label, label_len) ? 1 : 0;
}

size_t kav_int_rsa_modulus_bits(const uint8_t *der, size_t len, int depth, int *is_private)
{
    int scratch = 0;
    if (is_private == nullptr) is_private = &scratch;
    if (depth >= 2 || der == nullptr) return 0;

    unsigned char *p = const_cast<unsigned char *>(der);
    const unsigned char *end = der + len;
    size_t n = 0;
    if (mbedtls_asn1_get_tag(&p, end, &n, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
        return 0;
    const unsigned char *seq_end = p + n;

    // SubjectPublicKeyInfo: rsaEncryption, then the RSAPublicKey in a BIT STRING.
    unsigned char *q = p;
    if (kav_int_is_rsa_alg_id(&q, seq_end)) {
        if (mbedtls_asn1_get_bitstring_null(&q, seq_end, &n) != 0) return 0;
        return kav_int_rsa_modulus_bits(q, n, depth + 1, is_private);
    }

    q = p;
    if (mbedtls_asn1_get_tag(&q, seq_end, &n, MBEDTLS_ASN1_INTEGER) != 0) return 0;
    if (n == 0) {
        *is_private = 0;
        return 0;
    }
    if (n == 1 && q[0] == 0) {
        // Version 0: a PKCS#8 PrivateKeyInfo or an RSAPrivateKey.
        unsigned char *r = q + 1;
        unsigned char *s = r;
        if (kav_int_is_rsa_alg_id(&s, seq_end)) {
            if (mbedtls_asn1_get_tag(&s, seq_end, &n, MBEDTLS_ASN1_OCTET_STRING) != 0) return 0;
            return kav_int_rsa_modulus_bits(s, n, depth + 1, is_private);
        }
        if (mbedtls_asn1_get_tag(&r, seq_end, &n, MBEDTLS_ASN1_INTEGER) != 0) return 0;
        *is_private = 1;
        return integer_bits(r, n);
    }
    // RSAPublicKey: the modulus, then the exponent, which closes the SEQUENCE. A lone INTEGER
    // (the version of a SEC1 key, say) is no modulus.
    unsigned char *r = q + n;
    size_t e_len = 0;
    if (mbedtls_asn1_get_tag(&r, seq_end, &e_len, MBEDTLS_ASN1_INTEGER) != 0 ||
        r + e_len != seq_end)
        return 0;
    *is_private = 0;
    return integer_bits(q, n);
}

int kav_int_is_rsa_alg_id(unsigned char **p, const unsigned char *end)
{
    mbedtls_asn1_buf alg, params;
    if (mbedtls_asn1_get_alg(p, end, &alg, &params) != 0) return 0;
    return alg.len == sizeof kOidRsaEncryption &&
           memcmp(alg.p, kOidRsaEncryption, sizeof kOidRsaEncryption) == 0;
}

const uint8_t *kav_int_x25519_pkcs8_key(const uint8_t *der, size_t len)
{
    if (der == nullptr) return nullptr;
    unsigned char *p = const_cast<unsigned char *>(der);
    const unsigned char *end = der + len;
    size_t n = 0;
    if (mbedtls_asn1_get_tag(&p, end, &n, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
        return nullptr;
    end = p + n;
    int version = -1;
    if (mbedtls_asn1_get_int(&p, end, &version) != 0 || (version != 0 && version != 1))
        return nullptr;
    mbedtls_asn1_buf alg, params;
    if (mbedtls_asn1_get_alg(&p, end, &alg, &params) != 0) return nullptr;
    if (alg.len != sizeof kOidX25519 || memcmp(alg.p, kOidX25519, sizeof kOidX25519) != 0)
        return nullptr;
    if (mbedtls_asn1_get_tag(&p, end, &n, MBEDTLS_ASN1_OCTET_STRING) != 0) return nullptr;
    const unsigned char *inner_end = p + n;
    if (mbedtls_asn1_get_tag(&p, inner_end, &n, MBEDTLS_ASN1_OCTET_STRING) != 0 || n != 32)
        return nullptr;
    return p;
}

kav_status kav_int_pkey_parse(const uint8_t *in, size_t in_len, int private_key, kav_pkey **out)
{
    if (out == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (!kav_int_ready()) return KAV_ERR_NOT_READY;
    if (in == nullptr || in_len == 0) return KAV_ERR_INVALID_ARGUMENT;

    ParseState s;
    s.in = in;
    s.in_len = in_len;
    s.private_key = private_key;
    s.text = in;
    s.text_len = in_len;
    // The first BEGIN line with a key label, else the first BEGIN line at all; the block runs to
    // the END line of its label, or to the end of the input when there is none.
    const kav::pem::Choice block =
        kav::pem::choose(in, in_len, kKeyLabels, sizeof kKeyLabels / sizeof kKeyLabels[0], true);
    s.pem = block.found;
    if (block.found) {
        const size_t n = block.end - block.start;
        // A zero byte would cut the text short where the backend reads it as a C string.
        if (memchr(in + block.start, 0, n) != nullptr) return KAV_ERR_INVALID_ARGUMENT;
        if (!s.copy.allocate(n + 1)) return KAV_ERR_MEMORY;
        memcpy(s.copy.get(), in + block.start, n);
        s.text = s.copy.get();
        s.text_len = n + 1;
    }

    const int e = kav_backend_pk_parse_key(s.pk.get(), s.text, s.text_len, nullptr, 0);
    if (e == 0) return private_road(s, out);
    if (private_key != 0) return refused(s, e);

    s.pk.reset();
    const int e2 = kav_backend_pk_parse_public_key(s.pk.get(), s.text, s.text_len);
    if (e2 == 0) return public_road(s, out);
    if (unsupported_error(e)) return KAV_ERR_UNSUPPORTED;
    // The public parser reads any SEQUENCE that starts with an algorithm as a public key, so an
    // encrypted private key would pass for a public key of an unknown algorithm. Its verdict
    // counts only for what is shaped like a public key; an encrypted key stays invalid.
    if (!s.pem && unsupported_error(e2) && !spki_shaped(in, in_len)) return refused(s, e);
    return refused(s, e2);
}

kav_status kav_pkey_parse(const uint8_t *in, size_t in_len, int private_key, kav_pkey **out)
{
    kav_int_watch();
    return kav_int_watched_or(kav_int_pkey_parse(in, in_len, private_key, out));
}

} // extern "C"
