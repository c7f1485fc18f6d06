/*
 * digest_checks.cpp - self-checks of the digest and HMAC contracts: known answers through the
 * one-shot path or the incremental path cut at caller-chosen points, reset, the SHA Monte Carlo
 * test, and the state of a context after a failed update. The expected values live with the
 * calling R code; these routines compute and report, and raise an R error for every failure.
 */
#include <string.h>

#include "checks.h"

/* The fixed key of the HMAC path of kavelin_test_update_failure. */
static const uint8_t kUpdateFailureKey[16] = {0x4b, 0x61, 0x76, 0x65, 0x6c, 0x69, 0x6e, 0x20,
                                              0x68, 0x6d, 0x61, 0x63, 0x20, 0x6b, 0x65, 0x79};

/* One incremental run, hash or HMAC, over data cut at splits (non-empty and already checked),
 * finished into out. Returns the first failing status; the context is freed on every path. */
static kav_status incremental(kav_alg alg, const uint8_t *key, size_t key_len, int is_hmac,
                              const uint8_t *data, SEXP splits, uint8_t *out, size_t size,
                              size_t *out_len)
{
    kav_hash *hash = NULL;
    kav_hmac *hmac = NULL;
    kav_status st = is_hmac ? kav_hmac_new(alg, key, key_len, &hmac) : kav_hash_new(alg, &hash);
    const int *s = INTEGER(splits);
    R_xlen_t n = XLENGTH(splits);
    size_t at = 0;
    for (R_xlen_t i = 0; i < n && st == KAV_OK; i++) {
        size_t piece = (size_t)s[i];
        st = is_hmac ? kav_hmac_update(hmac, data + at, piece)
                     : kav_hash_update(hash, data + at, piece);
        at += piece;
    }
    if (st == KAV_OK)
        st = is_hmac ? kav_hmac_finish(hmac, out, size, out_len)
                     : kav_hash_finish(hash, out, size, out_len);
    kav_hash_free(hash);
    kav_hmac_free(hmac);
    return st;
}

/* kavelin_test_hash and kavelin_test_hmac after their argument checks. */
static SEXP digest_or_tag(kav_alg alg, SEXP key, SEXP data, SEXP splits, int is_hmac)
{
    const char *label = is_hmac ? "hmac" : "hash";
    size_t size = kav_alg_size(alg);
    test_check_splits(splits, XLENGTH(data));
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)size));
    const uint8_t *k = is_hmac ? RAW(key) : NULL;
    size_t k_len = is_hmac ? (size_t)XLENGTH(key) : 0;
    const uint8_t *d = RAW(data);
    size_t d_len = (size_t)XLENGTH(data);
    size_t len = 0;
    kav_status st;
    if (XLENGTH(splits) == 0) {
        st = is_hmac ? kav_hmac_compute(alg, k, k_len, d, d_len, RAW(out), size, &len)
                     : kav_hash_compute(alg, d, d_len, RAW(out), size, &len);
    } else {
        st = incremental(alg, k, k_len, is_hmac, d, splits, RAW(out), size, &len);
    }
    if (st != KAV_OK) test_fail(st, label);
    if (len != size)
        Rf_error("kavelin: %s produced %d bytes, expected %d", label, (int)len, (int)size);
    UNPROTECT(1);
    return out;
}

SEXP kavelin_test_hash(SEXP algorithm, SEXP data, SEXP splits)
{
    kav_alg alg = test_arg_alg(algorithm);
    test_arg_raw(data, "data");
    return digest_or_tag(alg, R_NilValue, data, splits, 0);
}

SEXP kavelin_test_hmac(SEXP algorithm, SEXP key, SEXP data, SEXP splits)
{
    kav_alg alg = test_arg_alg(algorithm);
    test_arg_raw(key, "key");
    test_arg_raw(data, "data");
    return digest_or_tag(alg, key, data, splits, 1);
}

/* New context, all of first, reset, all of second, finish: the digest or tag of second alone. */
static SEXP after_reset(kav_alg alg, SEXP key, SEXP first, SEXP second, int is_hmac)
{
    size_t size = kav_alg_size(alg);
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)size));
    kav_hash *hash = NULL;
    kav_hmac *hmac = NULL;
    size_t len = 0;
    kav_status st = is_hmac ? kav_hmac_new(alg, RAW(key), (size_t)XLENGTH(key), &hmac)
                            : kav_hash_new(alg, &hash);
    if (st == KAV_OK)
        st = is_hmac ? kav_hmac_update(hmac, RAW(first), (size_t)XLENGTH(first))
                     : kav_hash_update(hash, RAW(first), (size_t)XLENGTH(first));
    if (st == KAV_OK) st = is_hmac ? kav_hmac_reset(hmac) : kav_hash_reset(hash);
    if (st == KAV_OK)
        st = is_hmac ? kav_hmac_update(hmac, RAW(second), (size_t)XLENGTH(second))
                     : kav_hash_update(hash, RAW(second), (size_t)XLENGTH(second));
    if (st == KAV_OK)
        st = is_hmac ? kav_hmac_finish(hmac, RAW(out), size, &len)
                     : kav_hash_finish(hash, RAW(out), size, &len);
    kav_hash_free(hash);
    kav_hmac_free(hmac);
    if (st != KAV_OK) test_fail(st, is_hmac ? "hmac reset" : "hash reset");
    UNPROTECT(1);
    return out;
}

