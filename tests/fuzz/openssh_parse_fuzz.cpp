// libFuzzer target over openssh-key-v1 private key files: each input is read with a private key
// wanted and with any key. A private key read must be of an SSH kind and size, its public key
// must be the one the same file gives without the private section, and it must sign a digest
// that its public key verifies (so the RSA CRT values computed for it are right). A refusal
// clears the handle and gives a reason. No run may leave a key handle behind.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "../../src/formats/formats.h"
#include "kav_int.h"
#include "fuzz_support.h"

using kavfuzz::bits_fit_kind;
using kavfuzz::raw_public;

namespace
{

kav_status read(const uint8_t *in, size_t len, int private_key, kav_pkey **key,
                kav_int_fmt_fault *f)
{
    static char not_a_key;
    *key = reinterpret_cast<kav_pkey *>(&not_a_key);
    const kav_status st = kav_int_openssh_parse(in, len, private_key, key, f);
    if (st != KAV_OK) {
        CHECK(*key == nullptr);
        CHECK(f->reason != 0 || st == KAV_ERR_MEMORY);
    } else {
        CHECK(f->reason == 0 && *key != nullptr);
        CHECK(kav_pkey_is_private(*key) == (private_key != 0));
        CHECK(bits_fit_kind(kav_pkey_type(*key), kav_pkey_bits(*key)));
    }
    return st;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kavfuzz::start_library();
    const int live = kav_int_live_contexts();
    kav_pkey *priv = nullptr;
    kav_pkey *pub = nullptr;
    kav_int_fmt_fault f;
    const kav_status st_priv = read(data, size, 1, &priv, &f);
    const kav_status st_pub = read(data, size, 0, &pub, &f);
    if (st_priv == KAV_OK) {
        CHECK(st_pub == KAV_OK);
        CHECK(raw_public(priv) == raw_public(pub));
        const kav_alg kind = kav_pkey_type(priv);
        const kav_alg scheme = kind == KAV_ALG_RSA ? KAV_ALG_RSA_PKCS1V15_SIGN : KAV_ALG_ECDSA;
        uint8_t hash[32] = {1, 2, 3};
        uint8_t sig[1024];
        size_t sig_len = 0;
        CHECK(kav_pkey_sign_hash(priv, scheme, KAV_ALG_SHA256, hash, sizeof hash, sig, sizeof sig,
                                 &sig_len) == KAV_OK);
        CHECK(kav_pkey_verify_hash(pub, scheme, KAV_ALG_SHA256, hash, sizeof hash, sig, sig_len) ==
              KAV_OK);
    }
    kav_pkey_free(priv);
    kav_pkey_free(pub);
    CHECK(kav_int_live_contexts() == live);
    return 0;
}
