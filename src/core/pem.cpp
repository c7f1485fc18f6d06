// PEM blocks: the one walk over the lines of a text that every reader of PEM goes through. Each
// line is found with one memchr and trimmed from its ends only, so a run of blanks costs its
// length once (a trim that re-scans or copies the rest of the line for each blank removed is
// quadratic in it).
//
// Two rules choose a block over the same lines. The key parser's is loose, because the blocks it
// hands to the backend have always been chosen this way and code built on it relies on that: a
// BEGIN marker at a line start, its label cut at the first hyphen, the END marker searched
// anywhere after it. The formats layer's is strict: whole BEGIN and END lines, header lines, and
// a BEGIN line without its END line passed over.
#include "pem.h"

#include <string.h>

namespace kav
{
namespace pem
{

namespace
{

constexpr char kBegin[] = "-----BEGIN "; // 11 bytes
constexpr char kEnd[] = "-----END ";     // 9 bytes
constexpr char kDashes[] = "-----";      // 5 bytes

// The BEGIN marker of a line: it starts where the line's leading blanks end; its label is cut at
// a line feed, carriage return or hyphen, which may lie past the trimmed end of the line (blanks
// before a CR belong to the label).
bool marker_on(const uint8_t *in, size_t n, const Line &l, size_t *begin, const uint8_t **label,
               size_t *label_len)
{
    const size_t p = l.start;
    if (n - p < 11 || memcmp(in + p, kBegin, 11) != 0) return false;
    size_t q = p + 11;
    while (q < n && in[q] != '\n' && in[q] != '\r' && in[q] != '-')
        q++;
    *begin = p;
    *label = in + p + 11;
    *label_len = q - (p + 11);
    return true;
}

bool starts_with(const uint8_t *in, const Line &l, const char *s, size_t len)
{
    return l.stop - l.start >= len && memcmp(in + l.start, s, len) == 0;
}

bool label_in(const uint8_t *label, size_t len, const char *const *labels, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        if (strlen(labels[i]) == len && memcmp(labels[i], label, len) == 0) return true;
    }
    return false;
}

bool label_wanted(const char *want, const uint8_t *label, size_t label_len)
{
    return want == nullptr || (strlen(want) == label_len && memcmp(want, label, label_len) == 0);
}

} // namespace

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

bool begin_marker(const uint8_t *in, size_t n, size_t pos, size_t *begin, const uint8_t **label,
                  size_t *label_len)
{
    if (in == nullptr || pos > n) return false;
    return marker_on(in, n, line_at(in, n, pos), begin, label, label_len);
}

size_t end_marker(const uint8_t *in, size_t n, size_t from, const uint8_t *label, size_t label_len)
{
    const size_t need = 9 + label_len + 5;
    for (size_t p = from; p < n && n - p >= need; p++) {
        if (memcmp(in + p, kEnd, 9) == 0 && memcmp(in + p + 9, label, label_len) == 0 &&
            memcmp(in + p + 9 + label_len, kDashes, 5) == 0)
            return p + need;
    }
    return n;
}

Choice choose(const uint8_t *in, size_t n, const char *const *labels, size_t count,
              bool first_as_fallback)
{
    Choice c{false, false, 0, 0};
    const uint8_t *label = nullptr;
    size_t label_len = 0;
    for (size_t pos = 0; pos < n;) {
        const Line l = line_at(in, n, pos);
        pos = l.next;
        size_t begin = 0;
        const uint8_t *lab = nullptr;
        size_t lab_len = 0;
        if (!marker_on(in, n, l, &begin, &lab, &lab_len)) continue;
        const bool wanted = label_in(lab, lab_len, labels, count);
        if (wanted || (first_as_fallback && !c.any_begin)) {
            c.found = true;
            c.start = begin;
            label = lab;
            label_len = lab_len;
        }
        c.any_begin = true;
        if (wanted) break;
    }
    if (c.found)
        c.end = end_marker(in, n, static_cast<size_t>(label - in) + label_len, label, label_len);
    return c;
}

bool begin_line(const uint8_t *in, const Line &l, const uint8_t **label, size_t *label_len)
{
    if (!starts_with(in, l, kBegin, 11) || l.stop - l.start < 16) return false;
    if (memcmp(in + l.stop - 5, kDashes, 5) != 0) return false;
    *label = in + l.start + 11;
    *label_len = l.stop - l.start - 16;
    return true;
}

bool end_line(const uint8_t *in, const Line &l, const uint8_t *label, size_t label_len)
{
    return l.stop - l.start == 14 + label_len && starts_with(in, l, kEnd, 9) &&
           memcmp(in + l.start + 9, label, label_len) == 0 &&
           memcmp(in + l.stop - 5, kDashes, 5) == 0;
}

bool find(const uint8_t *in, size_t n, size_t from, const char *label, kav_int_pem_block *block)
{
    memset(block, 0, sizeof *block);
    bool open = false;       // inside a wanted block, after its BEGIN line
    bool in_headers = false; // in its header lines, before the blank line that ends them
    bool first = false;      // the next line is the first after the BEGIN line
    size_t body_from = 0;
    for (size_t pos = from; pos < n;) {
        const Line l = line_at(in, n, pos);
        pos = l.next;
        const uint8_t *lab = nullptr;
        size_t lab_len = 0;
        if (open && end_line(in, l, block->label, block->label_len)) {
            block->end = l.stop;
            if (in_headers) body_from = l.start;
            block->body = in + body_from;
            block->body_len = l.start - body_from;
            return true;
        }
        // A BEGIN line: a wanted block starts here; inside a block it means the block before
        // had no END line, and is given up.
        if (begin_line(in, l, &lab, &lab_len)) {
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
    return false;
}

} // namespace pem
} // namespace kav