SEXP kavelin_test_hash_reset(SEXP algorithm, SEXP first, SEXP second)
{
    kav_alg alg = test_arg_alg(algorithm);
    test_arg_raw(first, "first");
    test_arg_raw(second, "second");
    return after_reset(alg, R_NilValue, first, second, 0);
}

SEXP kavelin_test_hmac_reset(SEXP algorithm, SEXP key, SEXP first, SEXP second)
{
    kav_alg alg = test_arg_alg(algorithm);
    test_arg_raw(key, "key");
    test_arg_raw(first, "first");
    test_arg_raw(second, "second");
    return after_reset(alg, key, first, second, 1);
}

SEXP kavelin_test_sha_monte(SEXP algorithm, SEXP seed, SEXP n)
{
    kav_alg alg = test_arg_alg(algorithm);
    size_t size = kav_alg_size(alg);
    test_arg_raw(seed, "seed");
    int count = Rf_asInteger(n);
    if (count == NA_INTEGER || count < 1 || count > 100) Rf_error("kavelin: n must be 1 to 100");
    if (size < 1 || size > 64 || (size_t)XLENGTH(seed) != size)
        Rf_error("kavelin: the seed must be one digest long");
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)(count * size)));

    /* Three rolling messages and the digest; M0 || M1 || M2 is fed as three updates. */
    uint8_t md[64], m0[64], m1[64], m2[64];
    memcpy(md, RAW(seed), size);
    kav_hash *ctx = NULL;
    kav_status st = kav_hash_new(alg, &ctx);
    for (int j = 0; j < count && st == KAV_OK; j++) {
        memcpy(m0, md, size);
        memcpy(m1, md, size);
        memcpy(m2, md, size);
        for (int i = 0; i < 1000 && st == KAV_OK; i++) {
            size_t len = 0;
            st = kav_hash_reset(ctx);
            if (st == KAV_OK) st = kav_hash_update(ctx, m0, size);
            if (st == KAV_OK) st = kav_hash_update(ctx, m1, size);
            if (st == KAV_OK) st = kav_hash_update(ctx, m2, size);
            if (st == KAV_OK) st = kav_hash_finish(ctx, md, size, &len);
            if (st == KAV_OK && len != size) st = KAV_ERR_BAD_LENGTH;
            memcpy(m0, m1, size);
            memcpy(m1, m2, size);
            memcpy(m2, md, size);
        }
        memcpy(RAW(out) + (size_t)j * size, md, size);
    }
    kav_hash_free(ctx);
    if (st != KAV_OK) test_fail(st, "sha monte");
    UNPROTECT(1);
    return out;
}

SEXP kavelin_test_update_failure(SEXP kind)
{
    static const char *const labels[] = {"new",    "failed_update", "update_empty", "update_byte",
                                         "finish", "reset",         "update",       "final"};
    static const char *const list_names[] = {"status", "digest"};
    if (TYPEOF(kind) != STRSXP || XLENGTH(kind) != 1)
        Rf_error("kavelin: kind must be \"hash\" or \"hmac\"");
    int is_hmac = strcmp(CHAR(STRING_ELT(kind, 0)), "hmac") == 0;

    uint8_t data[64], digest[32];
    memset(data, 0x5A, sizeof data);
    memset(digest, 0, sizeof digest);
    static const uint8_t abc[3] = {'a', 'b', 'c'};
    kav_hash *hash = NULL;
    kav_hmac *hmac = NULL;
    kav_status st[8];
    size_t len = 0;

    st[0] = is_hmac
                ? kav_hmac_new(KAV_ALG_SHA256, kUpdateFailureKey, sizeof kUpdateFailureKey, &hmac)
                : kav_hash_new(KAV_ALG_SHA256, &hash);
    if (st[0] != KAV_OK) Rf_error("kavelin: could not create the handle this test needs");

    /* The backend copies the update's input through the allocator hooks: that copy is the first
     * counted allocation after arming, so the update itself fails. */
    kav_int_alloc_fail_at(1);
    st[1] = is_hmac ? kav_hmac_update(hmac, data, sizeof data)
                    : kav_hash_update(hash, data, sizeof data);
    kav_int_alloc_fail_at(0);
    /* A failed update leaves the context spent until it is reset. */
    st[2] = is_hmac ? kav_hmac_update(hmac, data, 0) : kav_hash_update(hash, data, 0);
    st[3] = is_hmac ? kav_hmac_update(hmac, data, 1) : kav_hash_update(hash, data, 1);
    st[4] = is_hmac ? kav_hmac_finish(hmac, digest, sizeof digest, &len)
                    : kav_hash_finish(hash, digest, sizeof digest, &len);
    st[5] = is_hmac ? kav_hmac_reset(hmac) : kav_hash_reset(hash);
    st[6] =
        is_hmac ? kav_hmac_update(hmac, abc, sizeof abc) : kav_hash_update(hash, abc, sizeof abc);
    memset(digest, 0, sizeof digest);
    st[7] = is_hmac ? kav_hmac_finish(hmac, digest, sizeof digest, &len)
                    : kav_hash_finish(hash, digest, sizeof digest, &len);
    kav_hash_free(hash);
    kav_hmac_free(hmac);

    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    const char *values[8];
    for (int i = 0; i < 8; i++)
        values[i] = kav_status_name(st[i]);
    SET_VECTOR_ELT(out, 0, test_named_strings(labels, values, 8));
    SEXP d = Rf_allocVector(RAWSXP, sizeof digest);
    SET_VECTOR_ELT(out, 1, d);
    memcpy(RAW(d), digest, sizeof digest);
    kavelin_set_names(out, list_names, 2);
    UNPROTECT(1);
    return out;
}
