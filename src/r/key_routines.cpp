/*
 * key_routines.cpp - key files read for R natively, so that a key's bytes never become an R
 * string and a private key is never copied into R's memory: the file is read into a native
 * buffer (or R's text or raw vector copied into one), read there by kav_int_key_read, and the
 * buffer wiped and freed before the routine returns. Only the key handle, or for an encrypted
 * key its ciphertext, comes back to R; a refusal comes with what the bytes are, for R to word.
 *
 * Plain C style: no destructor may be pending when R jumps out of a routine. The buffer belongs
 * to a handle guard from the moment it exists, so a jump (an allocation that fails) leaves it to
 * the guard's finalizer, which wipes it.
 */
#include <stdlib.h>
#include <string.h>

#include "../formats/keyfile.h"
#include "file_routines.h"
#include "routines.h"

/* The largest key file read: 4 MiB, the limit R gives kavelin_file_read for key files. */
#define KEY_FILE_LIMIT ((size_t)4 * 1048576)

typedef struct key_text {
    uint8_t *buf;
    size_t size;
} key_text;

static void key_text_free(key_text *t)
{
    if (t == NULL) return;
    if (t->buf != NULL) {
        kav_secure_zero(t->buf, t->size);
        free(t->buf);
    }
    free(t);
}

static void key_text_finalizer(SEXP guard)
{
    key_text_free((key_text *)kavelin_guard_take(guard));
}

/* The bytes of one string by the package's rule: UTF-8 for a string marked latin1 (converted),
 * the stored bytes for every other (UTF-8, ASCII, native, "bytes"). With out NULL only counts. */
static size_t string_bytes(SEXP s, uint8_t *out)
{
    const uint8_t *p = (const uint8_t *)CHAR(s);
    const size_t n = (size_t)LENGTH(s);
    if (Rf_getCharCE(s) != CE_LATIN1) {
        if (out != NULL && n > 0) memcpy(out, p, n);
        return n;
    }
    size_t at = 0;
    for (size_t i = 0; i < n; i++) {
        if (p[i] < 0x80) {
            if (out != NULL) out[at] = p[i];
            at++;
        } else {
            if (out != NULL) {
                out[at] = (uint8_t)(0xC0 | (p[i] >> 6));
                out[at + 1] = (uint8_t)(0x80 | (p[i] & 0x3F));
            }
            at += 2;
        }
    }
    return at;
}

static SEXP str_or_null(const char *s)
{
    return s != NULL && s[0] != 0 ? Rf_mkString(s) : R_NilValue;
}

/* list(kind, alg, part, label, rsa_bits): kind a name ("key", "encrypted", ...), alg, part and
 * label strings or NULL where unknown, rsa_bits a double (0 when no RSA modulus was found). */
static SEXP kind_list(const kav_int_key_kind *k)
{
    static const char *const kinds[] = {"unknown", "key",     "encrypted", "certificate",
                                        "request", "openssh", "openpgp",   "other"};
    static const char *const parts[] = {NULL, "private", "public"};
    static const char *const names[] = {"kind", "alg", "part", "label", "rsa_bits"};
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
    kavelin_set_names(out, names, 5);
    const int kind = k->kind >= 0 && k->kind <= KAV_KF_OTHER ? k->kind : 0;
    const int part = k->part >= 0 && k->part <= KAV_KF_PART_PUBLIC ? k->part : 0;
    SET_VECTOR_ELT(out, 0, Rf_mkString(kinds[kind]));
    SET_VECTOR_ELT(out, 1, str_or_null(k->alg));
    SET_VECTOR_ELT(out, 2, str_or_null(parts[part]));
    SET_VECTOR_ELT(out, 3, str_or_null(k->label));
    SET_VECTOR_ELT(out, 4, Rf_ScalarReal((double)k->rsa_bits));
    UNPROTECT(1);
    return out;
}

static SEXP read_result(int status, SEXP value, SEXP info)
{
    static const char *const names[] = {"status", "value", "info"};
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    kavelin_set_names(out, names, 3);
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(status));
    SET_VECTOR_ELT(out, 1, value);
    SET_VECTOR_ELT(out, 2, info);
    UNPROTECT(1);
    return out;
}

