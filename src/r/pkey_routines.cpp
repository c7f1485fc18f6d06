/*
 * pkey_routines.cpp - the key routines for R. A key lives in R as an external pointer tagged
 * `kavelin_pkey` that owns a kav_pkey handle; the pointer is registered with its finalizer
 * before the handle exists, so no handle is ever unowned. Routines that return bytes let the C
 * API write into a fixed-size work buffer and hand back an exact-length copy; the work buffer is
 * wiped whatever the outcome.
 *
 * Plain C style: no destructor may be pending when R jumps out of a routine.
 */
#include <string.h>

#include "routines.h"

/* Work buffer sizes: the longest PEM or DER text (the C API caps PEM at 8192 characters), an
 * RSA-4096 RSAPrivateKey, an RSA-4096 or P-521 signature, a P-521 shared secret. */
#define KAVELIN_WRITE_BUFFER 8192
#define KAVELIN_EXPORT_BUFFER 8192
#define KAVELIN_SIGN_BUFFER 1024
#define KAVELIN_AGREE_BUFFER 128

static SEXP pkey_tag(void)
{
    static SEXP tag = NULL;
    if (tag == NULL) tag = Rf_install("kavelin_pkey"); /* symbols are never collected */
    return tag;
}

kav_pkey *kavelin_pkey_get(SEXP x)
{
    if (TYPEOF(x) != EXTPTRSXP || R_ExternalPtrTag(x) != pkey_tag()) return NULL;
    return (kav_pkey *)R_ExternalPtrAddr(x);
}

void kavelin_pkey_finalizer(SEXP xptr)
{
    kav_pkey *key = (kav_pkey *)R_ExternalPtrAddr(xptr);
    if (key == NULL) return;
    kav_pkey_free(key);
    R_ClearExternalPtr(xptr);
}

SEXP kavelin_pkey_new_xptr(void)
{
    SEXP xptr = PROTECT(R_MakeExternalPtr(NULL, pkey_tag(), R_NilValue));
    kavelin_register_finalizer(xptr, kavelin_pkey_finalizer);
    UNPROTECT(1);
    return xptr;
}

SEXP kavelin_raw_result(int status, SEXP work, size_t len)
{
    if (status != KAV_OK) {
        kav_secure_zero(RAW(work), (size_t)XLENGTH(work));
        return kavelin_result(status, R_NilValue);
    }
    return kavelin_wiped_copy(RAW(work), (size_t)XLENGTH(work), len, 1);
}

/* A scheme or hash name; NULL stands for none (0). */
static kav_alg arg_scheme_or_hash(SEXP x)
{
    return x == R_NilValue ? KAV_ALG_NONE : kavelin_arg_alg(x, "scheme or hash");
}

/* The key made by a creating routine: stored in its pointer on success. */
static SEXP key_result(kav_status st, SEXP xptr, kav_pkey *key)
{
    if (st == KAV_OK) R_SetExternalPtrAddr(xptr, key);
    return kavelin_result(st, xptr);
}

SEXP kavelin_pkey_parse(SEXP data, SEXP private_key)
{
    int want_private = kavelin_arg_flag(private_key, "private_key");
    SEXP xptr = PROTECT(kavelin_pkey_new_xptr());
    kav_pkey *key = NULL;
    kav_status st = kav_pkey_parse(RAW(data), (size_t)XLENGTH(data), want_private, &key);
    SEXP res = key_result(st, xptr, key);
    UNPROTECT(1);
    return res;
}

SEXP kavelin_pkey_generate(SEXP type, SEXP bits)
{
    kav_alg kind = kavelin_arg_alg(type, "type");
    size_t size = (size_t)kavelin_arg_whole(bits, "bits", 0, 65536);
    SEXP xptr = PROTECT(kavelin_pkey_new_xptr());
    kav_pkey *key = NULL;
    kav_status st = kav_pkey_generate(kind, size, &key);
    SEXP res = key_result(st, xptr, key);
    UNPROTECT(1);
    return res;
}

SEXP kavelin_pkey_import(SEXP type, SEXP private_key, SEXP data)
{
    kav_alg kind = kavelin_arg_alg(type, "type");
    int priv = kavelin_arg_flag(private_key, "private_key");
    SEXP xptr = PROTECT(kavelin_pkey_new_xptr());
    kav_pkey *key = NULL;
    kav_status st = kav_pkey_import(kind, priv, RAW(data), (size_t)XLENGTH(data), &key);
    SEXP res = key_result(st, xptr, key);
    UNPROTECT(1);
    return res;
}

SEXP kavelin_pkey_public(SEXP key)
{
    const kav_pkey *k = kavelin_pkey_get(key);
    SEXP xptr = PROTECT(kavelin_pkey_new_xptr());
    kav_pkey *pub = NULL;
    kav_status st = k != NULL ? kav_pkey_public(k, &pub) : KAV_ERR_INVALID_ARGUMENT;
    SEXP res = key_result(st, xptr, pub);
    UNPROTECT(1);
    return res;
}

SEXP kavelin_pkey_info(SEXP key)
{
    const kav_pkey *k = kavelin_pkey_get(key);
    if (k == NULL) return kavelin_result(KAV_ERR_INVALID_ARGUMENT, R_NilValue);
    static const char *const names[] = {"type", "bits", "private"};
    SEXP info = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(info, 0, Rf_mkString(kav_alg_name(kav_pkey_type(k))));
    SET_VECTOR_ELT(info, 1, Rf_ScalarReal((double)kav_pkey_bits(k)));
    SET_VECTOR_ELT(info, 2, Rf_ScalarLogical(kav_pkey_is_private(k)));
    kavelin_set_names(info, names, 3);
    SEXP res = kavelin_result(KAV_OK, info);
    UNPROTECT(1);
    return res;
}

