/*
 * hpke_routines.cpp - HPKE base mode for R, over kav_int_hpke_seal and kav_int_hpke_open
 * (src/pkey/hpke.h documents the suites, the layout and the statuses).
 *
 *   kavelin_hpke_seal(data, pubkey, info, aad, aead)   5 arguments
 *   kavelin_hpke_open(sealed, key, info, aad, aead)    5 arguments
 *
 * data, sealed, info and aad are raw vectors; pubkey and key are key pointers (an X25519 or
 * P-256 key; a private key stands for its public part when sealing); aead is a single name,
 * "aes-128-gcm" or "aes-256-gcm" (another name: KAV_ERR_UNSUPPORTED). Each returns
 * list(status, value): seal's value is enc || ciphertext || tag, open's the plaintext. The C
 * call writes straight into the result vector, so no secret and no plaintext is copied here; on
 * failure the C call has wiped the vector and value is NULL.
 *
 * Plain C style: no destructor may be pending when R jumps out of a routine.
 */
#include <string.h>

#include "../pkey/hpke.h"
#include "routines.h"

/* The arguments both routines share, read in their order. */
struct hpke_args {
    const uint8_t *in, *info, *aad;
    size_t in_len, info_len, aad_len;
    int aead;            /* the RFC 9180 identifier; 0 for a name HPKE here lacks */
    const kav_pkey *key; /* NULL for anything but a key pointer */
};

static const uint8_t *raw_arg(SEXP x, const char *name, size_t *len)
{
    if (TYPEOF(x) != RAWSXP) Rf_error("kavelin: `%s` must be a raw vector", name);
    *len = (size_t)XLENGTH(x);
    return *len != 0 ? RAW(x) : NULL;
}

static void read_args(SEXP in, const char *in_name, SEXP key, SEXP info, SEXP aad, SEXP aead,
                      struct hpke_args *a)
{
    a->in = raw_arg(in, in_name, &a->in_len);
    a->info = raw_arg(info, "info", &a->info_len);
    a->aad = raw_arg(aad, "aad", &a->aad_len);
    if (TYPEOF(aead) != STRSXP || XLENGTH(aead) != 1 || STRING_ELT(aead, 0) == NA_STRING)
        Rf_error("kavelin: `aead` must be a single name");
    const char *s = CHAR(STRING_ELT(aead, 0));
    a->aead = strcmp(s, "aes-128-gcm") == 0   ? KAV_HPKE_AES_128_GCM
              : strcmp(s, "aes-256-gcm") == 0 ? KAV_HPKE_AES_256_GCM
                                              : 0;
    a->key = kavelin_pkey_get(key);
}

SEXP kavelin_hpke_seal(SEXP data, SEXP pubkey, SEXP info, SEXP aad, SEXP aead)
{
    struct hpke_args a;
    read_args(data, "data", pubkey, info, aad, aead, &a);
    if (a.key == NULL) return kavelin_result(KAV_ERR_INVALID_ARGUMENT, R_NilValue);
    if ((double)a.in_len > KAVELIN_MAX_BYTES) return kavelin_result(KAV_ERR_BAD_LENGTH, R_NilValue);

    size_t size = kav_int_hpke_enc_len(a.key) + a.in_len + KAV_HPKE_TAG_LEN;
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)size));
    size_t len = 0;
    kav_status st = kav_int_hpke_seal(a.key, a.aead, a.info, a.info_len, a.aad, a.aad_len, a.in,
                                      a.in_len, RAW(out), size, &len);
    if (st == KAV_OK && len != size) st = KAV_ERR_INTERNAL;
    SEXP res = kavelin_result(st, out);
    UNPROTECT(1);
    return res;
}

SEXP kavelin_hpke_open(SEXP sealed, SEXP key, SEXP info, SEXP aad, SEXP aead)
{
    struct hpke_args a;
    read_args(sealed, "sealed", key, info, aad, aead, &a);
    if (a.key == NULL) return kavelin_result(KAV_ERR_INVALID_ARGUMENT, R_NilValue);

    /* A value too short for enc and a tag gets an empty vector; the C call refuses it. */
    size_t overhead = kav_int_hpke_enc_len(a.key) + KAV_HPKE_TAG_LEN;
    size_t size = a.in_len > overhead ? a.in_len - overhead : 0;
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)size));
    size_t len = 0;
    kav_status st = kav_int_hpke_open(a.key, a.aead, a.info, a.info_len, a.aad, a.aad_len, a.in,
                                      a.in_len, size != 0 ? RAW(out) : NULL, size, &len);
    if (st == KAV_OK && len != size) st = KAV_ERR_INTERNAL;
    SEXP res = kavelin_result(st, out);
    UNPROTECT(1);
    return res;
}
