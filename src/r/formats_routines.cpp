/*
 * formats_routines.cpp - Base64, PEM blocks and OpenSSH keys for R, over src/formats.
 *
 * Every routine here returns list(status, value, fault): status and value as kavelin_result
 * gives them, and fault NULL on success or, when the text was refused, a list that says why for
 * the R layer to word:
 *   list(reason = integer KAV_FMT_*, at = double (1-based character of a Base64 fault),
 *        byte = integer (that character), count = double (keys in an OpenSSH file),
 *        name = character, name2 = character (key types, cipher and KDF names; "" for none))
 * Text arguments are raw vectors or character vectors without NA: for Base64 the elements are
 * one text joined without separator (as the lines readLines() gives of a wrapped body), for PEM
 * and OpenSSH text they are lines, joined with line feeds.
 *
 * Plain C style: no destructor may be pending when R jumps out of a routine.
 */
#include <stdlib.h>
#include <string.h>

#include "../formats/formats.h"
#include "routines.h"

/* A character vector's elements joined into one block of the C heap, owned by a handle guard so
 * that the block is wiped and freed also when R leaves the routine by a jump (a failed
 * allocation, an interrupt) before text_release runs. */
struct joined_text {
    size_t size;
    uint8_t data[1];
};

static void joined_finalizer(SEXP xptr)
{
    struct joined_text *j = (struct joined_text *)kavelin_guard_take(xptr);
    if (j == NULL) return;
    kav_secure_zero(j->data, j->size);
    free(j);
}

/* Wipes and frees the joined block of text_arg (nothing for R_NilValue). */
static void text_release(SEXP guard)
{
    if (guard != R_NilValue) joined_finalizer(guard);
}

/* The bytes of a text argument: a raw vector, a single string (no copy), or the elements of a
 * character vector joined with `sep` (0: no separator). *guard is R_NilValue, or for a joined
 * text the guard that owns it, which the caller protects at once and hands to text_release. */
static const uint8_t *text_arg(SEXP x, const char *name, char sep, size_t *len, SEXP *guard)
{
    *guard = R_NilValue;
    if (TYPEOF(x) == RAWSXP) {
        *len = (size_t)XLENGTH(x);
        return RAW(x);
    }
    R_xlen_t n = TYPEOF(x) == STRSXP ? XLENGTH(x) : 0;
    size_t total = 0;
    int ok = TYPEOF(x) == STRSXP;
    for (R_xlen_t i = 0; ok && i < n; i++) {
        if (STRING_ELT(x, i) == NA_STRING)
            ok = 0;
        else
            total += (size_t)LENGTH(STRING_ELT(x, i)) + (sep != 0 && i + 1 < n);
    }
    if (!ok) Rf_error("kavelin: `%s` must be a raw vector or a character vector without NA", name);
    if (n == 1) {
        *len = total;
        return (const uint8_t *)CHAR(STRING_ELT(x, 0));
    }
    SEXP g = PROTECT(kavelin_guard_new(joined_finalizer));
    struct joined_text *j = (struct joined_text *)calloc(1, sizeof(struct joined_text) + total);
    if (j == NULL) Rf_error("kavelin: cannot allocate memory for `%s`", name);
    j->size = total + 1;
    R_SetExternalPtrAddr(g, j);
    size_t at = 0;
    for (R_xlen_t i = 0; i < n; i++) {
        size_t l = (size_t)LENGTH(STRING_ELT(x, i));
        memcpy(j->data + at, CHAR(STRING_ELT(x, i)), l);
        at += l;
        if (sep != 0 && i + 1 < n) j->data[at++] = (uint8_t)sep;
    }
    UNPROTECT(1);
    *len = total;
    *guard = g;
    return j->data;
}

static SEXP fault_list(const kav_int_fmt_fault *f)
{
    static const char *const names[] = {"reason", "at", "byte", "count", "name", "name2"};
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 6));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(f->reason));
    SET_VECTOR_ELT(out, 1, Rf_ScalarReal((double)f->at));
    SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(f->byte));
    SET_VECTOR_ELT(out, 3, Rf_ScalarReal((double)f->count));
    SET_VECTOR_ELT(out, 4, Rf_mkString(f->name));
    SET_VECTOR_ELT(out, 5, Rf_mkString(f->name2));
    kavelin_set_names(out, names, 6);
    UNPROTECT(1);
    return out;
}

/* list(status, value, fault); value and fault as the module comment says. value is kept
 * protected by the caller. */
static SEXP fmt_result(kav_status st, SEXP value, const kav_int_fmt_fault *f)
{
    static const char *const names[] = {"status", "value", "fault"};
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(st));
    SET_VECTOR_ELT(out, 1, st == KAV_OK ? value : R_NilValue);
    if (st != KAV_OK && f != NULL && f->reason != 0) SET_VECTOR_ELT(out, 2, fault_list(f));
    kavelin_set_names(out, names, 3);
    UNPROTECT(1);
    return out;
}

/* The encoded text in a C-heap block, and the string made of it. */
struct encode_job {
    uint8_t *text;
    size_t size;
    size_t len;
};

