/*
 * cipher_routines.cpp - AES-CBC without padding (chunked, the handle held by a guard) and
 * one-shot AES-GCM for R.
 *
 * Plain C style: no destructor may be pending when R jumps out of a routine.
 */
#include "routines.h"

void kavelin_aes_finalizer(SEXP xptr)
{
    kav_aes *aes = (kav_aes *)R_ExternalPtrAddr(xptr);
    if (aes == NULL) return;
    kav_aes_free(aes);
    R_ClearExternalPtr(xptr);
}

SEXP kavelin_aes_cbc(SEXP x, SEXP key, SEXP iv, SEXP encrypt)
{
    const uint8_t *in = RAW(x);
    size_t n = (size_t)XLENGTH(x);
    int enc = kavelin_arg_flag(encrypt, "encrypt");
    /* A wrong chaining value is a length problem of the operation, not an argument error. */
    if (TYPEOF(iv) != RAWSXP || XLENGTH(iv) != 16)
        return kavelin_result(KAV_ERR_BAD_LENGTH, R_NilValue);
    const uint8_t *iv_bytes = RAW(iv);

    /* The guard is registered before the handle exists, so the handle is never unowned. */
    SEXP guard = PROTECT(kavelin_guard_new(kavelin_aes_finalizer));
    kav_aes *aes = NULL;
    kav_status st = kav_aes_new(RAW(key), (size_t)XLENGTH(key), &aes);
    if (st != KAV_OK) {
        UNPROTECT(1);
        return kavelin_result(st, R_NilValue);
    }
    R_SetExternalPtrAddr(guard, aes);
    st = kav_aes_cbc_set_state(aes, iv_bytes);

    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)n));
    uint8_t *dst = RAW(out);
    size_t off = 0;
    /* The handle carries the chaining value from chunk to chunk, so the pieces give the same
     * bytes as one call over all of x. It is read from the guard before every chunk: after a
     * call into R (the allocation, a checkpoint whose interrupt handler resumed the routine) it
     * may have been freed by kavelin_unload_finalizers, and the C API then sees a null handle. */
    while (st == KAV_OK && off < n) {
        size_t piece = n - off < KAVELIN_CHUNK_BYTES ? n - off : KAVELIN_CHUNK_BYTES;
        aes = (kav_aes *)R_ExternalPtrAddr(guard);
        st = enc ? kav_aes_cbc_encrypt(aes, in + off, piece, dst + off)
                 : kav_aes_cbc_decrypt(aes, in + off, piece, dst + off);
        off += piece;
        kavelin_chunk_checkpoint();
    }
    kav_aes_free((kav_aes *)kavelin_guard_take(guard));
    /* A failure after some chunks leaves partial plaintext (or ciphertext) in the vector that is
     * about to be dropped: wipe it rather than leave it to the collector. */
    if (st != KAV_OK) kav_secure_zero(dst, n);
    SEXP res = kavelin_result(st, out);
    UNPROTECT(2);
    return res;
}

SEXP kavelin_aes_gcm(SEXP x, SEXP key, SEXP nonce, SEXP aad, SEXP tag, SEXP encrypt)
{
    size_t n = (size_t)XLENGTH(x);
    const uint8_t *aad_bytes = NULL;
    size_t aad_len = 0;
    if (aad != R_NilValue) {
        aad_bytes = RAW(aad);
        aad_len = (size_t)XLENGTH(aad);
    }
    int enc = kavelin_arg_flag(encrypt, "encrypt");

    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)n));
    const uint8_t *in = n != 0 ? RAW(x) : NULL;
    uint8_t *dst = n != 0 ? RAW(out) : NULL;
    const uint8_t *key_bytes = RAW(key);
    size_t key_len = (size_t)XLENGTH(key);
    const uint8_t *nonce_bytes = RAW(nonce);
    size_t nonce_len = (size_t)XLENGTH(nonce);

    if (enc) {
        SEXP tagv = PROTECT(Rf_allocVector(RAWSXP, 16));
        kav_status st = kav_aead_encrypt(KAV_ALG_AES_GCM, key_bytes, key_len, nonce_bytes,
                                         nonce_len, aad_bytes, aad_len, in, n, dst, RAW(tagv), 16);
        SEXP pair = PROTECT(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(pair, 0, out);
        SET_VECTOR_ELT(pair, 1, tagv);
        SEXP res = kavelin_result(st, pair);
        UNPROTECT(3);
        return res;
    }

    const uint8_t *tag_bytes = RAW(tag);
    size_t tag_len = (size_t)XLENGTH(tag);
    /* A tag that is not 16 bytes is an authentication failure, decided by the C API. */
    kav_status st = kav_aead_decrypt(KAV_ALG_AES_GCM, key_bytes, key_len, nonce_bytes, nonce_len,
                                     aad_bytes, aad_len, in, n, tag_bytes, tag_len, dst);
    SEXP res = kavelin_result(st, out);
    UNPROTECT(1);
    return res;
}
