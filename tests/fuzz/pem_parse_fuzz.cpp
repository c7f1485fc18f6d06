// libFuzzer target over the PEM block reader: every block of the input in turn (any label), then
// the first block of each key label. Contracts checked: each block lies inside the input, after
// the one before it, with its label, headers and body inside the block; the body decodes to the
// announced length or is refused with a Base64 reason and a wiped output; header values lie
// inside the headers.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "../../src/formats/formats.h"
#include "fuzz_support.h"

namespace
{

bool inside(const uint8_t *p, size_t n, const uint8_t *from, const uint8_t *to)
{
    return n == 0 || (p >= from && p + n <= to);
}

void check_block(const uint8_t *in, size_t len, const kav_int_pem_block &b)
{
    CHECK(b.begin < b.end && b.end <= len);
    const uint8_t *from = in + b.begin;
    const uint8_t *to = in + b.end;
    CHECK(inside(b.label, b.label_len, from, to));
    CHECK(inside(b.headers, b.headers_len, from, to));
    CHECK(inside(b.body, b.body_len, from, to));
    for (const char *name : {"Proc-Type", "DEK-Info"}) {
        const uint8_t *v = nullptr;
        size_t n = 0;
        if (kav_int_pem_header(&b, name, &v, &n))
            CHECK(inside(v, n, b.headers, b.headers + b.headers_len));
    }
    const size_t need = kav_int_b64_decoded_len(b.body, b.body_len, KAV_B64_WHITESPACE);
    std::vector<uint8_t> der(need + 1, 0xA5);
    size_t got = 7;
    kav_int_fmt_fault f;
    const kav_status st = kav_int_pem_decode(&b, der.data(), der.size(), &got, &f);
    if (st == KAV_OK) {
        CHECK(got == need);
    } else {
        CHECK(st == KAV_ERR_INVALID_ARGUMENT && got == 0 && f.reason >= 1 && f.reason <= 5);
        for (size_t i = 0; i < need; i++)
            CHECK(der[i] == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kavfuzz::start_library();
    size_t from = 0;
    size_t last_end = 0;
    kav_int_pem_block b;
    while (kav_int_pem_find(data, size, from, nullptr, &b, nullptr) == KAV_OK) {
        check_block(data, size, b);
        CHECK(b.begin >= last_end);
        last_end = b.end;
        from = b.end;
    }
    for (const char *label : {"PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "RSA PRIVATE KEY",
                              "OPENSSH PRIVATE KEY", "PUBLIC KEY"}) {
        kav_int_fmt_fault f;
        if (kav_int_pem_find(data, size, 0, label, &b, &f) == KAV_OK) {
            CHECK(b.label_len == strlen(label) && memcmp(b.label, label, b.label_len) == 0);
            check_block(data, size, b);
        } else {
            CHECK(f.reason == KAV_FMT_NO_BLOCK);
        }
    }
    return 0;
}
