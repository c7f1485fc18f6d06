// libFuzzer target over password-protected private keys. The first byte picks what is done with
// the rest (bit 0), whether the private key or its public part is asked for (bit 1), and the
// form a plaintext is read in (bits 2 and 3):
//   bit 0 clear: the rest is a key file (PEM text or DER): its encrypted key is read, and when
//      its iteration count is low, decrypted with the password "fuzz";
//   bit 0 set: the rest is the plaintext of an encrypted key, encrypted here under a fixed key
//      and read back as PKCS#8 or as traditional PEM under one of three key labels.
// One decryption per input: a key parse costs far more than the rest.
// Contracts checked: what the reader hands back lies inside the input or the body buffer, with
// sizes in their bounds; a decryption gives a key of a kind kavelin has, or one answer for a
// wrong password, or a key of another kind named, and never a key with a status.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "../../src/formats/keyfile.h"
#include "fuzz_support.h"

namespace
{

// Derivations above this count are skipped: the seeds use one iteration.
constexpr uint32_t kMaxIterations = 64;

bool inside(const uint8_t *p, size_t n, const uint8_t *from, size_t len)
{
    return n == 0 || (p >= from && p + n <= from + len);
}

void check_decrypt(const kav_int_pbe &pbe, const uint8_t *label, size_t label_len,
                   const uint8_t *aes_key, int priv)
{
    kav_pkey *key = reinterpret_cast<kav_pkey *>(1);
    kav_int_fmt_fault f;
    const kav_status st = kav_int_pbe_decrypt(&pbe, label, label_len, aes_key, priv, &key, &f);
    if (st == KAV_OK) {
        CHECK(key != nullptr && kav_pkey_is_private(key) == priv);
        CHECK(kavfuzz::bits_fit_kind(kav_pkey_type(key), kav_pkey_bits(key)));
        kav_pkey_free(key);
        return;
    }
    CHECK(key == nullptr);
    CHECK(
        (st == KAV_ERR_AUTH && f.reason == KAV_FMT_PASSWORD) ||
        (st == KAV_ERR_UNSUPPORTED && f.reason == KAV_FMT_DECRYPTED_UNSUPPORTED && f.name[0] != 0));
}

void file_mode(const uint8_t *in, size_t len, int priv)
{
    std::vector<uint8_t> body(len + 1, 0xA5);
    kav_int_pbe pbe;
    const uint8_t *label = nullptr;
    size_t label_len = 0;
    int where = -1;
    kav_int_fmt_fault f;
    const kav_status st =
        kav_int_pbe_read(in, len, body.data(), body.size(), &pbe, &label, &label_len, &where, &f);
    CHECK(where >= KAV_PBE_AT_DER && where <= KAV_PBE_AT_PEM);
    if (st != KAV_OK) {
        CHECK(st == KAV_ERR_INVALID_ARGUMENT || st == KAV_ERR_UNSUPPORTED);
        CHECK(f.reason != 0);
        return;
    }
    CHECK(pbe.key_size == 16 || pbe.key_size == 24 || pbe.key_size == 32);
    CHECK(pbe.data_len > 0 && pbe.data_len % 16 == 0 && pbe.data_len <= KAV_PBE_DER_MAX);
    CHECK(inside(pbe.data, pbe.data_len, in, len) ||
          inside(pbe.data, pbe.data_len, body.data(), body.size()));
    CHECK(where == KAV_PBE_AT_DER ? label == nullptr : inside(label, label_len, in, len));
    uint8_t aes_key[32];
    const uint8_t pw[] = {'f', 'u', 'z', 'z'};
    if (pbe.form == KAV_PBE_PKCS8) {
        CHECK(pbe.iterations >= 1 && (inside(pbe.salt, pbe.salt_len, in, len) ||
                                      inside(pbe.salt, pbe.salt_len, body.data(), body.size())));
        if (pbe.iterations > kMaxIterations) return;
        CHECK(kav_pbkdf2_hmac(pbe.prf, pw, sizeof pw, pbe.salt, pbe.salt_len, pbe.iterations,
                              aes_key, pbe.key_size) == KAV_OK);
    } else {
        CHECK(pbe.form == KAV_PBE_PEM && where == KAV_PBE_AT_PEM);
        CHECK(kav_int_pem_derive_key(pw, sizeof pw, &pbe, aes_key, pbe.key_size) == KAV_OK);
    }
    check_decrypt(pbe, label, label_len, aes_key, priv);
}

void plaintext_mode(const uint8_t *in, size_t len, int priv, int form)
{
    if (len == 0 || len > KAV_PBE_DER_MAX - 16) return;
    // PKCS#7 padding is added to a plaintext of part of a block; whole blocks go as they are, so
    // that their last block is taken for the padding, valid or not.
    std::vector<uint8_t> buf(in, in + len);
    if (buf.size() % 16 != 0) {
        const size_t pad = 16 - buf.size() % 16;
        buf.insert(buf.end(), pad, static_cast<uint8_t>(pad));
    }
    static const uint8_t aes_key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                        12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                        23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    kav_int_pbe pbe;
    memset(&pbe, 0, sizeof pbe);
    pbe.key_size = 32;
    memset(pbe.iv, 0x3C, 16);
    kav_aes *aes = nullptr;
    CHECK(kav_aes_new(aes_key, 32, &aes) == KAV_OK);
    CHECK(kav_aes_cbc_set_state(aes, pbe.iv) == KAV_OK);
    CHECK(kav_aes_cbc_encrypt(aes, buf.data(), buf.size(), buf.data()) == KAV_OK);
    kav_aes_free(aes);
    pbe.data = buf.data();
    pbe.data_len = buf.size();
    static const char *const labels[] = {"RSA PRIVATE KEY", "EC PRIVATE KEY", "PRIVATE KEY"};
    pbe.form = form == 0 ? KAV_PBE_PKCS8 : KAV_PBE_PEM;
    const char *label = form == 0 ? nullptr : labels[form - 1];
    check_decrypt(pbe, reinterpret_cast<const uint8_t *>(label), label ? strlen(label) : 0, aes_key,
                  priv);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kavfuzz::start_library();
    if (size == 0) return 0;
    const int priv = (data[0] >> 1) & 1;
    if (data[0] & 1)
        plaintext_mode(data + 1, size - 1, priv, (data[0] >> 2) & 3);
    else
        file_mode(data + 1, size - 1, priv);
    return 0;
}
