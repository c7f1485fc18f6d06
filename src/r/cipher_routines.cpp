/*
 * cipher_routines.cpp - AES-CBC (chunked, the handle held by a guard) and one-shot AES-GCM for R.
 *
 * kavelin_aes_cbc and kavelin_aes_gcm are the library's two cipher routines. Beside them, two
 * routines do for the R functions the work those would otherwise do with copies, so that every
 * call allocates its result once:
 *   kavelin_aes_cbc_padded  PKCS#7 padding added and checked in the routine, the IV attached to a
 *                           ciphertext as its attribute "iv";
 *   kavelin_aes_gcm_joined  the ciphertext and its 16-byte tag in one vector, the nonce attached
 *                           as "iv".
 *
 * The attribute is set here because setting it in R would copy the whole result: R sees the
 * vector referenced by the result list as well as by the caller's variable.
 *
 * Plain C style: no destructor may be pending when R jumps out of a routine.
 */
#include "routines.h"

#include <string.h>

/* What a CBC or GCM call does: FALSE and TRUE of the library's routines read as 0 and 1, then the
 * forms of the added routines. */
enum {
    MODE_DECRYPT = 0,
    MODE_ENCRYPT = 1,
    CBC_PKCS7_ENCRYPT = 2,
    CBC_PKCS7_DECRYPT,
    CBC_NOPAD_ENCRYPT,
    GCM_SEAL = 2,
    GCM_OPEN
};

/* A guard that still holds its handle when it is collected belongs to a call that never came
 * back (an interrupt, an error in R): the output vector it was filling, kept as the guard's
 * protected value, may hold partial plaintext and is wiped before the collector frees it. */
void kavelin_aes_finalizer(SEXP xptr)
{
    kav_aes *aes = (kav_aes *)R_ExternalPtrAddr(xptr);
    if (aes == NULL) return;
    kav_aes_free(aes);
    R_ClearExternalPtr(xptr);
    SEXP out = R_ExternalPtrProtected(xptr);
    if (TYPEOF(out) == RAWSXP) kav_secure_zero(RAW(out), (size_t)XLENGTH(out));
}

/* CBC over n bytes in pieces of KAVELIN_CHUNK_BYTES, a checkpoint after each piece. The handle
 * carries the chaining value from piece to piece, so the pieces give the same bytes as one call.
 * It is read from the guard before every piece: after a call into R (an allocation, a checkpoint
 * whose interrupt handler resumed the routine) it may have been freed by
 * kavelin_unload_finalizers, and the C API then sees a null handle. */
static kav_status cbc_chunks(SEXP guard, int enc, const uint8_t *in, SEXP result, size_t n)
{
    /* Tied to the guard, so that a jump out of a checkpoint leaves it to be wiped. */
    R_SetExternalPtrProtected(guard, result);
    uint8_t *out = RAW(result);
    kav_status st = KAV_OK;
    size_t off = 0;
    while (st == KAV_OK && off < n) {
        size_t piece = n - off < KAVELIN_CHUNK_BYTES ? n - off : KAVELIN_CHUNK_BYTES;
        kav_aes *aes = (kav_aes *)R_ExternalPtrAddr(guard);
        st = enc ? kav_aes_cbc_encrypt(aes, in + off, piece, out + off)
                 : kav_aes_cbc_decrypt(aes, in + off, piece, out + off);
        off += piece;
        kavelin_chunk_checkpoint();
    }
    return st;
}

/* The end of every CBC call that got as far as its result vector: the handle is freed, and a
 * failure after some chunks has its partial plaintext (or ciphertext) wiped rather than left to
 * the collector. A ciphertext gets iv as its "iv" attribute unless iv is NULL. The caller keeps
 * out protected. */
static SEXP cbc_finish(SEXP guard, kav_status st, SEXP out, size_t len, SEXP iv)
{
    kav_aes_free((kav_aes *)kavelin_guard_take(guard));
    if (st != KAV_OK) kav_secure_zero(RAW(out), len);
    if (st == KAV_OK && iv != R_NilValue) Rf_setAttrib(out, Rf_install("iv"), iv);
    return kavelin_result(st, out);
}

/* The number of PKCS#7 padding bytes that end a decrypted block, or 0 when the padding is bad.
 * Every byte is examined whatever the last one says, without a branch on any of them, so that
 * neither the time taken nor the result tells which byte was wrong. */
static unsigned pkcs7_length(const uint8_t block[16])
{
    unsigned k = block[15];
    /* 0 for k in 1..16, non-zero for 0 and for 17..255. */
    unsigned bad = (k - 1u) >> 4;
    for (unsigned i = 0; i < 16; i++) {
        /* All ones when byte i lies in the padding (i >= 16 - k, that is 15 - i < k). */
        unsigned in_pad = 0u - (((15u - i) - k) >> 31);
        bad |= in_pad & (block[i] ^ k);
    }
    /* 0 - 0 is all zero bits; any other value of bad wraps to a set top bit. */
    unsigned keep = ((0u - bad) >> 31) - 1u;
    return k & keep;
}

