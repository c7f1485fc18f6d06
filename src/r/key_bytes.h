/*
 * key_bytes.h - the bytes of a key file held natively between two routine calls: an encrypted
 * private key read from its file waits there for its password, so that the file is read once
 * (a FIFO or /dev/stdin can be read only once) and its bytes never enter R memory.
 */
#ifndef KAVELIN_R_KEY_BYTES_H
#define KAVELIN_R_KEY_BYTES_H

#include "binding.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An external pointer tagged kavelin_key_bytes that owns a copy of len bytes of data (len > 0),
 * taken from kav_int_calloc; its finalizer wipes and frees the copy. Returned unprotected.
 * Raises an R error when the copy cannot be allocated. */
SEXP kavelin_key_bytes_new(const uint8_t *data, size_t len);

/* 1 and the span when x is such a pointer that still holds its bytes; 0 otherwise. */
int kavelin_key_bytes_get(SEXP x, const uint8_t **data, size_t *len);

#ifdef __cplusplus
}
#endif

#endif /* KAVELIN_R_KEY_BYTES_H */
