/*
 * util_routines.cpp - constant-time comparison, hex encoding, the digest list and random bytes
 * for R, and the interruptible random fill behind them.
 */
#include "routines.h"

/* kavelin_wipe(x): 1 argument. Overwrites the raw vector x with zeros in place and returns NULL:
 * the R functions that hold an intermediate secret (a derived key, a decrypted key structure)
 * wipe it with this before they drop it, since R itself never clears memory it frees. Anything
 * but a raw vector is an R error. */
SEXP kavelin_wipe(SEXP x)
{
    if (TYPEOF(x) != RAWSXP) Rf_error("kavelin: `x` must be a raw vector");
    kav_secure_zero(RAW(x), (size_t)XLENGTH(x));
    return R_NilValue;
}

SEXP kavelin_equal(SEXP x, SEXP y)
{
    if (TYPEOF(x) != RAWSXP || TYPEOF(y) != RAWSXP)
        Rf_error("kavelin: `x` and `y` must be raw vectors");
    R_xlen_t n = XLENGTH(x);
    /* Lengths are not secret: unequal lengths answer at once, without comparing bytes. */
    if (n != XLENGTH(y)) return Rf_ScalarLogical(FALSE);
    return Rf_ScalarLogical(kav_equal(RAW(x), RAW(y), (size_t)n) ? TRUE : FALSE);
}

SEXP kavelin_hex(SEXP x)
{
    static const char digits[] = "0123456789abcdef";
    const uint8_t *bytes = RAW(x);
    R_xlen_t n = XLENGTH(x);
    /* Two characters a byte must stay below the 2^31 - 1 characters of one R string. */
    if (n > 0x3FFFFFFF) Rf_error("kavelin: `x` is too long to encode as one hex string");
    char *text = R_alloc((size_t)n * 2 + 1, 1);
    for (R_xlen_t i = 0; i < n; i++) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    text[2 * n] = '\0';
    SEXP s = PROTECT(Rf_mkCharLenCE(text, (int)(2 * n), CE_NATIVE));
    SEXP out = Rf_ScalarString(s);
    UNPROTECT(1);
    return out;
}

SEXP kavelin_algorithms(void)
{
    static const char *const names[] = {"sha1", "sha256", "sha384", "sha512"};
    const int total = (int)(sizeof names / sizeof names[0]);
    int count = 0;
    for (int i = 0; i < total; i++)
        if (kav_alg_available(kav_alg_by_name(names[i]))) count++;
    SEXP out = PROTECT(Rf_allocVector(STRSXP, count));
    int k = 0;
    for (int i = 0; i < total; i++)
        if (kav_alg_available(kav_alg_by_name(names[i])))
            SET_STRING_ELT(out, k++, Rf_mkChar(names[i]));
    UNPROTECT(1);
    return out;
}

kav_status kavelin_int_rand_fill(uint8_t *buf, size_t n)
{
    if (n == 0) return KAV_OK;
    kav_status st = KAV_OK;
    size_t off = 0;
    do {
        size_t piece = n - off < KAVELIN_CHUNK_BYTES ? n - off : KAVELIN_CHUNK_BYTES;
        st = kav_random_bytes(buf + off, piece);
        off += piece;
        R_CheckUserInterrupt();
    } while (off < n && st == KAV_OK);
    if (st != KAV_OK) {
        /* The slices already filled are wiped too: a failed fill hands back no random bytes. */
        kav_secure_zero(buf, n);
        return st;
    }
    return KAV_OK;
}

SEXP kavelin_rand_bytes(SEXP n)
{
    double count = kavelin_arg_whole(n, "n", 0.0, KAVELIN_MAX_BYTES);
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)count));
    kav_status st = kavelin_int_rand_fill(RAW(out), (size_t)count);
    SEXP res = kavelin_result(st, out);
    UNPROTECT(1);
    return res;
}
