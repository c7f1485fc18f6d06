// Base64 in both RFC 4648 alphabets, strict, and in constant time for the characters: no table is
// indexed by a byte of the data or the text, and no branch depends on one. The characters are
// mapped by comparisons turned into masks (as libsodium's codec does), which costs a few more
// instructions per character than a table and keeps key material out of the cache's reach.
//
// The backend's codec has the same constant-time core but knows one alphabet and is lenient
// about blanks and padding, so the strict rules here are kavelin's own.
#include <string.h>

#include "formats.h"
#include "kav_int.h"

namespace
{

// All ones when a < b, else 0 (a and b below 2^31).
inline uint32_t lt_mask(uint32_t a, uint32_t b)
{
    return 0u - ((a - b) >> 31);
}
// All ones when a == b, else 0 (a and b below 2^31).
inline uint32_t eq_mask(uint32_t a, uint32_t b)
{
    return 0u - (((a ^ b) - 1u) >> 31);
}
// All ones when lo <= c <= hi.
inline uint32_t in_range(uint32_t c, uint32_t lo, uint32_t hi)
{
    return lt_mask(c, hi + 1) & ~lt_mask(c, lo);
}

struct Alphabet {
    uint32_t c62, c63;
};
inline Alphabet alphabet(unsigned flags)
{
    return (flags & KAV_B64_URL) != 0 ? Alphabet{'-', '_'} : Alphabet{'+', '/'};
}

// The character of a 6-bit value.
inline uint8_t enc_char(uint32_t x, Alphabet a)
{
    const uint32_t c = (lt_mask(x, 26) & (x + 'A')) | (in_range(x, 26, 51) & (x + ('a' - 26))) |
                       (in_range(x, 52, 61) & (x - (52 - '0'))) | (eq_mask(x, 62) & a.c62) |
                       (eq_mask(x, 63) & a.c63);
    return static_cast<uint8_t>(c);
}

// enc_char in 8-bit lanes, for the vectorised pass: x - k for k > x wraps into the top bit.
inline uint8_t enc_char8(uint8_t x, uint8_t c62, uint8_t c63)
{
    const uint8_t ge26 = static_cast<uint8_t>(0u - (static_cast<uint8_t>(25 - x) >> 7));
    const uint8_t ge52 = static_cast<uint8_t>(0u - (static_cast<uint8_t>(51 - x) >> 7));
    const uint8_t ge62 = static_cast<uint8_t>(0u - (static_cast<uint8_t>(61 - x) >> 7));
    const uint8_t is63 = static_cast<uint8_t>(0u - (static_cast<uint8_t>(62 - x) >> 7));
    uint8_t c = static_cast<uint8_t>(x + 'A');
    c = static_cast<uint8_t>(c + (ge26 & ('a' - 'A' - 26)));
    c = static_cast<uint8_t>(c + (ge52 & static_cast<uint8_t>('0' - 'a' - 26)));
    c = static_cast<uint8_t>((c & ~ge62) | (ge62 & c62));
    return static_cast<uint8_t>((c & ~is63) | (is63 & c63));
}

template <size_t N> void map_chars(uint8_t *block, uint8_t c62, uint8_t c63)
{
    for (size_t i = 0; i < N; i++)
        block[i] = enc_char8(block[i], c62, c63);
}

// The 6-bit value of a character, or all ones (bit 31 set) when it is not in the alphabet.
inline uint32_t dec_value(uint32_t c, Alphabet a)
{
    const uint32_t v1 = (in_range(c, 'A', 'Z') & (c - ('A' - 1))) |
                        (in_range(c, 'a', 'z') & (c - ('a' - 27))) |
                        (in_range(c, '0', '9') & (c + (53 - '0'))) | (eq_mask(c, a.c62) & 63) |
                        (eq_mask(c, a.c63) & 64);
    return v1 - 1;
}

// All ones when the character at i is dropped before decoding. The positions of line breaks and
// blanks are the layout of the text, not its content.
inline uint32_t dropped(const uint8_t *in, size_t i, size_t n, unsigned flags)
{
    const uint32_t c = in[i];
    if ((flags & KAV_B64_WHITESPACE) != 0) {
        return eq_mask(c, ' ') | eq_mask(c, '\t') | eq_mask(c, '\r') | eq_mask(c, '\n');
    }
    if ((flags & KAV_B64_LINEBREAKS) != 0) {
        const uint32_t next_lf = i + 1 < n ? eq_mask(in[i + 1], '\n') : 0;
        return eq_mask(c, '\n') | (eq_mask(c, '\r') & next_lf);
    }
    return 0;
}

inline bool drops_any(unsigned flags)
{
    return (flags & (KAV_B64_WHITESPACE | KAV_B64_LINEBREAKS)) != 0;
}

// The shape of the text: characters kept, trailing '=' (at most two), and the characters before
// them.
struct Layout {
    size_t kept = 0;
    size_t pads = 0;
    size_t body = 0;
};

Layout layout(const uint8_t *in, size_t n, unsigned flags)
{
    Layout l;
    if (!drops_any(flags)) {
        l.kept = n;
    } else {
        size_t gone = 0;
        for (size_t i = 0; i < n; i++)
            gone += dropped(in, i, n, flags) & 1u;
        l.kept = n - gone;
    }
    // The last two kept characters, found from the end past any dropped ones.
    size_t i = n;
    for (int k = 0; k < 2 && i > 0; k++) {
        i--;
        while (i > 0 && dropped(in, i, n, flags) != 0)
            i--;
        if (dropped(in, i, n, flags) != 0 || in[i] != '=') break;
        l.pads++;
    }
    l.body = l.kept - l.pads;
    return l;
}

size_t decoded_len(const Layout &l)
{
    const size_t tail = l.body % 4;
    return l.body / 4 * 3 + (tail >= 2 ? tail - 1 : 0);
}

// The first kept character of the body that is not in the alphabet (run only on refused text).
void find_bad_char(const uint8_t *in, size_t n, unsigned flags, size_t body,
                   kav_int_fmt_fault *fault)
{
    const Alphabet a = alphabet(flags);
    size_t seen = 0;
    for (size_t i = 0; i < n && seen < body; i++) {
        if (dropped(in, i, n, flags) != 0) continue;
        seen++;
        if ((dec_value(in[i], a) >> 31) != 0) {
            fault->reason = KAV_FMT_B64_BAD_CHAR;
            fault->at = seen;
            fault->byte = in[i];
            return;
        }
    }
}

} // namespace

