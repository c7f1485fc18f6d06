// libFuzzer target over whole key files as the R functions hand them to the native reader: each
// input is read for a private key and for a public key (kav_int_key_read: tidying, the choice of
// reader, the parsers, the certificate walk, the classifier that explains a refusal), and
// classified on its own. A key read must be of the part asked for and of a size its kind allows;
// a private key read means the public read gives its public key. A refusal clears the handle;
// an encrypted key handed back lies inside the buffer and is told encrypted again on its own.
// Tidying never lengthens the text. Every name the classifier gives is terminated. No run may leave
// a key handle behind.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "../../src/formats/keyfile.h"
#include "kav_int.h"
#include "fuzz_support.h"

using kavfuzz::bits_fit_kind;
using kavfuzz::raw_public;

namespace
{

void check_kind(const kav_int_key_kind &k)
{
    CHECK(k.kind >= KAV_KF_UNKNOWN && k.kind <= KAV_KF_OTHER);
    CHECK(k.part >= KAV_KF_PART_UNKNOWN && k.part <= KAV_KF_PART_PUBLIC);
    CHECK(memchr(k.alg, 0, sizeof k.alg) != nullptr);
    CHECK(memchr(k.label, 0, sizeof k.label) != nullptr);
    CHECK(k.rsa_bits <= 8 * 4 * 1048576u);
}

kav_status read(const uint8_t *data, size_t size, int private_key, kav_pkey **key)
{
    std::vector<uint8_t> buf(data, data + size);
    size_t len = size;
    kav_int_key_read_info info;
    static char not_a_key;
    *key = reinterpret_cast<kav_pkey *>(&not_a_key);
    const kav_status st = kav_int_key_read(buf.data(), &len, private_key, key, &info);
    CHECK(len <= size);
    if (st == KAV_OK) {
        CHECK(*key != nullptr);
        CHECK(kav_pkey_is_private(*key) == (private_key != 0));
        CHECK(bits_fit_kind(kav_pkey_type(*key), kav_pkey_bits(*key)));
        return st;
    }
    CHECK(*key == nullptr);
    check_kind(info.kind);
    CHECK(memchr(info.fault.name, 0, sizeof info.fault.name) != nullptr);
    CHECK(info.encrypted == 0 || private_key != 0);
    if (info.encrypted) {
        CHECK(st == KAV_ERR_INVALID_ARGUMENT && info.kind.kind == KAV_KF_ENCRYPTED);
        CHECK(info.enc_len > 0 && info.enc_begin <= len && info.enc_len <= len - info.enc_begin);
        kav_int_key_kind again;
        CHECK(kav_int_key_classify(buf.data() + info.enc_begin, info.enc_len, &again) == KAV_OK);
        CHECK(again.kind == KAV_KF_ENCRYPTED);
    }
    return st;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kavfuzz::start_library();
    const int live = kav_int_live_contexts();
    kav_int_key_kind kind;
    CHECK(kav_int_key_classify(data, size, &kind) == KAV_OK);
    check_kind(kind);
    kav_pkey *priv = nullptr;
    kav_pkey *pub = nullptr;
    const kav_status st_priv = read(data, size, 1, &priv);
    const kav_status st_pub = read(data, size, 0, &pub);
    if (st_priv == KAV_OK) {
        CHECK(st_pub == KAV_OK);
        CHECK(raw_public(priv) == raw_public(pub));
    }
    kav_pkey_free(priv);
    kav_pkey_free(pub);
    CHECK(kav_int_live_contexts() == live);
    return 0;
}
