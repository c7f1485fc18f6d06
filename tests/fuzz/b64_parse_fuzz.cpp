// libFuzzer target over the Base64 codec. The first input byte's low four bits are the flags
// (KAV_B64_URL, KAV_B64_PAD, KAV_B64_LINEBREAKS, KAV_B64_WHITESPACE); the rest is decoded as text
// and encoded as bytes. Contracts checked:
//   - the decoded length is the one kav_int_b64_decoded_len announced, and a refusal leaves the
//     output wiped with a Base64 reason;
//   - text that decodes is canonical: with the dropped characters taken out it is exactly the
//     encoding of what it decoded to (padded or, in the URL alphabet, unpadded);
//   - any bytes encode to text that decodes back to them.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "../../src/formats/formats.h"
#include "fuzz_support.h"

namespace
{

std::vector<uint8_t> encode(const uint8_t *in, size_t len, unsigned flags)
{
    std::vector<uint8_t> out(kav_int_b64_encoded_len(len, flags) + 1);
    size_t n = 0;
    CHECK(kav_int_b64_encode(in, len, flags, out.data(), out.size(), &n) == KAV_OK);
    CHECK(n == kav_int_b64_encoded_len(len, flags));
    out.resize(n);
    return out;
}

bool dropped(const uint8_t *in, size_t i, size_t n, unsigned flags)
{
    const uint8_t c = in[i];
    if (flags & KAV_B64_WHITESPACE) return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (flags & KAV_B64_LINEBREAKS)
        return c == '\n' || (c == '\r' && i + 1 < n && in[i + 1] == '\n');
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The codec needs no running library, but its callers have one (and the library's objects,
    // which the backend's allocator hooks live in, are linked in through it).
    kavfuzz::start_library();
    if (size == 0) return 0;
    const unsigned flags = data[0] & 15u;
    const uint8_t *in = data + 1;
    const size_t len = size - 1;

    const size_t need = kav_int_b64_decoded_len(in, len, flags);
    CHECK(need <= len);
    std::vector<uint8_t> out(need + 1, 0xA5);
    size_t n = 99;
    kav_int_fmt_fault f;
    const kav_status st = kav_int_b64_decode(in, len, flags, out.data(), out.size(), &n, &f);
    if (st == KAV_OK) {
        CHECK(n == need && f.reason == 0);
        std::vector<uint8_t> kept;
        for (size_t i = 0; i < len; i++)
            if (!dropped(in, i, len, flags)) kept.push_back(in[i]);
        const unsigned url = flags & KAV_B64_URL;
        const bool padded = !kept.empty() && kept.back() == '=';
        CHECK(url || padded || kept.size() % 4 == 0);
        CHECK(encode(out.data(), n, url | (padded || !url ? KAV_B64_PAD : 0)) == kept);
    } else {
        CHECK(st == KAV_ERR_INVALID_ARGUMENT && n == 0);
        CHECK(f.reason >= KAV_FMT_B64_BAD_CHAR && f.reason <= KAV_FMT_B64_TRAILING_BITS);
        for (size_t i = 0; i < need; i++)
            CHECK(out[i] == 0);
        if (f.reason == KAV_FMT_B64_BAD_CHAR) CHECK(f.at >= 1 && f.at <= len);
    }

    // Bytes to text and back.
    const unsigned enc_flags = flags & (KAV_B64_URL | KAV_B64_PAD);
    const std::vector<uint8_t> text = encode(in, len, enc_flags);
    std::vector<uint8_t> back(kav_int_b64_decoded_len(text.data(), text.size(), 0) + 1);
    size_t m = 0;
    CHECK(kav_int_b64_decode(text.data(), text.size(), enc_flags & KAV_B64_URL, back.data(),
                             back.size(), &m, nullptr) ==
          (enc_flags == 0 && len % 3 != 0 ? KAV_ERR_INVALID_ARGUMENT : KAV_OK));
    if (enc_flags != 0 || len % 3 == 0) CHECK(m == len && memcmp(back.data(), in, len) == 0);
    return 0;
}
