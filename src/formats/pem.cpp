// PEM blocks for the formats layer: the block search is the shared line walk of core/pem.cpp
// (one pass over the text); here are its status and fault, the header lines and the body.
#include <string.h>

#include "formats.h"

using kav::pem::Line;
using kav::pem::line_at;

extern "C" {

// Finds a PEM block in a text, looks up its header lines and decodes its body. The block filled by
// the find step holds the header and body spans that the other two calls read, so it comes first.
kav_status kav_int_pem_find(const uint8_t *in, size_t in_len, size_t from, const char *label,
                            kav_int_pem_block *block, kav_int_fmt_fault *fault)
{
    kav_int_fmt_fault scratch;
    if (fault == nullptr) fault = &scratch;
    memset(fault, 0, sizeof *fault);
    // Both failures return the same status; only the reason, still zero here, tells a bad argument
    // from a missing block.
    if ((in == nullptr && in_len > 0) || block == nullptr) return KAV_ERR_INVALID_ARGUMENT;

    if (kav::pem::find(in, in_len, from, label, block)) return KAV_OK;
    fault->reason = KAV_FMT_NO_BLOCK;
    return KAV_ERR_INVALID_ARGUMENT;
}

// The first line with this exact, case-sensitive name wins; the value points into the block's
// headers and is not copied.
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
        // The strict length test keeps the colon's index inside the line: a 9-byte name needs at
        // least 10 bytes.
        if (l.stop - l.start > name_len && memcmp(h + l.start, name, name_len) == 0 &&
            h[l.start + name_len] == ':') {
            size_t s = l.start + name_len + 1;
            while (s < l.stop && kav::pem::blank(h[s]))
                s++;
            *value = h + s;
            *value_len = l.stop - s;
            // An empty value still counts as found, with length 0.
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
