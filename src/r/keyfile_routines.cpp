/*
 * keyfile_routines.cpp - password-protected private keys read, and keys written, for R, over
 * src/formats: the decrypted key, the derived AES key and the text of a written private key
 * exist in native memory only and are wiped there; R sees the password it gave, a key handle,
 * and the written text or bytes when it asked for them.
 *
 * Registered in the table of routines added beside the library's (registration.cpp). Plain C
 * style: no destructor may be pending when R jumps out of a routine, and no native block is
 * held across a call into R that may jump unless a cleanup releases it.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "../core/files.h"
#include "../formats/keyfile.h"
#include "routines.h"

/* The encrypted form of kavelin_key_write, and the iteration count it writes: OWASP's 2023
 * figure for PBKDF2-HMAC-SHA256. */
#define KEY_WRITE_SPKI_DER 5
#define KEY_WRITE_SPKI_PEM 6
#define KEY_WRITE_ENCRYPTED_DER 7
#define KEY_WRITE_ENCRYPTED_PEM 8
#define KEY_WRITE_ITERATIONS 600000u
/* Room for any key's text: an encrypted PKCS#8 DER and its PEM armor. */
#define KEY_WRITE_BUFFER 32768
#define KEY_PATH_MAX 4096

/* kavelin_key_decrypt(bytes, private, password), 3 arguments.
 * bytes: the raw content of a key file. The encrypted key is the first ENCRYPTED PRIVATE KEY
 * block, else the first PEM block with a Proc-Type header, else the bytes as DER
 * (kav_int_pbe_read). password: NULL to check the structure only (value NULL on success), or a
 * raw vector; the AES key is derived natively (PBKDF2 in interruptible slices, or
 * EVP_BytesToKey) and wiped. With private FALSE the key handle is the public part.
 * Returns list(status, value, fault, where): value the key pointer on success; fault NULL or
 * the list of formats_routines.cpp (reason KAV_FMT_*: KAV_FMT_PASSWORD for a wrong password or
 * altered bytes, the scheme, KDF, cipher or PRF refused with its name, ...); where the place the
 * key was taken from (0 DER, 1 ENCRYPTED PRIVATE KEY block, 2 traditional block). */
SEXP kavelin_key_decrypt(SEXP bytes, SEXP private_key, SEXP password)
{
    if (TYPEOF(bytes) != RAWSXP) Rf_error("kavelin: `bytes` must be a raw vector");
    const int priv = kavelin_arg_flag(private_key, "private");
    if (password != R_NilValue && TYPEOF(password) != RAWSXP)
        Rf_error("kavelin: `password` must be NULL or a raw vector");

    const size_t in_len = (size_t)XLENGTH(bytes);
    SEXP xptr = PROTECT(kavelin_pkey_new_xptr());
    /* The PEM body decoded: ciphertext, nothing secret. */
    uint8_t *body = in_len != 0 ? (uint8_t *)R_alloc(in_len, 1) : NULL;
    kav_int_pbe pbe;
    const uint8_t *label = NULL;
    size_t label_len = 0;
    int where = 0;
    kav_int_fmt_fault fault;
    kav_status st = kav_int_pbe_read(in_len != 0 ? RAW(bytes) : NULL, in_len, body, in_len, &pbe,
                                     &label, &label_len, &where, &fault);
    if (st == KAV_OK && password != R_NilValue) {
        const size_t pw_len = (size_t)XLENGTH(password);
        const uint8_t *pw = pw_len != 0 ? RAW(password) : NULL;
        /* On the stack: a jump out of the derivation wipes it (kavelin_pbkdf2_run's cleanup),
         * and nothing between its end and the wipe below calls into R. */
        uint8_t aes_key[32];
        if (pbe.form == KAV_PBE_PKCS8)
            st = kavelin_pbkdf2_run(pbe.prf, pw, pw_len, pbe.salt, pbe.salt_len, pbe.iterations,
                                    aes_key, pbe.key_size, R_NilValue);
        else
            st = kav_int_pem_derive_key(pw, pw_len, &pbe, aes_key, pbe.key_size);
        kav_pkey *key = NULL;
        if (st == KAV_OK)
            st = kav_int_pbe_decrypt(&pbe, label, label_len, aes_key, priv, &key, &fault);
        kav_secure_zero(aes_key, sizeof aes_key);
        if (st == KAV_OK) R_SetExternalPtrAddr(xptr, key);
    }
    SEXP res = PROTECT(kavelin_fmt_result(st, password != R_NilValue ? xptr : R_NilValue, &fault));
    static const char *const names[] = {"status", "value", "fault", "where"};
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    for (int i = 0; i < 3; i++)
        SET_VECTOR_ELT(out, i, VECTOR_ELT(res, i));
    SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(where));
    kavelin_set_names(out, names, 4);
    UNPROTECT(3);
    return out;
}

