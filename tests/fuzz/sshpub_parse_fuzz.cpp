// libFuzzer target over OpenSSH public keys. The first input byte, modulo 2, says what the rest
// is fed to:
//   mode 0  kav_int_ssh_line_parse (a .pub file or authorized_keys), any key, then again with a
//           private key wanted, which must be refused
//   mode 1  kav_int_ssh_blob_parse (the wire-format blob)
// A key read must be public, of an SSH kind and size, and survive the way back: its blob and its
// line (kav_int_ssh_blob_write, kav_int_ssh_line_write) read again into the same key. A refusal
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

void check_key(const kav_pkey *key)
{
    CHECK(key != nullptr && !kav_pkey_is_private(key));
    const kav_alg kind = kav_pkey_type(key);
    CHECK(kind == KAV_ALG_RSA || kind == KAV_ALG_P256 || kind == KAV_ALG_P384 ||
          kind == KAV_ALG_P521);
    CHECK(bits_fit_kind(kind, kav_pkey_bits(key)));

    uint8_t blob[KAV_SSH_BLOB_MAX];
    size_t blob_len = 0;
    CHECK(kav_int_ssh_blob_write(key, blob, sizeof blob, &blob_len) == KAV_OK);
    kav_pkey *again = nullptr;
    CHECK(kav_int_ssh_blob_parse(blob, blob_len, &again, nullptr) == KAV_OK);
    CHECK(raw_public(again) == raw_public(key));
    kav_pkey_free(again);

    std::vector<uint8_t> line(4096);
    size_t line_len = 0;
    CHECK(kav_int_ssh_line_write(key, reinterpret_cast<const uint8_t *>("c"), 1, line.data(),
                                 line.size(), &line_len) == KAV_OK);
    again = nullptr;
    CHECK(kav_int_ssh_line_parse(line.data(), line_len, 0, &again, nullptr) == KAV_OK);
    CHECK(raw_public(again) == raw_public(key));
    kav_pkey_free(again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kavfuzz::start_library();
    if (size == 0) return 0;
    const int mode = data[0] % 2;
    const uint8_t *in = data + 1;
    const size_t len = size - 1;
    const int live = kav_int_live_contexts();

    static char not_a_key;
    kav_pkey *key = reinterpret_cast<kav_pkey *>(&not_a_key);
    kav_int_fmt_fault f;
    const kav_status st = mode == 0 ? kav_int_ssh_line_parse(in, len, 0, &key, &f)
                                    : kav_int_ssh_blob_parse(in, len, &key, &f);
    if (st == KAV_OK) {
        CHECK(f.reason == 0);
        check_key(key);
        kav_pkey_free(key);
        if (mode == 0) {
            key = reinterpret_cast<kav_pkey *>(&not_a_key);
            CHECK(kav_int_ssh_line_parse(in, len, 1, &key, &f) == KAV_ERR_INVALID_ARGUMENT);
            CHECK(key == nullptr && f.reason == KAV_FMT_PUBLIC_ONLY);
        }
    } else {
        CHECK(key == nullptr);
        CHECK(f.reason != 0 || st == KAV_ERR_MEMORY);
        CHECK(st == KAV_ERR_INVALID_ARGUMENT || st == KAV_ERR_UNSUPPORTED);
    }
    CHECK(kav_int_live_contexts() == live);
    return 0;
}
