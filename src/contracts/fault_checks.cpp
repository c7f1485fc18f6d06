/*
 * fault_checks.cpp - the switches of the fault-injection machinery as seen from R: the random
 * source, the allocation-failure countdown, the chunk-error countdown, the allocation statistics
 * and the residue watch. Arguments go through R's lenient coercions; failures are R errors.
 */
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "../r/routines.h"
#include "checks.h"

/* A double truncated towards zero to an int; NA, NaN and values outside the int range give 0,
 * which every countdown reads as off. */
static int whole_int_or_off(SEXP x)
{
    double d = trunc(Rf_asReal(x));
    if (!(d >= (double)INT_MIN && d <= (double)INT_MAX)) return 0;
    return (int)d;
}

SEXP kavelin_test_random_contract(void)
{
    static const char *const names[] = {"null_0",     "null_16", "ok_16",
                                        "failing_16", "wiped",   "after_failure"};
    const char *values[6];
    uint8_t buf[16];

    values[0] = kav_status_name(kav_random_bytes(NULL, 0));
    values[1] = kav_status_name(kav_random_bytes(NULL, 16));
    values[2] = kav_status_name(kav_random_bytes(buf, sizeof buf));
    memset(buf, 0xA5, sizeof buf);
    kav_int_random_fail(1);
    kav_status failing = kav_random_bytes(buf, sizeof buf);
    kav_int_random_fail(0);
    values[3] = kav_status_name(failing);
    int wiped = 1;
    for (size_t i = 0; i < sizeof buf; i++)
        if (buf[i] != 0) wiped = 0;
    values[4] = wiped ? "TRUE" : "FALSE";
    values[5] = kav_status_name(kav_random_bytes(buf, sizeof buf));
    kav_secure_zero(buf, sizeof buf);
    return test_named_strings(names, values, 6);
}

SEXP kavelin_test_random_fail(SEXP on)
{
    kav_int_random_fail(Rf_asLogical(on) == TRUE ? 1 : 0);
    return R_NilValue;
}

SEXP kavelin_test_rand_fill(SEXP x)
{
    SEXP copy = PROTECT(Rf_duplicate(x));
    uint8_t *bytes = RAW(copy);
    kav_status st = kavelin_int_rand_fill(bytes, (size_t)XLENGTH(copy));
    if (st != KAV_OK) Rf_error("kavelin: the random source failed (%s)", kav_status_name(st));
    UNPROTECT(1);
    return copy;
}

SEXP kavelin_test_fail_at(SEXP n)
{
    int before = kav_int_alloc_fail_pending();
    kav_int_alloc_fail_at(whole_int_or_off(n));
    return Rf_ScalarReal((double)before);
}

SEXP kavelin_test_chunk_error(SEXP n)
{
    int previous = -1;
    kavelin_int_chunk_error_at(whole_int_or_off(n), &previous);
    return Rf_ScalarReal((double)previous);
}

SEXP kavelin_test_alloc_stats(void)
{
    double stats[3] = {0, 0, 0};
    kav_int_alloc_stats(stats);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
    for (int i = 0; i < 3; i++)
        REAL(out)[i] = stats[i];
    UNPROTECT(1);
    return out;
}

SEXP kavelin_test_random_enosys(SEXP on)
{
    int answer = kav_int_random_enosys(Rf_asLogical(on) == TRUE ? 1 : 0);
    return Rf_ScalarLogical(answer != 0 ? TRUE : FALSE);
}

#define SCRIPT_MAX_STEPS 16

SEXP kavelin_test_random_script(SEXP steps, SEXP n)
{
    R_xlen_t count = Rf_xlength(steps);
    int len = Rf_asInteger(n);
    /* Every check comes before any switch is touched. */
    if (TYPEOF(steps) != STRSXP || count > SCRIPT_MAX_STEPS)
        Rf_error("kavelin: steps must be at most %d strings", SCRIPT_MAX_STEPS);
    int codes[SCRIPT_MAX_STEPS];
    for (R_xlen_t i = 0; i < count; i++) {
        const char *s = CHAR(STRING_ELT(steps, i));
        if (strcmp(s, "EINTR") == 0)
            codes[i] = -1;
        else if (strcmp(s, "EIO") == 0)
            codes[i] = -2;
        else if (strcmp(s, "EPERM") == 0)
            codes[i] = -3;
        else if (strcmp(s, "ENOSYS") == 0)
            codes[i] = -4;
        else if ((codes[i] = atoi(s)) == 0)
            Rf_error("kavelin: unknown step '%s'", s);
    }
    /* A negative or NA length ends in R's own allocation error. */
    SEXP buf = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)len));
    if (len > 0) memset(RAW(buf), 0xAA, (size_t)len);

    if (kav_int_random_script(codes, (int)count) < 0) {
        /* The source cannot be scripted on this system. */
        UNPROTECT(1);
        return R_NilValue;
    }
    kav_status st = kav_random_bytes(RAW(buf), (size_t)XLENGTH(buf));
    int disarmed = kav_int_random_script(NULL, 0);
    kav_int_random_enosys(0);

    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(out, 0, Rf_mkString(kav_status_name(st)));
    SET_VECTOR_ELT(out, 1, buf);
    SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(disarmed));
    UNPROTECT(2);
    return out;
}

SEXP kavelin_test_residue_control(void)
{
    return Rf_ScalarInteger(kav_int_residue_control());
}