/* What kavelin_key_write hands back: the text in a C-heap block, released on every way out. */
typedef struct {
    uint8_t *buf;
    size_t len;
    int text;
} key_text;

static SEXP key_text_value(void *data)
{
    key_text *t = (key_text *)data;
    if (t->text) return Rf_ScalarString(Rf_mkCharLenCE((const char *)t->buf, (int)t->len, CE_UTF8));
    SEXP v = Rf_allocVector(RAWSXP, (R_xlen_t)t->len);
    memcpy(RAW(v), t->buf, t->len);
    return v;
}

static void key_text_release(void *data)
{
    key_text *t = (key_text *)data;
    if (t->buf == NULL) return;
    kav_secure_zero(t->buf, KEY_WRITE_BUFFER);
    free(t->buf);
    t->buf = NULL;
}

/* list(status, value, reason, what): value as asked; reason (the system's words) and what
 * ("directory", "changed", "") say why the file was not written, as kavelin_file_write does. */
static SEXP write_result(kav_status st, SEXP value, int err, const char *what)
{
    static const char *const names[] = {"status", "value", "reason", "what"};
    PROTECT(value);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(st));
    SET_VECTOR_ELT(out, 1, st == KAV_OK ? value : R_NilValue);
    SET_VECTOR_ELT(out, 2, err != 0 ? Rf_mkString(strerror(err)) : R_NilValue);
    SET_VECTOR_ELT(out, 3, Rf_mkString(what));
    kavelin_set_names(out, names, 4);
    UNPROTECT(2);
    return out;
}

/* The key's text into buf (KEY_WRITE_BUFFER bytes): formats 1 to 6 through kav_pkey_write, PEM
 * ended by a line feed; 7 and 8 encrypted under dk with salt and iv. */
static kav_status key_text_write(const kav_pkey *k, int format, const uint8_t *dk,
                                 const uint8_t *salt, const uint8_t *iv, uint8_t *buf, size_t *len)
{
    *len = 0;
    kav_status st;
    if (format >= KEY_WRITE_ENCRYPTED_DER) {
        /* The DER in the second half, armored into the first. */
        uint8_t *der = buf + KEY_WRITE_BUFFER / 2;
        size_t der_len = 0;
        st = kav_int_pkcs8_encrypt(k, dk, salt, 16, KEY_WRITE_ITERATIONS, iv, der,
                                   KEY_WRITE_BUFFER / 2, &der_len);
        if (st != KAV_OK || format == KEY_WRITE_ENCRYPTED_DER) {
            if (st == KAV_OK) memmove(buf, der, der_len);
            *len = st == KAV_OK ? der_len : 0;
            return st;
        }
        return kav_int_pem_armor("ENCRYPTED PRIVATE KEY", der, der_len, buf, KEY_WRITE_BUFFER / 2,
                                 len);
    }
    const int spki = format >= KEY_WRITE_SPKI_DER;
    const uint32_t selector = spki ? (uint32_t)(format - 2) : (uint32_t)format;
    st = kav_pkey_write(k, selector, spki, buf, KEY_WRITE_BUFFER - 1, len);
    if (st == KAV_OK && (selector == 2 || selector == 4) && (*len == 0 || buf[*len - 1] != '\n'))
        buf[(*len)++] = '\n';
    return st;
}