static SEXP make_string(void *data)
{
    struct encode_job *job = (struct encode_job *)data;
    return Rf_ScalarString(Rf_mkCharLenCE((const char *)job->text, (int)job->len, CE_NATIVE));
}

static void release_text(void *data)
{
    struct encode_job *job = (struct encode_job *)data;
    kav_secure_zero(job->text, job->size);
    free(job->text);
    job->text = NULL;
}

/* kavelin_base64(x, encode, url, flag): 4 arguments.
 *   encode TRUE:  x a raw vector; flag pads the text with '='. value: a single string.
 *   encode FALSE: x the text (raw or character); flag drops line breaks (LF and the CR of each
 *                 CR LF pair). value: a raw vector. Refused text: status 1 and fault reason
 *                 1 to 5 (a character outside the alphabet at `at` with `byte`, a lone last
 *                 character, incomplete padding, missing padding, bits after the last byte).
 * Encoding and decoding take constant time in the bytes and characters; the decoded bytes are
 * written straight into the result, and a joined copy of the text is wiped. */
SEXP kavelin_base64(SEXP x, SEXP encode, SEXP url, SEXP flag)
{
    int enc = kavelin_arg_flag(encode, "encode");
    unsigned flags = kavelin_arg_flag(url, "url") ? KAV_B64_URL : 0u;
    if (kavelin_arg_flag(flag, enc ? "padding" : "linebreaks"))
        flags |= enc ? KAV_B64_PAD : KAV_B64_LINEBREAKS;
    if (enc) {
        if (TYPEOF(x) != RAWSXP) Rf_error("kavelin: `x` must be a raw vector");
        size_t n = (size_t)XLENGTH(x);
        size_t need = kav_int_b64_encoded_len(n, flags);
        /* One R string holds at most 2^31 - 1 bytes. */
        if (need > 2147483647u) Rf_error("kavelin: `x` is too long to encode as one string");
        /* The text is made in a C-heap block, so that R's heap holds only the string; the
         * block is wiped and freed whether making the string returns or jumps. */
        struct encode_job job = {NULL, need, 0};
        job.text = (uint8_t *)calloc(need + 1, 1);
        if (job.text == NULL) return fmt_result(KAV_ERR_MEMORY, R_NilValue, NULL);
        kav_status st = kav_int_b64_encode(RAW(x), n, flags, job.text, need, &job.len);
        if (st != KAV_OK) {
            free(job.text);
            return fmt_result(st, R_NilValue, NULL);
        }
        SEXP s = PROTECT(R_ExecWithCleanup(make_string, &job, release_text, &job));
        SEXP res = fmt_result(KAV_OK, s, NULL);
        UNPROTECT(1);
        return res;
    }
    size_t n = 0;
    SEXP guard;
    const uint8_t *in = text_arg(x, "x", 0, &n, &guard);
    PROTECT(guard);
    size_t need = kav_int_b64_decoded_len(in, n, flags);
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)need));
    size_t len = 0;
    kav_int_fmt_fault f;
    kav_status st = kav_int_b64_decode(in, n, flags, RAW(out), need, &len, &f);
    text_release(guard);
    SEXP res = fmt_result(st, out, &f);
    UNPROTECT(2);
    return res;
}

/* kavelin_pem_read(x, label): 2 arguments. The first PEM block of the text x (raw or character)
 * whose label is `label` (a string), or the first block at all (label NULL). value:
 * list(label = string, headers = string (the header lines, "" for none), der = raw (the decoded
 * body)). No block: status 1, fault reason 10; a body that is not Base64: fault reason 1 to 5. */
SEXP kavelin_pem_read(SEXP x, SEXP label)
{
    const char *want = NULL;
    if (label != R_NilValue) {
        if (TYPEOF(label) != STRSXP || XLENGTH(label) != 1 || STRING_ELT(label, 0) == NA_STRING)
            Rf_error("kavelin: `label` must be NULL or a single string");
        want = CHAR(STRING_ELT(label, 0));
    }
    size_t n = 0;
    SEXP guard;
    const uint8_t *in = text_arg(x, "x", '\n', &n, &guard);
    PROTECT(guard);
    kav_int_pem_block block;
    kav_int_fmt_fault f;
    kav_status st = kav_int_pem_find(in, n, 0, want, &block, &f);
    if (st != KAV_OK) {
        text_release(guard);
        UNPROTECT(1);
        return fmt_result(st, R_NilValue, &f);
    }
    static const char *const names[] = {"label", "headers", "der"};
    SEXP value = PROTECT(Rf_allocVector(VECSXP, 3));
    kavelin_set_names(value, names, 3);
    size_t need = kav_int_b64_decoded_len(block.body, block.body_len, KAV_B64_WHITESPACE);
    SEXP der = Rf_allocVector(RAWSXP, (R_xlen_t)need);
    SET_VECTOR_ELT(value, 2, der);
    SET_VECTOR_ELT(value, 0,
                   Rf_ScalarString(
                       Rf_mkCharLenCE((const char *)block.label, (int)block.label_len, CE_NATIVE)));
    SET_VECTOR_ELT(value, 1,
                   Rf_ScalarString(Rf_mkCharLenCE((const char *)block.headers,
                                                  (int)block.headers_len, CE_NATIVE)));
    size_t len = 0;
    st = kav_int_pem_decode(&block, RAW(der), need, &len, &f);
    text_release(guard);
    SEXP res = fmt_result(st, value, &f);
    UNPROTECT(2);
    return res;
}

