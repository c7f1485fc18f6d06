/*
 * pem.h - finding PEM blocks in text: the walk over lines, the recognition of BEGIN and END
 * lines, and the two ways a block is chosen, for the key parser and for the formats layer.
 *
 * Internal to kavelin. The block record is C (the formats layer's C header hands it out); the
 * walk itself is C++ in namespace kav::pem and allocates nothing. Every function takes the text
 * as bytes and a length, and reads nothing outside them.
 */
#ifndef KAV_CORE_PEM_H
#define KAV_CORE_PEM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One block, as spans of the input text. */
typedef struct kav_int_pem_block {
    size_t begin, end;    /* the block: from its BEGIN line's first dash to after its END line */
    const uint8_t *label; /* e.g. "PRIVATE KEY"; not NUL-terminated */
    size_t label_len;
    const uint8_t *headers; /* the header lines ("Proc-Type: 4,ENCRYPTED", "DEK-Info: ...") */
    size_t headers_len;     /* 0 when the block has none */
    const uint8_t *body;    /* the Base64 text, line breaks and trailing blanks included */
    size_t body_len;
} kav_int_pem_block;

#ifdef __cplusplus
} /* extern "C" */

namespace kav
{
namespace pem
{

// The blanks trimmed from the ends of a line, and skipped before a BEGIN marker.
inline bool blank(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// One line of the text: [start, stop) without the blanks at both ends and the line feed, and the
// offset of the next line (n when there is no line feed). Lines end at a line feed only.
struct Line {
    size_t start, stop, next;
};

// The line that starts at pos (pos <= n). Costs the line's length once.
Line line_at(const uint8_t *in, size_t n, size_t pos);

// ---- The key parser's rule: markers anywhere after the blanks of a line start ----

// A BEGIN marker at pos: after any run of blanks, "-----BEGIN " (11 bytes); the label runs from
// there to the first line feed, carriage return or hyphen, or to the end of the text. *begin is
// the marker's first hyphen. False for pos > n.
bool begin_marker(const uint8_t *in, size_t n, size_t pos, size_t *begin, const uint8_t **label,
                  size_t *label_len);

// Where the first "-----END " label "-----" at or after from ends (after its hyphens), or n
// when there is none.
size_t end_marker(const uint8_t *in, size_t n, size_t from, const uint8_t *label, size_t label_len);

// The block chosen by the key parser's rule: at the line starts in order, the first BEGIN marker
// whose label is one of labels stops the search; without one, the first BEGIN marker of all is
// taken when first_as_fallback. The block runs to its END marker, or to the end of the text.
struct Choice {
    bool any_begin; // some line start holds a BEGIN marker
    bool found;     // a block was chosen: [start, end)
    size_t start, end;
};
Choice choose(const uint8_t *in, size_t n, const char *const *labels, size_t count,
              bool first_as_fallback);

// ---- The formats layer's rule: whole lines ----

// The label of a line that is exactly "-----BEGIN label-----" (blanks at its ends aside).
bool begin_line(const uint8_t *in, const Line &l, const uint8_t **label, size_t *label_len);

// Whether the line is exactly "-----END label-----".
bool end_line(const uint8_t *in, const Line &l, const uint8_t *label, size_t label_len);

// The first complete block at or after from whose label is label (NUL-terminated; any label
// when null), with its header lines and body: what kav_int_pem_find documents. False, with
// *block zeroed, when there is none.
bool find(const uint8_t *in, size_t n, size_t from, const char *label, kav_int_pem_block *block);

} // namespace pem
} // namespace kav

#endif /* __cplusplus */

#endif