SEXP kavelin_pkey_export(SEXP key, SEXP public_only)
{
    const kav_pkey *k = kavelin_pkey_get(key);
    int pub = kavelin_arg_flag(public_only, "public_only");
    SEXP work = PROTECT(Rf_allocVector(RAWSXP, KAVELIN_EXPORT_BUFFER));
    size_t n = 0;
    kav_status st = k != NULL ? kav_pkey_export(k, pub, RAW(work), KAVELIN_EXPORT_BUFFER, &n)
                              : KAV_ERR_INVALID_ARGUMENT;
    SEXP res = kavelin_raw_result(st, work, n);
    UNPROTECT(1);
    return res;
}

SEXP kavelin_pkey_write(SEXP key, SEXP format, SEXP public_only)
{
    const kav_pkey *k = kavelin_pkey_get(key);
    int pub = kavelin_arg_flag(public_only, "public_only");
    SEXP work = PROTECT(Rf_allocVector(RAWSXP, KAVELIN_WRITE_BUFFER));
    size_t n = 0;
    kav_status st = KAV_ERR_INVALID_ARGUMENT;
    if (k != NULL) {
        /* NA and numbers outside 1 to 4 reach the C API as selectors it refuses. */
        uint32_t selector = (uint32_t)Rf_asInteger(format);
        st = kav_pkey_write(k, selector, pub, RAW(work), KAVELIN_WRITE_BUFFER, &n);
    }
    SEXP res = kavelin_raw_result(st, work, n);
    UNPROTECT(1);
    return res;
}

SEXP kavelin_pkey_agree(SEXP key, SEXP peer)
{
    const kav_pkey *own = kavelin_pkey_get(key);
    const kav_pkey *other = kavelin_pkey_get(peer);
    SEXP work = PROTECT(Rf_allocVector(RAWSXP, KAVELIN_AGREE_BUFFER));
    size_t n = 0;
    kav_status st = own != NULL && other != NULL
                        ? kav_pkey_agree(own, other, RAW(work), KAVELIN_AGREE_BUFFER, &n)
                        : KAV_ERR_INVALID_ARGUMENT;
    SEXP res = kavelin_raw_result(st, work, n);
    UNPROTECT(1);
    return res;
}

SEXP kavelin_pkey_sign(SEXP key, SEXP scheme, SEXP hash, SEXP digest)
{
    const kav_pkey *k = kavelin_pkey_get(key);
    SEXP work = PROTECT(Rf_allocVector(RAWSXP, KAVELIN_SIGN_BUFFER));
    size_t n = 0;
    kav_status st = KAV_ERR_INVALID_ARGUMENT;
    if (k != NULL) {
        kav_alg h = arg_scheme_or_hash(hash);
        kav_alg s = arg_scheme_or_hash(scheme);
        st = kav_pkey_sign_hash(k, s, h, RAW(digest), (size_t)XLENGTH(digest), RAW(work),
                                KAVELIN_SIGN_BUFFER, &n);
    }
    SEXP res = kavelin_raw_result(st, work, n);
    UNPROTECT(1);
    return res;
}

SEXP kavelin_pkey_verify(SEXP key, SEXP scheme, SEXP hash, SEXP digest, SEXP signature)
{
    const kav_pkey *k = kavelin_pkey_get(key);
    if (k == NULL) return kavelin_result(KAV_ERR_INVALID_ARGUMENT, R_NilValue);
    size_t sig_len = (size_t)XLENGTH(signature);
    const uint8_t *sig = sig_len != 0 ? RAW(signature) : NULL;
    kav_alg h = arg_scheme_or_hash(hash);
    kav_alg s = arg_scheme_or_hash(scheme);
    kav_status st =
        kav_pkey_verify_hash(k, s, h, RAW(digest), (size_t)XLENGTH(digest), sig, sig_len);
    if (st != KAV_OK) return kavelin_result(st, R_NilValue);
    SEXP ok = PROTECT(Rf_ScalarLogical(TRUE));
    SEXP res = kavelin_result(KAV_OK, ok);
    UNPROTECT(1);
    return res;
}

SEXP kavelin_pkey_crypt(SEXP key, SEXP scheme, SEXP hash, SEXP data, SEXP encrypt)
{
    const kav_pkey *k = kavelin_pkey_get(key);
    int enc = kavelin_arg_flag(encrypt, "encrypt");
    /* One RSA block; a single byte when there is no key to size it by. */
    R_xlen_t size = k != NULL ? (R_xlen_t)(kav_pkey_bits(k) / 8 + 1) : 1;
    SEXP work = PROTECT(Rf_allocVector(RAWSXP, size));
    size_t n = 0;
    kav_status st = KAV_ERR_INVALID_ARGUMENT;
    if (k != NULL) {
        kav_alg h = arg_scheme_or_hash(hash);
        kav_alg s = arg_scheme_or_hash(scheme);
        size_t len = (size_t)XLENGTH(data);
        if (enc) {
            st = kav_pkey_encrypt(k, s, h, len != 0 ? RAW(data) : NULL, len, RAW(work),
                                  (size_t)size, &n);
        } else {
            /* The C API wants a ciphertext pointer even for an empty ciphertext (which it then
             * refuses as any bad ciphertext). */
            st = kav_pkey_decrypt(k, s, h, len != 0 ? RAW(data) : RAW(work), len, RAW(work),
                                  (size_t)size, &n);
        }
    }
    SEXP res = kavelin_raw_result(st, work, n);
    UNPROTECT(1);
    return res;
}