/* The refusal's info: the classifier's fields, then reader ("parse", "ssh_line", "openssh"),
 * and fault (NULL, or list(reason, count, name, name2) from an OpenSSH reader). */
static SEXP refusal_info(const kav_int_key_read_info *info)
{
    static const char *const readers[] = {"parse", "ssh_line", "openssh"};
    static const char *const names[] = {"kind", "alg", "part", "label", "rsa_bits", "reader", "fault"};
    static const char *const fault_names[] = {"reason", "count", "name", "name2"};
    SEXP kind = PROTECT(kind_list(&info->kind));
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 7));
    kavelin_set_names(out, names, 7);
    for (int i = 0; i < 5; i++)
        SET_VECTOR_ELT(out, i, VECTOR_ELT(kind, i));
    const int reader = info->reader >= 0 && info->reader <= KAV_KR_OPENSSH ? info->reader : 0;
    SET_VECTOR_ELT(out, 5, Rf_mkString(readers[reader]));
    if (info->fault.reason != 0) {
        SEXP f = Rf_allocVector(VECSXP, 4);
        SET_VECTOR_ELT(out, 6, f);
        kavelin_set_names(f, fault_names, 4);
        SET_VECTOR_ELT(f, 0, Rf_ScalarInteger(info->fault.reason));
        SET_VECTOR_ELT(f, 1, Rf_ScalarReal((double)info->fault.count));
        SET_VECTOR_ELT(f, 2, Rf_mkString(info->fault.name));
        SET_VECTOR_ELT(f, 3, Rf_mkString(info->fault.name2));
    }
    UNPROTECT(2);
    return out;
}

/* kavelin_key_read(source, private): 2 arguments, in the table of added routines.
 *   source: list(path) for a key file (a single string: read natively under the 4 MiB limit,
 *           interruptibly, as kavelin_file_read reads it), a raw vector, or a character vector
 *           of text lines (joined with line feeds; each string's bytes UTF-8 when marked latin1,
 *           as stored otherwise).
 *   private: TRUE for the private key, FALSE for the public key (of a certificate, too).
 * Answers list(status, value, info): on success value the key and info NULL. A file that cannot
 * be read: info list(kind = "file", reason, what) as kavelin_file_read reports it. An encrypted
 * private key (private TRUE): status 1, info kind "encrypted", value its PEM block or DER as a
 * raw vector (ciphertext), for the decrypting routine. Any other refusal: value NULL and info as
 * refusal_info gives it. Every native copy of the bytes is wiped. */
