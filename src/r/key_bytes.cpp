/*
 * key_bytes.cpp - key file bytes held natively between routine calls (key_bytes.h).
 */
#include "key_bytes.h"

#include <string.h>

namespace {

// Holds a copy of the caller's bytes in one native block, length first, owned by a tagged external
// pointer. The getter lends out the span without copying; the finalizer wipes and frees the block.
struct held_bytes {
    size_t len;
    uint8_t data[1];
};

SEXP bytes_tag(void)
{
    static SEXP tag = NULL;
    if (tag == NULL) tag = Rf_install("kavelin_key_bytes"); /* symbols are never collected */
    return tag;
}

void bytes_finalizer(SEXP xptr)
{
    held_bytes *held = (held_bytes *)R_ExternalPtrAddr(xptr);
    if (held == NULL) return;
    R_ClearExternalPtr(xptr);
    kav_secure_zero(held->data, held->len);
    kav_int_free(held);
}

} // namespace

extern "C" SEXP kavelin_key_bytes_new(const uint8_t *data, size_t len)
{
    // Pointer and finalizer come before the block, so an R error below leaves only a NULL address,
    // which the finalizer skips.
    SEXP xptr = PROTECT(R_MakeExternalPtr(NULL, bytes_tag(), R_NilValue));
    kavelin_register_finalizer(xptr, bytes_finalizer);
    if (len == 0 || len > SIZE_MAX - sizeof(held_bytes))
        Rf_error("kavelin: internal error: no key bytes to hold");
    held_bytes *held = (held_bytes *)kav_int_calloc(1, sizeof(held_bytes) + len);
    if (held == NULL) Rf_error("kavelin: cannot allocate memory for the key file");
    held->len = len;
    memcpy(held->data, data, len);
    R_SetExternalPtrAddr(xptr, held);
    UNPROTECT(1);
    return xptr;
}

extern "C" int kavelin_key_bytes_get(SEXP x, const uint8_t **data, size_t *len)
{
    if (TYPEOF(x) != EXTPTRSXP || R_ExternalPtrTag(x) != bytes_tag()) return 0;
    held_bytes *held = (held_bytes *)R_ExternalPtrAddr(x);
    // The address is NULL once finalized, or in a pointer restored from a saved workspace. A span
    // handed out lasts only while x stays reachable.
    if (held == NULL) return 0;
    *data = held->data;
    *len = held->len;
    return 1;
}