/* Pads and encrypts: full blocks in chunks straight from x, then the tail and its padding from a
 * block on the stack, wiped before anything can call into R. */
static SEXP cbc_encrypt_padded(SEXP guard, const uint8_t *in, size_t n, SEXP iv, kav_status st)
{
    size_t whole = n - n % 16;
    size_t total = whole + 16;
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)total));
    uint8_t *dst = RAW(out);
    if (st == KAV_OK) st = cbc_chunks(guard, 1, in, out, whole);
    if (st == KAV_OK) {
        uint8_t block[16];
        size_t tail = n - whole;
        uint8_t pad = (uint8_t)(16 - tail);
        if (tail != 0) memcpy(block, in + whole, tail);
        memset(block + tail, pad, pad);
        st = kav_aes_cbc_encrypt((kav_aes *)R_ExternalPtrAddr(guard), block, 16, dst + whole);
        kav_secure_zero(block, sizeof block);
    }
    SEXP res = cbc_finish(guard, st, out, total, iv);
    UNPROTECT(1);
    return res;
}

/* Decrypts the last block first, alone, to learn the padding; so the result is allocated once at
 * its exact length and a bad padding releases nothing. The last block's plaintext is decrypted
 * again at the end rather than kept across the calls into R in between. */
static SEXP cbc_decrypt_padded(SEXP guard, const uint8_t *in, size_t n, const uint8_t *iv,
                               kav_status st)
{
    if (st == KAV_OK && (n == 0 || n % 16 != 0)) st = KAV_ERR_BAD_LENGTH;
    if (st != KAV_OK) {
        kav_aes_free((kav_aes *)kavelin_guard_take(guard));
        return kavelin_result(st, R_NilValue);
    }
    size_t body = n - 16;
    const uint8_t *before_last = body != 0 ? in + body - 16 : iv;
    uint8_t block[16];
    unsigned pad = 0;
    kav_aes *aes = (kav_aes *)R_ExternalPtrAddr(guard);
    st = kav_aes_cbc_set_state(aes, before_last);
    if (st == KAV_OK) st = kav_aes_cbc_decrypt(aes, in + body, 16, block);
    if (st == KAV_OK) {
        pad = pkcs7_length(block);
        if (pad == 0) st = KAV_ERR_INVALID_ARGUMENT;
    }
    kav_secure_zero(block, sizeof block);
    if (st == KAV_OK) st = kav_aes_cbc_set_state(aes, iv);
    if (st != KAV_OK) {
        kav_aes_free((kav_aes *)kavelin_guard_take(guard));
        return kavelin_result(st, R_NilValue);
    }

    size_t len = n - pad;
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)len));
    uint8_t *dst = RAW(out);
    st = cbc_chunks(guard, 0, in, out, body);
    if (st == KAV_OK) {
        aes = (kav_aes *)R_ExternalPtrAddr(guard);
        st = kav_aes_cbc_set_state(aes, before_last);
        if (st == KAV_OK) st = kav_aes_cbc_decrypt(aes, in + body, 16, block);
        if (st == KAV_OK) memcpy(dst + body, block, 16 - pad);
        kav_secure_zero(block, sizeof block);
    }
    SEXP res = cbc_finish(guard, st, out, len, R_NilValue);
    UNPROTECT(1);
    return res;
}

/* One CBC call of either routine, mode read already. */
static SEXP cbc_run(SEXP x, SEXP key, SEXP iv, int mode)
{
    const uint8_t *in = RAW(x);
    size_t n = (size_t)XLENGTH(x);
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

    SEXP res;
    if (mode == CBC_PKCS7_ENCRYPT) {
        res = cbc_encrypt_padded(guard, in, n, iv, st);
    } else if (mode == CBC_PKCS7_DECRYPT) {
        res = cbc_decrypt_padded(guard, in, n, iv_bytes, st);
    } else {
        int enc = mode != MODE_DECRYPT;
        SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)n));
        if (st == KAV_OK) st = cbc_chunks(guard, enc, in, out, n);
        res = cbc_finish(guard, st, out, n, mode == CBC_NOPAD_ENCRYPT ? iv : R_NilValue);
        UNPROTECT(1);
    }
    UNPROTECT(1);
    return res;
}

/* One GCM call of either routine; mode is read after the associated data, as the library's
 * routine reads its arguments. */