SEXP kavelin_key_read(SEXP source, SEXP private_key)
{
    const int want_private = kavelin_arg_flag(private_key, "private");
    const int is_path = TYPEOF(source) == VECSXP && XLENGTH(source) == 1 &&
                        TYPEOF(VECTOR_ELT(source, 0)) == STRSXP &&
                        XLENGTH(VECTOR_ELT(source, 0)) == 1 &&
                        STRING_ELT(VECTOR_ELT(source, 0), 0) != NA_STRING;
    int ok = is_path || TYPEOF(source) == RAWSXP || TYPEOF(source) == STRSXP;
    for (R_xlen_t i = 0; ok && TYPEOF(source) == STRSXP && i < XLENGTH(source); i++)
        ok = STRING_ELT(source, i) != NA_STRING;
    if (!ok)
        Rf_error("kavelin: `source` must be list(path), a raw vector or a character vector "
                 "without NA");

    SEXP guard;
    uint8_t *data = NULL;
    size_t len = 0;
    if (is_path) {
        guard = PROTECT(kavelin_file_guard_new());
        int err = 0;
        const char *what = "";
        int st = kavelin_file_load(guard, VECTOR_ELT(source, 0), KEY_FILE_LIMIT, &data, &len,
                                   &err, &what);
        if (st != KAV_OK) {
            kavelin_file_guard_free(guard);
            SEXP file = PROTECT(kavelin_file_failure(st, err, what));
            static const char *const names[] = {"kind", "reason", "what"};
            SEXP info = PROTECT(Rf_allocVector(VECSXP, 3));
            kavelin_set_names(info, names, 3);
            SET_VECTOR_ELT(info, 0, Rf_mkString("file"));
            SET_VECTOR_ELT(info, 1, VECTOR_ELT(file, 2));
            SET_VECTOR_ELT(info, 2, VECTOR_ELT(file, 3));
            SEXP res = read_result(st, R_NilValue, info);
            UNPROTECT(3);
            return res;
        }
    } else {
        guard = PROTECT(kavelin_guard_new(key_text_finalizer));
        size_t total = 0;
        const R_xlen_t n = TYPEOF(source) == STRSXP ? XLENGTH(source) : 0;
        if (TYPEOF(source) == RAWSXP) {
            total = (size_t)XLENGTH(source);
        } else {
            for (R_xlen_t i = 0; i < n; i++)
                total += string_bytes(STRING_ELT(source, i), NULL) + (i + 1 < n);
        }
        if (total > KEY_FILE_LIMIT) {
            UNPROTECT(1);
            return read_result(KAV_ERR_BAD_LENGTH, R_NilValue, R_NilValue);
        }
        key_text *t = (key_text *)calloc(1, sizeof(key_text));
        if (t != NULL) {
            R_SetExternalPtrAddr(guard, t);
            t->size = total + 1;
            t->buf = (uint8_t *)malloc(t->size);
        }
        if (t == NULL || t->buf == NULL) {
            key_text_free((key_text *)kavelin_guard_take(guard));
            UNPROTECT(1);
            return read_result(KAV_ERR_MEMORY, R_NilValue, R_NilValue);
        }
        if (TYPEOF(source) == RAWSXP) {
            if (total > 0) memcpy(t->buf, RAW(source), total);
        } else {
            size_t at = 0;
            for (R_xlen_t i = 0; i < n; i++) {
                at += string_bytes(STRING_ELT(source, i), t->buf + at);
                if (i + 1 < n) t->buf[at++] = '\n';
            }
        }
        data = t->buf;
        len = total;
    }

    SEXP xptr = PROTECT(kavelin_pkey_new_xptr());
    kav_pkey *key = NULL;
    kav_int_key_read_info info;
    kav_status st = kav_int_key_read(data, &len, want_private, &key, &info);
    if (st == KAV_OK) {
        R_SetExternalPtrAddr(xptr, key);
        /* Wiped at once, not when the collector gets to the guard. */
        if (is_path)
            kavelin_file_guard_free(guard);
        else
            key_text_free((key_text *)kavelin_guard_take(guard));
        SEXP res = read_result(KAV_OK, xptr, R_NilValue);
        UNPROTECT(2);
        return res;
    }
    SEXP value = R_NilValue;
    if (info.encrypted) {
        /* Ciphertext and its headers: not secret. Copied before the buffer is wiped. */
        value = Rf_allocVector(RAWSXP, (R_xlen_t)info.enc_len);
        memcpy(RAW(value), data + info.enc_begin, info.enc_len);
    }
    PROTECT(value);
    if (is_path)
        kavelin_file_guard_free(guard);
    else
        key_text_free((key_text *)kavelin_guard_take(guard));
    SEXP details = PROTECT(refusal_info(&info));
    SEXP res = read_result(st, value, details);
    UNPROTECT(4);
    return res;
}

/* kavelin_key_kind(data): 1 argument, in the table of added routines. What the bytes of a raw
 * vector are: list(kind, alg, part, label, rsa_bits) as kavelin_key_read's info gives it. */
SEXP kavelin_key_kind(SEXP data)
{
    if (TYPEOF(data) != RAWSXP) Rf_error("kavelin: `data` must be a raw vector");
    kav_int_key_kind kind;
    kav_status st = kav_int_key_classify(RAW(data), (size_t)XLENGTH(data), &kind);
    if (st != KAV_OK) memset(&kind, 0, sizeof kind);
    return kind_list(&kind);
}
