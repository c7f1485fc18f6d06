/*
 * signature_routines.cpp - ECDSA signatures between DER and the fixed-width form for R, over
 * src/formats.
 *
 * Plain C style: no destructor may be pending when R jumps out of a routine.
 */
#include <string.h>

#include "../formats/ecdsa_sig.h"
#include "routines.h"

/* kavelin_ecdsa_signature(sig, size, to_der): 3 arguments. sig a raw vector; size the curve's
 * size in bytes (32, 48, 66), a number in [1, 66]; to_der TRUE or FALSE.
 *   to_der TRUE:  sig is r then s, 2 * size bytes; the value is its minimal DER.
 *   to_der FALSE: sig is DER; the value is r then s, each left-padded to size bytes.
 * NULL when sig is not a signature of that form: a raw form of another length or with r or s
 * zero, and any DER but the one encoding of two positive integers of at most size bytes. */
SEXP kavelin_ecdsa_signature(SEXP sig, SEXP size, SEXP to_der)
{
    if (TYPEOF(sig) != RAWSXP) Rf_error("kavelin: `sig` must be a raw vector");
    size_t n = (size_t)kavelin_arg_whole(size, "size", 1.0, (double)KAV_ECDSA_SIZE_MAX);
    int der = kavelin_arg_flag(to_der, "to_der");
    /* The conversion is done on the stack; only its result reaches R's heap. */
    uint8_t out[KAV_ECDSA_DER_MAX];
    size_t len = 0;
    const uint8_t *in = XLENGTH(sig) != 0 ? RAW(sig) : NULL;
    kav_status st =
        der ? kav_int_ecdsa_sig_to_der(in, (size_t)XLENGTH(sig), n, out, sizeof out, &len)
            : kav_int_ecdsa_sig_from_der(in, (size_t)XLENGTH(sig), n, out, sizeof out, &len);
    if (st != KAV_OK) return R_NilValue;
    SEXP res = Rf_allocVector(RAWSXP, (R_xlen_t)len);
    memcpy(RAW(res), out, len);
    return res;
}
