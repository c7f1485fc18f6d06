// PEM blocks: one reader for every caller. The text is walked once, line by line; each line is
// trimmed from its ends only, so a run of blanks costs its length once (a trim that re-scans or
// copies the rest of the line for each blank removed is quadratic in it).
#include <string.h>

#include "formats.h"

namespace
{

constexpr char kBegin[] = "-----BEGIN "; // 11 bytes
constexpr char kEnd[] = "-----END ";     // 9 bytes
constexpr char kDashes[] = "-----";      // 5 bytes

inline bool blank(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// One line of the text: [start, stop) with the blanks at both ends and the line feed left out,
// and the offset of the next line.
struct Line {
    size_t start, stop, next;
};

Line line_at(const uint8_t *in, size_t n, size_t pos)
{
    const void *lf = memchr(in + pos, '\n', n - pos);
    const size_t eol =
        lf != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(lf) - in) : n;
    Line l{pos, eol, lf != nullptr ? eol + 1 : n};
    while (l.start < l.stop && blank(in[l.start]))
        l.start++;
    while (l.stop > l.start && blank(in[l.stop - 1]))
        l.stop--;
    return l;
}

bool starts_with(const uint8_t *in, const Line &l, const char *s, size_t len)
{
    return l.stop - l.start >= len && memcmp(in + l.start, s, len) == 0;
}

// The label of a BEGIN line ("-----BEGIN label-----"), or false.
bool begin_label(const uint8_t *in, const Line &l, const uint8_t **label, size_t *label_len)
{
    if (!starts_with(in, l, kBegin, 11) || l.stop - l.start < 16) return false;
    if (memcmp(in + l.stop - 5, kDashes, 5) != 0) return false;
    *label = in + l.start + 11;
    *label_len = l.stop - l.start - 16;
    return true;
}

// Whether the line is "-----END label-----".
bool is_end(const uint8_t *in, const Line &l, const uint8_t *label, size_t label_len)
{
    return l.stop - l.start == 14 + label_len && starts_with(in, l, kEnd, 9) &&
           memcmp(in + l.start + 9, label, label_len) == 0 &&
           memcmp(in + l.stop - 5, kDashes, 5) == 0;
}

bool label_wanted(const char *want, const uint8_t *label, size_t label_len)
{
    return want == nullptr || (strlen(want) == label_len && memcmp(want, label, label_len) == 0);
}

} // namespace

extern "C" {

kav_status kav_int_pem_find(const uint8_t *in, size_t in_len, size_t from, const char *label,
                            kav_int_pem_block *block, kav_int_fmt_fault *fault)
{
    kav_int_fmt_fault scratch;
    if (fault == nullptr) fault = &scratch;
    memset(fault, 0, sizeof *fault);
    if ((in == nullptr && in_len > 0) || block == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    memset(block, 0, sizeof *block);

    bool open = false;       // inside a wanted block, after its BEGIN line
    bool in_headers = false; // in its header lines, before the blank line that ends them
    bool first = false;      // the next line is the first after the BEGIN line
    size_t body_from = 0;
    for (size_t pos = from; pos < in_len;) {
        const Line l = line_at(in, in_len, pos);
        pos = l.next;
        const uint8_t *lab = nullptr;
        size_t lab_len = 0;
        if (open && is_end(in, l, block->label, block->label_len)) {
            block->end = l.stop;
            if (in_headers) body_from = l.start;
            block->body = in + body_from;
            block->body_len = l.start - body_from;
            return KAV_OK;
        }
        // A BEGIN line: a wanted block starts here; inside a block it means the block before
        // had no END line, and is given up.
        if (begin_label(in, l, &lab, &lab_len)) {
            open = label_wanted(label, lab, lab_len);
            if (open) {
                block->begin = l.start;
                block->label = lab;
                block->label_len = lab_len;
                block->headers = nullptr;
                block->headers_len = 0;
                body_from = l.next;
                first = true;
                in_headers = false;
            }
            continue;
        }
        if (!open) continue;
        if (first) {
            first = false;
            // Header lines ("Name: value") come first and end at a blank line; Base64 text
            // never holds a colon.
            if (memchr(in + l.start, ':', l.stop - l.start) != nullptr) {
                in_headers = true;
                block->headers = in + l.start;
            }
        }
        if (in_headers) {
            if (l.start == l.stop) {
                in_headers = false;
                body_from = l.next;
            } else {
                block->headers_len = l.stop - static_cast<size_t>(block->headers - in);
            }
        }
    }
    memset(block, 0, sizeof *block);
    fault->reason = KAV_FMT_NO_BLOCK;
    return KAV_ERR_INVALID_ARGUMENT;
}

int kav_int_pem_header(const kav_int_pem_block *block, const char *name, const uint8_t **value,
                       size_t *value_len)
{
    if (block == nullptr || name == nullptr || value == nullptr || value_len == nullptr) return 0;
    *value = nullptr;
    *value_len = 0;
    if (block->headers == nullptr) return 0;
    const size_t name_len = strlen(name);
    const uint8_t *h = block->headers;
    const size_t n = block->headers_len;
    for (size_t pos = 0; pos < n;) {
        const Line l = line_at(h, n, pos);
        pos = l.next;
        if (l.stop - l.start > name_len && memcmp(h + l.start, name, name_len) == 0 &&
            h[l.start + name_len] == ':') {
            size_t s = l.start + name_len + 1;
            while (s < l.stop && blank(h[s]))
                s++;
            *value = h + s;
            *value_len = l.stop - s;
            return 1;
        }
    }
    return 0;
}

kav_status kav_int_pem_decode(const kav_int_pem_block *block, uint8_t *out, size_t out_size,
                              size_t *out_len, kav_int_fmt_fault *fault)
{
    if (block == nullptr) {
        if (out_len != nullptr) *out_len = 0;
        return KAV_ERR_INVALID_ARGUMENT;
    }
    return kav_int_b64_decode(block->body, block->body_len, KAV_B64_WHITESPACE, out, out_size,
                              out_len, fault);
}

} // extern "C"