/* The key-reading routines: one shape for the three readers. */
typedef kav_status (*key_reader)(const uint8_t *text, size_t len, int private_key, kav_pkey **out,
                                 kav_int_fmt_fault *fault);

static SEXP read_key_with(SEXP x, SEXP private_key, key_reader reader)
{
    int want_private = kavelin_arg_flag(private_key, "private_key");
    size_t n = 0;
    SEXP guard;
    const uint8_t *in = text_arg(x, "x", '\n', &n, &guard);
    PROTECT(guard);
    SEXP xptr = PROTECT(kavelin_pkey_new_xptr());
    kav_pkey *key = NULL;
    kav_int_fmt_fault f;
    kav_status st = reader(in, n, want_private, &key, &f);
    text_release(guard);
    if (st == KAV_OK) R_SetExternalPtrAddr(xptr, key);
    SEXP res = fmt_result(st, xptr, &f);
    UNPROTECT(2);
    return res;
}

/* kavelin_ssh_line_read(x, private_key): 2 arguments. The first key of OpenSSH public key text
 * (raw or character; a .pub file or authorized_keys). value: a public key. Statuses and fault
 * reasons as kav_int_ssh_line_parse (10-22, and 1-5 never: Base64 refused is reason 13). With
 * private_key TRUE a key line is refused (reason 14) once its type is known. */
SEXP kavelin_ssh_line_read(SEXP x, SEXP private_key)
{
    return read_key_with(x, private_key, kav_int_ssh_line_parse);
}

/* kavelin_openssh_read(x, private_key): 2 arguments. The key of an "OPENSSH PRIVATE KEY" block
 * in x (raw or character): the private key (private_key TRUE; unencrypted files only) or the
 * public key it carries. Statuses and fault reasons as kav_int_openssh_parse. */
SEXP kavelin_openssh_read(SEXP x, SEXP private_key)
{
    return read_key_with(x, private_key, kav_int_openssh_parse);
}

/* kavelin_ssh_blob(key): 1 argument. value: the SSH public key blob of the key (raw), as
 * fingerprints hash it. An X25519 key: status 2. */
SEXP kavelin_ssh_blob(SEXP key)
{
    kav_pkey *k = kavelin_pkey_get(key);
    if (k == NULL) Rf_error("kavelin: `key` must be a kavelin key");
    uint8_t blob[KAV_SSH_BLOB_MAX];
    size_t len = 0;
    kav_status st = kav_int_ssh_blob_write(k, blob, sizeof blob, &len);
    if (st != KAV_OK) return fmt_result(st, R_NilValue, NULL);
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)len));
    memcpy(RAW(out), blob, len);
    SEXP res = fmt_result(KAV_OK, out, NULL);
    UNPROTECT(1);
    return res;
}

/* kavelin_ssh_line_write(key, comment): 2 arguments. value: the public key line
 * "type base64[ comment]" (no line feed) as a string. comment NULL or a string without CR, LF;
 * an X25519 key: status 2. */
SEXP kavelin_ssh_line_write(SEXP key, SEXP comment)
{
    kav_pkey *k = kavelin_pkey_get(key);
    if (k == NULL) Rf_error("kavelin: `key` must be a kavelin key");
    const char *c = NULL;
    size_t c_len = 0;
    if (comment != R_NilValue) {
        if (TYPEOF(comment) != STRSXP || XLENGTH(comment) != 1 ||
            STRING_ELT(comment, 0) == NA_STRING)
            Rf_error("kavelin: `comment` must be NULL or a single string");
        c = CHAR(STRING_ELT(comment, 0));
        c_len = strlen(c);
    }
    size_t cap = 64 + kav_int_b64_encoded_len(KAV_SSH_BLOB_MAX, KAV_B64_PAD) + c_len;
    uint8_t *buf = (uint8_t *)R_alloc(cap, 1);
    size_t len = 0;
    kav_status st = kav_int_ssh_line_write(k, (const uint8_t *)c, c_len, buf, cap, &len);
    if (st != KAV_OK) return fmt_result(st, R_NilValue, NULL);
    SEXP s = PROTECT(Rf_ScalarString(Rf_mkCharLenCE((const char *)buf, (int)len, CE_UTF8)));
    SEXP res = fmt_result(KAV_OK, s, NULL);
    UNPROTECT(1);
    return res;
}

/* fmt_result for the routines of other files (keyfile_routines.cpp). */
SEXP kavelin_fmt_result(kav_status st, SEXP value, const kav_int_fmt_fault *f)
{
    return fmt_result(st, value, f);
}
