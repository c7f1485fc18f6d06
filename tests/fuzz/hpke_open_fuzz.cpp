// libFuzzer target over HPKE opening (kav_int_hpke_open). The input is
//   suite byte || info length byte || aad length byte || info || aad || sealed
// where the suite byte, modulo 4, picks one of four fixed recipients (the key pairs of the
// published vectors): 0 X25519 with AES-128-GCM, 1 X25519 with AES-256-GCM, 2 P-256 with
// AES-128-GCM, 3 P-256 with AES-256-GCM. A length longer than what is left takes the rest.
//
// Opening may only succeed or be an authentication failure; a failure releases nothing (length
// 0, the whole output wiped); a success gives exactly the ciphertext's length, and that
// plaintext sealed again to the same key under the same info and aad opens to the same bytes.
// No run may leave a key handle or a backend key behind.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "../../src/pkey/hpke.h"
#include "fuzz_support.h"
#include "kav_int.h"

namespace
{

struct Recipient {
    kav_alg kind;
    int aead;
    const char *sk_hex;
};

// skRm of the four vectors (DHKEM(X25519) and DHKEM(P-256) with HKDF-SHA256, AES-128-GCM and
// AES-256-GCM), so that the vectors themselves are seeds that open.
const Recipient kRecipients[4] = {
    {KAV_ALG_X25519, KAV_HPKE_AES_128_GCM,
     "c867f27c253f720c7074f9b4a495f2c690060629e249f86991bb55edf804f7bd"},
    {KAV_ALG_X25519, KAV_HPKE_AES_256_GCM,
     "4f8282f1b30e39a5d7f3fcccf73d8044a09d89ac168c1929f179e2e93e20b8ae"},
    {KAV_ALG_P256, KAV_HPKE_AES_128_GCM,
     "fcabb035645cbd80f4e63e8a339c34aae82c7c79c51ddbe04890f277a6a8a249"},
    {KAV_ALG_P256, KAV_HPKE_AES_256_GCM,
     "01f59b0596c63d30c1956617095a4084dd8a62c754a7395069a56ab8aa9118fc"},
};

std::vector<uint8_t> from_hex(const char *hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
        auto nibble = [](char c) {
            return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        };
        out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

// The recipients' private keys, imported once for the process.
const kav_pkey *recipient(int i)
{
    static kav_pkey *keys[4] = {};
    if (keys[i] == nullptr) {
        const std::vector<uint8_t> sk = from_hex(kRecipients[i].sk_hex);
        CHECK(kav_pkey_import(kRecipients[i].kind, 1, sk.data(), sk.size(), &keys[i]) == KAV_OK);
    }
    return keys[i];
}

bool all_zero(const std::vector<uint8_t> &b)
{
    for (uint8_t v : b)
        if (v != 0) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kavfuzz::start_library();
    if (size < 3) return 0;
    const int which = data[0] % 4;
    const kav_pkey *key = recipient(which);
    const int aead = kRecipients[which].aead;
    size_t pos = 3;
    const size_t info_len = data[1] < size - pos ? data[1] : size - pos;
    const uint8_t *info = data + pos;
    pos += info_len;
    const size_t aad_len = data[2] < size - pos ? data[2] : size - pos;
    const uint8_t *aad = data + pos;
    pos += aad_len;
    const uint8_t *sealed = data + pos;
    const size_t sealed_len = size - pos;

    const int live = kav_int_live_contexts();
    const size_t overhead = kav_int_hpke_enc_len(key) + KAV_HPKE_TAG_LEN;
    // One byte more than the plaintext can be, so the wipe of a failure is seen past its end.
    std::vector<uint8_t> out(sealed_len + 1, 0xAA);
    size_t out_len = 99;
    const kav_status st = kav_int_hpke_open(key, aead, info, info_len, aad, aad_len, sealed,
                                            sealed_len, out.data(), out.size(), &out_len);
    if (st != KAV_OK) {
        CHECK(st == KAV_ERR_AUTH);
        CHECK(out_len == 0);
        CHECK(all_zero(out));
    } else {
        CHECK(sealed_len >= overhead && out_len == sealed_len - overhead);
        const std::vector<uint8_t> plain(out.begin(), out.begin() + out_len);
        std::vector<uint8_t> again(sealed_len);
        size_t again_len = 0;
        CHECK(kav_int_hpke_seal(key, aead, info, info_len, aad, aad_len, plain.data(), plain.size(),
                                again.data(), again.size(), &again_len) == KAV_OK);
        CHECK(again_len == sealed_len);
        std::vector<uint8_t> back(plain.size() + 1);
        size_t back_len = 0;
        CHECK(kav_int_hpke_open(key, aead, info, info_len, aad, aad_len, again.data(), again_len,
                                back.data(), back.size(), &back_len) == KAV_OK);
        CHECK(back_len == plain.size());
        CHECK(std::equal(plain.begin(), plain.end(), back.begin()));
    }
    CHECK(kav_int_live_contexts() == live);
    return 0;
}