/* kavelin_key_write(key, format, password, path), 4 arguments.
 * format: 1 to 4 as kav_pkey_write's formats (traditional DER/PEM, PKCS#8 DER/PEM, of the key
 * as it is); 5 and 6 the SubjectPublicKeyInfo DER/PEM of its public part; 7 and 8 the private
 * key as an EncryptedPrivateKeyInfo, DER or an ENCRYPTED PRIVATE KEY block, under password (a
 * non-empty raw vector: PBKDF2-HMAC-SHA256 with 600000 iterations, run in interruptible slices,
 * a 16-byte random salt and IV, AES-256-CBC). password is NULL for formats 1 to 6. path: NULL,
 * or a single path the text is written to natively (core/files.h: a new file beside it, mode
 * 0600 for a private key, renamed over it). Returns list(status, value, reason, what): value the
 * path when one was given, else PEM as a single string and DER as a raw vector; reason and what
 * say why a file was not written. */
SEXP kavelin_key_write(SEXP key, SEXP format, SEXP password, SEXP path)
{
    const kav_pkey *k = kavelin_pkey_get(key);
    const int fmt = (int)kavelin_arg_whole(format, "format", 1, 8);
    const int encrypted = fmt >= KEY_WRITE_ENCRYPTED_DER;
    if (encrypted && (TYPEOF(password) != RAWSXP || XLENGTH(password) == 0))
        Rf_error("kavelin: `password` must be a non-empty raw vector");
    if (!encrypted && password != R_NilValue)
        Rf_error("kavelin: `password` must be NULL for this format");
    char name[KEY_PATH_MAX + 1];
    name[0] = 0;
    if (path != R_NilValue) {
        if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
            Rf_error("kavelin: `path` must be NULL or a single file path");
        const char *p = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
        if (strlen(p) > KEY_PATH_MAX)
            return write_result(KAV_ERR_INVALID_ARGUMENT, R_NilValue, ENAMETOOLONG, "");
        strcpy(name, p);
    }
    if (k == NULL) return write_result(KAV_ERR_INVALID_ARGUMENT, R_NilValue, 0, "");
    const int private_text = encrypted || (fmt <= 4 && kav_pkey_is_private(k));
    if (encrypted && !kav_pkey_is_private(k))
        return write_result(KAV_ERR_INVALID_ARGUMENT, R_NilValue, 0, "");

    /* The derivation may leave by a jump: nothing native is held yet but dk, which its
     * cleanup wipes. */
    uint8_t salt[16], iv[16], dk[32];
    memset(dk, 0, sizeof dk);
    if (encrypted) {
        kav_status st = kav_random_bytes(salt, sizeof salt);
        if (st == KAV_OK) st = kav_random_bytes(iv, sizeof iv);
        if (st == KAV_OK)
            st = kavelin_pbkdf2_run(KAV_ALG_SHA256, RAW(password), (size_t)XLENGTH(password), salt,
                                    sizeof salt, KEY_WRITE_ITERATIONS, dk, sizeof dk, R_NilValue);
        if (st != KAV_OK) return write_result(st, R_NilValue, 0, "");
    }
    key_text t = {(uint8_t *)malloc(KEY_WRITE_BUFFER), 0, 0};
    if (t.buf == NULL) {
        kav_secure_zero(dk, sizeof dk);
        return write_result(KAV_ERR_MEMORY, R_NilValue, 0, "");
    }
    kav_status st = key_text_write(k, fmt, dk, salt, iv, t.buf, &t.len);
    kav_secure_zero(dk, sizeof dk);
    t.text = fmt % 2 == 0;
    if (st != KAV_OK) {
        key_text_release(&t);
        return write_result(st, R_NilValue, 0, "");
    }
    if (path != R_NilValue) {
        int err = 0;
        const bool ok = kav::core::file_replace(name, t.buf, t.len, private_text != 0, &err);
        key_text_release(&t);
        if (ok) return write_result(KAV_OK, path, 0, "");
        const char *what = err == EISDIR ? "directory" : err == EBUSY ? "changed" : "";
        return write_result(KAV_ERR_INVALID_ARGUMENT, R_NilValue, what[0] != 0 ? 0 : err, what);
    }
    SEXP value = PROTECT(R_ExecWithCleanup(key_text_value, &t, key_text_release, &t));
    SEXP res = write_result(KAV_OK, value, 0, "");
    UNPROTECT(1);
    return res;
}
