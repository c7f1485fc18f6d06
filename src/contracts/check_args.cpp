/*
 * check_args.cpp - the argument functions shared by the self-check routines, and two small
 * helpers for their results.
 */
#include "checks.h"

kav_alg test_arg_alg(SEXP x)
{
    if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1)
        Rf_error("kavelin: %s must be a single algorithm name", "algorithm");
    /* NA is not singled out: its text "NA" is no registry name and is refused like any other. */
    const char *name = CHAR(STRING_ELT(x, 0));
    kav_alg alg = kav_alg_by_name(name);
    if (alg == KAV_ALG_NONE) Rf_error("kavelin: unknown algorithm '%s'", name);
    return alg;
}

void test_check_splits(SEXP splits, R_xlen_t len)
{
    if (TYPEOF(splits) != INTSXP) Rf_error("kavelin: splits must be an integer vector");
    R_xlen_t n = XLENGTH(splits);
    if (n == 0) return;
    const int *s = INTEGER(splits);
    /* A double sum cannot overflow, and every byte count here is exact in a double. */
    double sum = 0;
    for (R_xlen_t i = 0; i < n; i++) {
        if (s[i] == NA_INTEGER || s[i] < 0)
            Rf_error("kavelin: splits must be non-negative and not NA");
        sum += (double)s[i];
    }
    if (sum != (double)len)
        Rf_error("kavelin: splits sum to %.0f but the input is %.0f bytes", sum, (double)len);
}

void test_fail(kav_status status, const char *label)
{
    Rf_error("kavelin: %s failed: %s (%s)", label, kav_status_string(status),
             kav_status_name(status));
}

void test_arg_raw(SEXP x, const char *name)
{
    if (TYPEOF(x) != RAWSXP) Rf_error("kavelin: %s must be a raw vector", name);
}

SEXP test_named_strings(const char *const *names, const char *const *values, int n)
{
    SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; i++)
        SET_STRING_ELT(out, i, Rf_mkChar(values[i]));
    kavelin_set_names(out, names, n);
    UNPROTECT(1);
    return out;
}

int test_all_zero(const uint8_t *p, size_t len)
{
    uint8_t acc = 0;
    for (size_t i = 0; i < len; i++)
        acc |= p[i];
    return acc == 0;
}