extern "C" {

size_t kav_int_b64_encoded_len(size_t in_len, unsigned flags)
{
    const size_t full = in_len / 3;
    const size_t rem = in_len % 3;
    if (full > (SIZE_MAX - 4) / 4) return 0;
    if (rem == 0) return full * 4;
    return full * 4 + ((flags & KAV_B64_PAD) != 0 ? 4 : rem + 1);
}

kav_status kav_int_b64_encode(const uint8_t *in, size_t in_len, unsigned flags, uint8_t *out,
                              size_t out_size, size_t *out_len)
{
    if (out_len == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    *out_len = 0;
    if ((in == nullptr && in_len > 0) || out == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    const size_t need = kav_int_b64_encoded_len(in_len, flags);
    if ((need == 0 && in_len > 0) || out_size < need) return KAV_ERR_BAD_LENGTH;

    const Alphabet a = alphabet(flags);
    const size_t full = in_len / 3;
    uint8_t *o = out;
    // Two passes over blocks of the output: the 6-bit values, then their characters. The second
    // is a plain loop over bytes that the compiler turns into vector code.
    constexpr size_t kGroups = 1024;
    for (size_t g0 = 0; g0 < full; g0 += kGroups) {
        const size_t groups = full - g0 < kGroups ? full - g0 : kGroups;
        uint8_t *block = o;
        for (size_t g = 0; g < groups; g++, in += 3, o += 4) {
            const uint32_t w = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
            o[0] = static_cast<uint8_t>(w >> 18);
            o[1] = static_cast<uint8_t>((w >> 12) & 63);
            o[2] = static_cast<uint8_t>((w >> 6) & 63);
            o[3] = static_cast<uint8_t>(w & 63);
        }
        const uint8_t c62 = static_cast<uint8_t>(a.c62), c63 = static_cast<uint8_t>(a.c63);
        if (groups == kGroups) {
            map_chars<4 * kGroups>(block, c62, c63); // a fixed count: vector code at -O2
        } else {
            for (size_t i = 0; i < 4 * groups; i++)
                block[i] = enc_char8(block[i], c62, c63);
        }
    }
    const size_t rem = in_len % 3;
    if (rem > 0) {
        const uint32_t w = (uint32_t{in[0]} << 16) | (rem == 2 ? uint32_t{in[1]} << 8 : 0);
        *o++ = enc_char(w >> 18, a);
        *o++ = enc_char((w >> 12) & 63, a);
        if (rem == 2) *o++ = enc_char((w >> 6) & 63, a);
        if ((flags & KAV_B64_PAD) != 0) {
            for (size_t k = rem; k < 3; k++)
                *o++ = '=';
        }
    }
    *out_len = static_cast<size_t>(o - out);
    return KAV_OK;
}

size_t kav_int_b64_decoded_len(const uint8_t *in, size_t in_len, unsigned flags)
{
    if (in == nullptr) return 0;
    return decoded_len(layout(in, in_len, flags));
}

kav_status kav_int_b64_decode(const uint8_t *in, size_t in_len, unsigned flags, uint8_t *out,
                              size_t out_size, size_t *out_len, kav_int_fmt_fault *fault)
{
    kav_int_fmt_fault scratch;
    if (fault == nullptr) fault = &scratch;
    memset(fault, 0, sizeof *fault);
    if (out_len == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    *out_len = 0;
    if ((in == nullptr && in_len > 0) || out == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    if (in_len == 0) return KAV_OK;

    const Layout l = layout(in, in_len, flags);
    const size_t need = decoded_len(l);
    if (out_size < need) return KAV_ERR_BAD_LENGTH;

    const Alphabet a = alphabet(flags);
    const size_t tail = l.body % 4;
    uint32_t err = 0;
    uint32_t acc = 0;
    size_t o = 0;
    if (!drops_any(flags)) {
        const size_t full = l.body / 4;
        const uint8_t *p = in;
        for (size_t g = 0; g < full; g++, p += 4, o += 3) {
            const uint32_t v0 = dec_value(p[0], a), v1 = dec_value(p[1], a);
            const uint32_t v2 = dec_value(p[2], a), v3 = dec_value(p[3], a);
            err |= v0 | v1 | v2 | v3;
            const uint32_t w = (v0 << 18) | (v1 << 12) | (v2 << 6) | (v3 & 63);
            out[o] = static_cast<uint8_t>(w >> 16);
            out[o + 1] = static_cast<uint8_t>(w >> 8);
            out[o + 2] = static_cast<uint8_t>(w);
        }
        for (size_t k = 0; k < tail; k++, p++) {
            const uint32_t v = dec_value(*p, a);
            err |= v;
            acc = (acc << 6) | (v & 63);
        }
    } else {
        // One character at a time; a dropped one leaves the group as it was. The test for a
        // complete group depends on where the dropped characters are, not on what the others are.
        size_t seen = 0;
        unsigned group = 0;
        for (size_t i = 0; i < in_len && seen < l.body; i++) {
            const uint32_t keep = ~dropped(in, i, in_len, flags);
            const uint32_t v = dec_value(in[i], a);
            err |= v & keep;
            acc = (acc & ~keep) | (((acc << 6) | (v & 63)) & keep);
            group += keep & 1u;
            seen += keep & 1u;
            if (group == 4) {
                out[o] = static_cast<uint8_t>(acc >> 16);
                out[o + 1] = static_cast<uint8_t>(acc >> 8);
                out[o + 2] = static_cast<uint8_t>(acc);
                o += 3;
                group = 0;
                acc = 0;
            }
        }
    }

    if ((err >> 31) != 0) {
        find_bad_char(in, in_len, flags, l.body, fault);
    } else if (tail == 1) {
        fault->reason = KAV_FMT_B64_LONE_CHAR;
    } else if (l.pads > 0 && l.kept % 4 != 0) {
        fault->reason = KAV_FMT_B64_PAD_INCOMPLETE;
    } else if (l.pads == 0 && tail != 0 && (flags & KAV_B64_URL) == 0) {
        fault->reason = KAV_FMT_B64_NOT_PADDED;
    } else if (tail == 2) {
        // Twelve bits: one byte, and four that must be zero.
        out[o++] = static_cast<uint8_t>(acc >> 4);
        if ((acc & 15) != 0) fault->reason = KAV_FMT_B64_TRAILING_BITS;
    } else if (tail == 3) {
        out[o++] = static_cast<uint8_t>(acc >> 10);
        out[o++] = static_cast<uint8_t>(acc >> 2);
        if ((acc & 3) != 0) fault->reason = KAV_FMT_B64_TRAILING_BITS;
    }
    acc = 0;
    if (fault->reason != 0) {
        kav_secure_zero(out, need);
        return KAV_ERR_INVALID_ARGUMENT;
    }
    *out_len = o;
    return KAV_OK;
}

} // extern "C"
