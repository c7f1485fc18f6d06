/*
 * binding.h - the conventions every registered routine follows: strict argument readers, the
 * list(status, value) result, the finalizer registry that owns C handles held by R objects, the
 * handle guard, and chunked processing with its checkpoint.
 *
 * R leaves a routine by longjmp (Rf_error, R_CheckUserInterrupt, a failed allocation), so code
 * that includes this header is written in plain C style: no object with a non-trivial destructor
 * is alive across a call into R, and every C handle is owned by an external pointer before the
 * first call that could jump.
 */
#ifndef KAVELIN_R_BINDING_H
#define KAVELIN_R_BINDING_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rinternals.h>

#include <stddef.h>
#include <stdint.h>

#include "kav.h"
#include "kav_int.h"

/* The largest piece of input handed to one C call by a chunked routine. */
#define KAVELIN_CHUNK_BYTES ((size_t)1048576)

/* 2^52: the largest byte count a routine accepts (every whole number up to it is a double). */
#define KAVELIN_MAX_BYTES 4503599627370496.0

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Argument readers: each raises an R error naming `name` on refusal -------------------- */

/* A single non-NA string; its registry identifier, 0 for a name the registry lacks.
 * Error: "kavelin: `name` must be a single name". */
kav_alg kavelin_arg_alg(SEXP x, const char *name);
/* A single non-NA logical: 1 for TRUE, 0 for FALSE.
 * Error: "kavelin: `name` must be TRUE or FALSE". */
int kavelin_arg_flag(SEXP x, const char *name);
/* A single double that is finite, whole and in [lo, hi]. Integer vectors are refused.
 * Errors: "kavelin: `name` must be a single number" (type or length),
 *         "kavelin: `name` must be a whole number in [lo, hi]" (anything else). */
double kavelin_arg_whole(SEXP x, const char *name, double lo, double hi);

/* ---- Results ------------------------------------------------------------------------------ */

/* list(status = status, value = value); value is replaced by NULL unless status is KAV_OK.
 * The caller keeps value protected across the call. */
SEXP kavelin_result(int status, SEXP value);

/* Names x (which the caller keeps protected) with the n strings of names. */
void kavelin_set_names(SEXP x, const char *const *names, int n);

/* A raw vector holding the first len bytes of src (len <= size), with all size bytes of src
 * wiped whatever happens, also when R cannot allocate and leaves by a jump. With wrap, the vector
 * comes as list(status = 0, value = vector), and a jump while the list is made wipes the copy
 * too. */
SEXP kavelin_wiped_copy(uint8_t *src, size_t size, size_t len, int wrap);

/* ---- Finalizer registry and handle guard ------------------------------------------------- */

/* Ties fin to xptr through a weak reference (also run at exit) kept in the registry. */
void kavelin_register_finalizer(SEXP xptr, R_CFinalizer_t fin);
/* Registered routine: runs every registered finalizer (newest first) and forgets the registry. */
SEXP kavelin_unload_finalizers(void);

/* The handle guard: an empty external pointer (NULL tag and protection) already registered with
 * fin. Returned unprotected: the caller protects it at once, before the handle exists. */
SEXP kavelin_guard_new(R_CFinalizer_t fin);
/* Clears the pointer and returns the address it held (NULL when already empty). The caller frees
 * the handle before its next call into R. */
void *kavelin_guard_take(SEXP xptr);

/* ---- Chunked processing ------------------------------------------------------------------- */

/* Run after each chunk: the interrupt check, then the chunk-error countdown. May not return. */
void kavelin_chunk_checkpoint(void);
/* Records the live-context count and raises the injected chunk error. Does not return. */
void kavelin_raise_chunk_error(void);
/* Hands back the chunk-error record through previous (when not null), resets it to -1 and arms
 * the countdown with n (0 or negative: off). */
void kavelin_int_chunk_error_at(int n, int *previous);

/* Fills n bytes from the random source in slices of KAVELIN_CHUNK_BYTES, checking for an
 * interrupt after each slice. On failure all n bytes are wiped and the status returned. */
kav_status kavelin_int_rand_fill(uint8_t *buf, size_t n);

#ifdef __cplusplus
}
#endif

#endif /* KAVELIN_R_BINDING_H */
