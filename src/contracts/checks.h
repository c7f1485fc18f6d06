/*
 * checks.h - the self-check routines (kavelin_test_*) of the runtime, digest and MAC, cipher,
 * key and aliasing families, and the argument functions they share.
 *
 * Self-checks drive the C API directly and raise an R error for every failure of their own.
 * Plain C style throughout: R leaves by longjmp, so every C handle a routine creates is freed
 * before any call into R that could jump (allocation, Rf_error, string creation).
 */
#ifndef KAVELIN_CONTRACTS_CHECKS_H
#define KAVELIN_CONTRACTS_CHECKS_H

#include "../r/routines.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Shared argument functions ------------------------------------------------------------ */

/* A single string naming a registry algorithm (any kind). Errors:
 * "kavelin: algorithm must be a single algorithm name", "kavelin: unknown algorithm '%s'". */
kav_alg test_arg_alg(SEXP x);
/* An integer vector of non-negative, non-NA lengths summing to len; an empty vector is accepted
 * at once. Errors: "kavelin: splits must be an integer vector", "kavelin: splits must be
 * non-negative and not NA", "kavelin: splits sum to %.0f but the input is %.0f bytes". */
void test_check_splits(SEXP splits, R_xlen_t len);
/* Raises "kavelin: <label> failed: <status message> (<status name>)". Free every handle first. */
void test_fail(kav_status status, const char *label) __attribute__((noreturn));

/* Raises "kavelin: <name> must be a raw vector" unless x is one. */
void test_arg_raw(SEXP x, const char *name);
/* A character vector of n values named by names (both static or at least alive for the call). */
SEXP test_named_strings(const char *const *names, const char *const *values, int n);
/* 1 when all len bytes of p are zero. */
int test_all_zero(const uint8_t *p, size_t len);

/* ---- Runtime ------------------------------------------------------------------------------ */

SEXP kavelin_test_algs(void);
SEXP kavelin_test_status(SEXP code);
SEXP kavelin_test_info_size(SEXP size);
SEXP kavelin_test_required_sizes(void);
SEXP kavelin_test_not_ready(void);
SEXP kavelin_test_live_handles(SEXP n);
SEXP kavelin_test_null_buffers(void);
SEXP kavelin_test_stale_handles(void);
SEXP kavelin_test_equal(SEXP a, SEXP b);

/* ---- Digests and MACs --------------------------------------------------------------------- */

SEXP kavelin_test_hash(SEXP algorithm, SEXP data, SEXP splits);
SEXP kavelin_test_hmac(SEXP algorithm, SEXP key, SEXP data, SEXP splits);
SEXP kavelin_test_hash_reset(SEXP algorithm, SEXP first, SEXP second);
SEXP kavelin_test_hmac_reset(SEXP algorithm, SEXP key, SEXP first, SEXP second);
SEXP kavelin_test_sha_monte(SEXP algorithm, SEXP seed, SEXP n);
SEXP kavelin_test_update_failure(SEXP kind);

/* ---- Ciphers ------------------------------------------------------------------------------ */

SEXP kavelin_test_aes(SEXP mode, SEXP encrypt, SEXP key, SEXP iv, SEXP data, SEXP splits,
                      SEXP reset);
SEXP kavelin_test_aes_inplace(SEXP encrypt, SEXP key, SEXP iv, SEXP data);
SEXP kavelin_test_aes_overlap(SEXP key, SEXP iv, SEXP data, SEXP offset);
SEXP kavelin_test_cbc_mct(SEXP encrypt, SEXP key, SEXP iv, SEXP text, SEXP n);
SEXP kavelin_test_aead_contract(void);

/* ---- Keys --------------------------------------------------------------------------------- */

SEXP kavelin_test_pkey_contract(SEXP key);
SEXP kavelin_test_ec_contract(void);
SEXP kavelin_test_residue(SEXP key, SEXP private_key, SEXP op, SEXP needle);
SEXP kavelin_test_memory_count(SEXP needles);

/* ---- Aliasing ----------------------------------------------------------------------------- */

SEXP kavelin_test_alias(SEXP rsa);

#ifdef __cplusplus
}
#endif

#endif /* KAVELIN_CONTRACTS_CHECKS_H */