static SEXP gcm_run(SEXP x, SEXP key, SEXP nonce, SEXP aad, SEXP tag, SEXP encrypt,
                    int (*read_mode)(SEXP))
{
    size_t n = (size_t)XLENGTH(x);
    const uint8_t *aad_bytes = NULL;
    size_t aad_len = 0;
    if (aad != R_NilValue) {
        aad_bytes = RAW(aad);
        aad_len = (size_t)XLENGTH(aad);
    }
    int mode = read_mode(encrypt);
    const uint8_t *in = n != 0 ? RAW(x) : NULL;
    const uint8_t *key_bytes = RAW(key);
    size_t key_len = (size_t)XLENGTH(key);
    const uint8_t *nonce_bytes = RAW(nonce);
    size_t nonce_len = (size_t)XLENGTH(nonce);

    if (mode == GCM_SEAL) {
        /* The tag is written straight after the ciphertext: the C API's overlap rules allow a
         * tag that only touches the end of the output. */
        SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)(n + 16)));
        uint8_t *dst = RAW(out);
        kav_status st =
            kav_aead_encrypt(KAV_ALG_AES_GCM, key_bytes, key_len, nonce_bytes, nonce_len, aad_bytes,
                             aad_len, in, n, n != 0 ? dst : NULL, dst + n, 16);
        if (st == KAV_OK) Rf_setAttrib(out, Rf_install("iv"), nonce);
        SEXP res = kavelin_result(st, out);
        UNPROTECT(1);
        return res;
    }
    if (mode == GCM_OPEN) {
        /* Input shorter than a tag: all of it is handed over as the tag, which the C API refuses
         * as an authentication failure after its checks of key and nonce. */
        static const uint8_t no_bytes[1] = {0};
        size_t len = n >= 16 ? n - 16 : 0;
        const uint8_t *tag_bytes = n == 0 ? no_bytes : in + len;
        SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)len));
        kav_status st = kav_aead_decrypt(KAV_ALG_AES_GCM, key_bytes, key_len, nonce_bytes,
                                         nonce_len, aad_bytes, aad_len, len != 0 ? in : NULL, len,
                                         tag_bytes, n - len, len != 0 ? RAW(out) : NULL);
        SEXP res = kavelin_result(st, out);
        UNPROTECT(1);
        return res;
    }

    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)n));
    uint8_t *dst = n != 0 ? RAW(out) : NULL;
    if (mode == MODE_ENCRYPT) {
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

SEXP kavelin_aes_cbc(SEXP x, SEXP key, SEXP iv, SEXP encrypt)
{
    (void)RAW(x); /* x is read first: a wrong type is R's own error */
    return cbc_run(x, key, iv, kavelin_arg_flag(encrypt, "encrypt"));
}

static int gcm_mode_flag(SEXP encrypt)
{
    return kavelin_arg_flag(encrypt, "encrypt");
}

SEXP kavelin_aes_gcm(SEXP x, SEXP key, SEXP nonce, SEXP aad, SEXP tag, SEXP encrypt)
{
    return gcm_run(x, key, nonce, aad, tag, encrypt, gcm_mode_flag);
}

/* kavelin_aes_cbc_padded(x, key, iv, encrypt, padding): 5 arguments. AES-CBC for the R
 * functions, with the library routine's checks and statuses (an iv that is not 16 raw bytes is
 * status 3, no R error), and the flags read as "encrypt" and "padding".
 *   encrypt TRUE:  the ciphertext, with iv as its attribute "iv"; with padding, x is padded with
 *                  PKCS#7 first (length(x) %/% 16 * 16 + 16 bytes), without, length(x) must be a
 *                  multiple of 16.
 *   encrypt FALSE: the plaintext; with padding, the PKCS#7 padding of the last block is checked
 *                  in constant time and removed, and a bad padding (or fewer than 16 bytes) is
 *                  status 1 (3) with nothing released; without, the plain CBC decryption. */
SEXP kavelin_aes_cbc_padded(SEXP x, SEXP key, SEXP iv, SEXP encrypt, SEXP padding)
{
    (void)RAW(x);
    int enc = kavelin_arg_flag(encrypt, "encrypt");
    int pad = kavelin_arg_flag(padding, "padding");
    int mode = enc ? (pad ? CBC_PKCS7_ENCRYPT : CBC_NOPAD_ENCRYPT)
                   : (pad ? CBC_PKCS7_DECRYPT : MODE_DECRYPT);
    return cbc_run(x, key, iv, mode);
}

static int gcm_mode_joined(SEXP encrypt)
{
    return kavelin_arg_flag(encrypt, "encrypt") ? GCM_SEAL : GCM_OPEN;
}

/* kavelin_aes_gcm_joined(x, key, nonce, aad, encrypt): 5 arguments. AES-GCM with the tag after
 * the ciphertext, with the library routine's checks and statuses.
 *   encrypt TRUE:  one vector, the ciphertext followed by the 16-byte tag, with nonce as its
 *                  attribute "iv".
 *   encrypt FALSE: x is the ciphertext followed by its tag; the plaintext, length(x) - 16 bytes.
 *                  Input shorter than a tag fails authentication (status 11). */
SEXP kavelin_aes_gcm_joined(SEXP x, SEXP key, SEXP nonce, SEXP aad, SEXP encrypt)
{
    return gcm_run(x, key, nonce, aad, R_NilValue, encrypt, gcm_mode_joined);
}
