/*
 * digest_routines.cpp - digests, HMAC tags and PBKDF2 keys for R: one-shot routines that feed a
 * raw vector in chunks, streams that keep a context in an external pointer across calls, and one
 * pass over a whole vector of strings or raw vectors on one reused context.
 *
 * Plain C style: no destructor may be pending when R jumps out of a routine.
 */
#include <stdlib.h>
#include <string.h>

#include "routines.h"

/* Stream tag: (kind, algorithm). */
#define STREAM_HASH 0
#define STREAM_HMAC 1

/* ---- Finalizers ---------------------------------------------------------------------------- */

void kavelin_hash_finalizer(SEXP xptr)
{
    kav_hash *ctx = (kav_hash *)R_ExternalPtrAddr(xptr);
    if (ctx == NULL) return;
    kav_hash_free(ctx);
    R_ClearExternalPtr(xptr);
}

void kavelin_hmac_finalizer(SEXP xptr)
{
    kav_hmac *ctx = (kav_hmac *)R_ExternalPtrAddr(xptr);
    if (ctx == NULL) return;
    kav_hmac_free(ctx);
    R_ClearExternalPtr(xptr);
}

/* Frees whatever context a stream or guard of the given kind still holds and clears it. */
static void release_context(SEXP xptr, int kind)
{
    void *ctx = kavelin_guard_take(xptr);
    if (kind == STREAM_HMAC)
        kav_hmac_free((kav_hmac *)ctx);
    else
        kav_hash_free((kav_hash *)ctx);
}

static kav_status context_update(void *ctx, int kind, const uint8_t *data, size_t len)
{
    if (kind == STREAM_HMAC) return kav_hmac_update((kav_hmac *)ctx, data, len);
    return kav_hash_update((kav_hash *)ctx, data, len);
}

static kav_status context_finish(void *ctx, int kind, uint8_t *out, size_t size, size_t *len)
{
    if (kind == STREAM_HMAC) return kav_hmac_finish((kav_hmac *)ctx, out, size, len);
    return kav_hash_finish((kav_hash *)ctx, out, size, len);
}

static kav_status context_reset(void *ctx, int kind)
{
    if (kind == STREAM_HMAC) return kav_hmac_reset((kav_hmac *)ctx);
    return kav_hash_reset((kav_hash *)ctx);
}

/* A new hash (key NULL) or HMAC (key a raw vector) context of alg in *ctx. */
static kav_status context_new(int kind, kav_alg alg, SEXP key, void **ctx)
{
    if (kind == STREAM_HASH) return kav_hash_new(alg, (kav_hash **)ctx);
    size_t key_len = (size_t)XLENGTH(key);
    return kav_hmac_new(alg, key_len != 0 ? RAW(key) : NULL, key_len, (kav_hmac **)ctx);
}

/* A guard holding a new context, or empty with the failure in *st. Returned unprotected, with no
 * allocation after the guard's own: the caller protects it at once. */
static SEXP guarded_context(int kind, kav_alg alg, SEXP key, kav_status *st)
{
    SEXP guard = PROTECT(
        kavelin_guard_new(kind == STREAM_HMAC ? kavelin_hmac_finalizer : kavelin_hash_finalizer));
    void *ctx = NULL;
    *st = context_new(kind, alg, key, &ctx);
    if (*st == KAV_OK) R_SetExternalPtrAddr(guard, ctx);
    UNPROTECT(1);
    return guard;
}

/* ---- One-shot digest and HMAC -------------------------------------------------------------- */

/* The common tail of kavelin_hash and kavelin_hmac once the context sits in the guard (which
 * the caller protects as its one protected object): chunked updates, finish, release.
 *
 * The context is read from the guard before every C call and never kept in a local across a
 * call into R: a handler of an interrupt may resume the routine after running
 * kavelin_unload_finalizers, which frees the context and clears the guard. The C API then sees
 * a null context and answers KAV_ERR_INVALID_ARGUMENT instead of working on freed memory. */
static SEXP oneshot_finish(SEXP guard, int kind, const uint8_t *data, size_t n, size_t size)
{
    kav_status st = KAV_OK;
    size_t off = 0;
    while (off < n) {
        size_t piece = n - off < KAVELIN_CHUNK_BYTES ? n - off : KAVELIN_CHUNK_BYTES;
        st = context_update(R_ExternalPtrAddr(guard), kind, data + off, piece);
        off += piece;
        /* May jump out (interrupt, injected error): the guard still owns the context then. */
        kavelin_chunk_checkpoint();
        if (st != KAV_OK) break;
    }
    if (st != KAV_OK) {
        release_context(guard, kind);
        UNPROTECT(1);
        return kavelin_result(st, R_NilValue);
    }

    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)size));
    size_t len = 0;
    st = context_finish(R_ExternalPtrAddr(guard), kind, RAW(out), size, &len);
    release_context(guard, kind);
    if (st == KAV_OK && len != size) st = KAV_ERR_INTERNAL;
    SEXP res = kavelin_result(st, out);
    UNPROTECT(2);
    return res;
}

SEXP kavelin_hash(SEXP data, SEXP algorithm)
{
    kav_alg alg = kavelin_arg_alg(algorithm, "algorithm");
    const uint8_t *bytes = RAW(data);
    size_t n = (size_t)XLENGTH(data);
    size_t size = kav_alg_size(alg);

    kav_status st = KAV_OK;
    SEXP guard = PROTECT(guarded_context(STREAM_HASH, alg, R_NilValue, &st));
    if (st != KAV_OK) {
        UNPROTECT(1);
        return kavelin_result(st, R_NilValue);
    }
    return oneshot_finish(guard, STREAM_HASH, bytes, n, size);
}

SEXP kavelin_hmac(SEXP data, SEXP key, SEXP algorithm)
{
    kav_alg alg = kavelin_arg_alg(algorithm, "algorithm");
    const uint8_t *bytes = RAW(data);
    size_t n = (size_t)XLENGTH(data);
    size_t size = kav_alg_size(alg);

    kav_status st = KAV_OK;
    SEXP guard = PROTECT(guarded_context(STREAM_HMAC, alg, key, &st));
    if (st != KAV_OK) {
        UNPROTECT(1);
        return kavelin_result(st, R_NilValue);
    }
    return oneshot_finish(guard, STREAM_HMAC, bytes, n, size);
}

/* ---- PBKDF2 -------------------------------------------------------------------------------- */

/* The derivation runs in steps with a checkpoint between two of them, so that an interrupt or a
 * time limit stops it (a maximal iteration count would otherwise hold R for over half an hour).
 * A step is this many HMACs: some tens of milliseconds at the speed of this machine's digests,
 * fewer for the SHA-512 family, whose 128-byte blocks cost about three times as much. */
static uint32_t pbkdf2_step_hmacs(kav_alg alg)
{
    return kav_alg_size(alg) > 32 ? 16384 : 65536;
}

/* The guard's finalizer: frees a derivation that never finished, and wipes the output vector
 * (the guard's protected value) that holds its first blocks. */
static void kavelin_pbkdf2_finalizer(SEXP xptr)
{
    kav_int_pbkdf2 *state = (kav_int_pbkdf2 *)R_ExternalPtrAddr(xptr);
    if (state == NULL) return;
    kav_int_pbkdf2_free(state);
    R_ClearExternalPtr(xptr);
    SEXP out = R_ExternalPtrProtected(xptr);
    if (TYPEOF(out) == RAWSXP) kav_secure_zero(RAW(out), (size_t)XLENGTH(out));
}

typedef struct {
    SEXP guard; /* owns the state; protected by the caller */
    uint8_t *out;
    size_t out_len;
    uint32_t step;
    kav_status status;
    int finished; /* 0 while the loop runs, and after a jump out of it */
} pbkdf2_job;

/* The state is read from the guard before every step: a handler that resumed the routine after
 * an interrupt may have drained the finalizers meanwhile, and a null state is refused. */
static SEXP pbkdf2_run(void *data)
{
    pbkdf2_job *job = (pbkdf2_job *)data;
    int done = 0;
    for (;;) {
        job->status = kav_int_pbkdf2_step((kav_int_pbkdf2 *)R_ExternalPtrAddr(job->guard), job->out,
                                          job->out_len, job->step, &done);
        if (job->status != KAV_OK || done) break;
        kavelin_chunk_checkpoint(); /* may jump out: pbkdf2_clean runs then */
    }
    job->finished = 1;
    return R_NilValue;
}

/* Runs on the way out, returned or jumped: the state is freed at once, and unless the key is
 * complete, the blocks already derived are wiped instead of being left to the collector. */
static void pbkdf2_clean(void *data)
{
    pbkdf2_job *job = (pbkdf2_job *)data;
    kav_int_pbkdf2_free((kav_int_pbkdf2 *)kavelin_guard_take(job->guard));
    if (!job->finished || job->status != KAV_OK) kav_secure_zero(job->out, job->out_len);
}

kav_status kavelin_pbkdf2_run(kav_alg alg, const uint8_t *password, size_t password_len,
                              const uint8_t *salt, size_t salt_len, uint32_t iterations,
                              uint8_t *out, size_t out_len, SEXP out_vec)
{
    SEXP guard = PROTECT(kavelin_guard_new(kavelin_pbkdf2_finalizer));
    R_SetExternalPtrProtected(guard, out_vec);
    kav_int_pbkdf2 *state = NULL;
    kav_status st = kav_int_pbkdf2_new(alg, password, password_len, salt, salt_len, iterations,
                                       out_len, &state);
    if (st == KAV_OK) {
        R_SetExternalPtrAddr(guard, state);
        pbkdf2_job job = {guard, out, out_len, pbkdf2_step_hmacs(alg), KAV_OK, 0};
        R_ExecWithCleanup(pbkdf2_run, &job, pbkdf2_clean, &job);
        st = job.status;
    }
    UNPROTECT(1);
    return st;
}

SEXP kavelin_pbkdf2(SEXP password, SEXP salt, SEXP iterations, SEXP size, SEXP algorithm)
{
    /* Read in this order, so that with several bad arguments the message names the first. */
    double out_len = kavelin_arg_whole(size, "size", 1.0, KAVELIN_MAX_BYTES);
    double iter = kavelin_arg_whole(iterations, "iterations", 1.0, 4294967295.0);
    kav_alg alg = kavelin_arg_alg(algorithm, "algorithm");

    size_t pw_len = (size_t)XLENGTH(password);
    size_t salt_len = (size_t)XLENGTH(salt);
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)out_len));
    const uint8_t *pw = pw_len != 0 ? RAW(password) : NULL;
    const uint8_t *salt_bytes = salt_len != 0 ? RAW(salt) : NULL;
    kav_status st = kavelin_pbkdf2_run(alg, pw, pw_len, salt_bytes, salt_len, (uint32_t)iter,
                                       RAW(out), (size_t)out_len, out);
    SEXP res = kavelin_result(st, out);
    UNPROTECT(1);
    return res;
}

/* ---- Streams ------------------------------------------------------------------------------- */

static SEXP kavelin_make_stream(int kind, int alg)
{
    SEXP tag = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(tag)[0] = kind;
    INTEGER(tag)[1] = alg;
    SEXP xptr = PROTECT(R_MakeExternalPtr(NULL, tag, R_NilValue));
    kavelin_register_finalizer(xptr, kind == STREAM_HMAC ? kavelin_hmac_finalizer
                                                         : kavelin_hash_finalizer);
    UNPROTECT(2);
    return xptr;
}

/* The stream's (kind, algorithm), or an R error for anything that is not a stream. */
static void kavelin_stream_tag(SEXP x, int tag[2])
{
    SEXP t = TYPEOF(x) == EXTPTRSXP ? R_ExternalPtrTag(x) : R_NilValue;
    if (TYPEOF(t) != INTSXP || XLENGTH(t) != 2) Rf_error("internal error: not a kavelin stream");
    tag[0] = INTEGER(t)[0];
    tag[1] = INTEGER(t)[1];
}

/* A new stream of the kind, with its context, or the status of the failed creation. */
static SEXP stream_new(int kind, kav_alg alg, SEXP key)
{
    SEXP stream = PROTECT(kavelin_make_stream(kind, (int)alg));
    void *ctx = NULL;
    kav_status st = context_new(kind, alg, key, &ctx);
    /* On failure the empty stream is left to the collector; its finalizer finds nothing. */
    if (st == KAV_OK) R_SetExternalPtrAddr(stream, ctx);
    SEXP res = kavelin_result(st, stream);
    UNPROTECT(1);
    return res;
}

SEXP kavelin_hash_stream_new(SEXP algorithm)
{
    return stream_new(STREAM_HASH, kavelin_arg_alg(algorithm, "algorithm"), R_NilValue);
}

SEXP kavelin_hmac_stream_new(SEXP key, SEXP algorithm)
{
    return stream_new(STREAM_HMAC, kavelin_arg_alg(algorithm, "algorithm"), key);
}

SEXP kavelin_stream_update(SEXP stream, SEXP data)
{
    int tag[2];
    kavelin_stream_tag(stream, tag);
    const uint8_t *bytes = RAW(data);
    size_t n = (size_t)XLENGTH(data);
    void *ctx = R_ExternalPtrAddr(stream);
    if (ctx == NULL) return Rf_ScalarInteger(KAV_ERR_INVALID_ARGUMENT);

    /* The whole argument in one update: R code that feeds a stream chooses the piece size. */
    kav_status st = context_update(ctx, tag[0], n != 0 ? bytes : NULL, n);
    if (st == KAV_OK) {
        kavelin_chunk_checkpoint();
        return Rf_ScalarInteger(KAV_OK);
    }
    /* A failed update leaves the context unusable: the stream is spent. */
    release_context(stream, tag[0]);
    return Rf_ScalarInteger(st);
}

SEXP kavelin_stream_finish(SEXP stream)
{
    int tag[2];
    kavelin_stream_tag(stream, tag);
    size_t size = kav_int_hash_size((kav_alg)tag[1]);
    void *ctx = R_ExternalPtrAddr(stream);
    if (ctx == NULL) return kavelin_result(KAV_ERR_INVALID_ARGUMENT, R_NilValue);

    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)size));
    size_t len = 0;
    /* Read again after the allocation, which is a call into R: only the address the stream holds
     * now is known to be live. */
    kav_status st = context_finish(R_ExternalPtrAddr(stream), tag[0], RAW(out), size, &len);
    release_context(stream, tag[0]);
    if (st == KAV_OK && len != size) st = KAV_ERR_INTERNAL;
    SEXP res = kavelin_result(st, out);
    UNPROTECT(1);
    return res;
}

/* ---- Added beside the library's routines: MD5 and whole vectors ------------------------------ */

/* The digest of a name for the routines below: the registry's names, and "md5", which the registry
 * does not list (so the library's own routines go on refusing it, as they always did). */
static kav_alg ext_alg(SEXP x, const char *name)
{
    kav_alg alg = kavelin_arg_alg(x, name);
    if (alg == KAV_ALG_NONE && strcmp(CHAR(STRING_ELT(x, 0)), "md5") == 0) return KAV_ALG_MD5;
    return alg;
}

static void check_key(SEXP key)
{
    if (key != R_NilValue && TYPEOF(key) != RAWSXP)
        Rf_error("kavelin: `key` must be NULL or a raw vector");
}

/* kavelin_hash_stream_open(algorithm, key), 2 arguments: a new stream, as kavelin_hash_stream_new
 * (key NULL) or kavelin_hmac_stream_new (key a raw vector) make, for any of their digests and
 * also for "md5" without a key. list(status, stream); MD5 with a key, like every name the
 * registry lacks, is KAV_ERR_UNSUPPORTED. */
SEXP kavelin_hash_stream_open(SEXP algorithm, SEXP key)
{
    kav_alg alg = ext_alg(algorithm, "algorithm");
    check_key(key);
    return stream_new(key == R_NilValue ? STREAM_HASH : STREAM_HMAC, alg, key);
}

/* Work between two checkpoints of the vector pass: bytes fed plus this much for each element, so
 * that a vector of short strings is checked every few thousand elements and a long string
 * every KAVELIN_CHUNK_BYTES. */
#define VECTOR_ELEMENT_WORK ((size_t)256)

typedef struct {
    SEXP guard; /* owns the context; protected by the caller */
    int kind;
    size_t work;
} vector_pass;

/* Feeds n bytes in pieces of at most KAVELIN_CHUNK_BYTES, with a checkpoint whenever the work
 * since the last one reaches KAVELIN_CHUNK_BYTES. The context is read from the guard before each
 * call: a handler that resumed after an interrupt may have freed it, which the C API then refuses
 * as a null context. */
static kav_status vector_feed(vector_pass *pass, const uint8_t *p, size_t n)
{
    while (n > 0) {
        size_t piece = n < KAVELIN_CHUNK_BYTES ? n : KAVELIN_CHUNK_BYTES;
        kav_status st = context_update(R_ExternalPtrAddr(pass->guard), pass->kind, p, piece);
        if (st != KAV_OK) return st;
        p += piece;
        n -= piece;
        pass->work += piece;
        if (pass->work >= KAVELIN_CHUNK_BYTES) {
            pass->work = 0;
            kavelin_chunk_checkpoint();
        }
    }
    return KAV_OK;
}

/* A latin1 string is fed as its UTF-8 form, converted here through a small buffer: each byte
 * from 0x80 on is the two-byte sequence of the code point of the same number. */
static kav_status vector_feed_latin1(vector_pass *pass, const uint8_t *p, size_t n)
{
    uint8_t buf[4096];
    size_t used = 0;
    for (size_t i = 0; i < n; i++) {
        if (used > sizeof buf - 2) {
            kav_status st = vector_feed(pass, buf, used);
            if (st != KAV_OK) return st;
            used = 0;
        }
        if (p[i] < 0x80) {
            buf[used++] = p[i];
        } else {
            buf[used++] = (uint8_t)(0xC0 | (p[i] >> 6));
            buf[used++] = (uint8_t)(0x80 | (p[i] & 0x3F));
        }
    }
    return vector_feed(pass, buf, used);
}

/* kavelin_hash_vector(x, algorithm, key), 3 arguments: the digest (key NULL) or the HMAC tag (key
 * a raw vector) of every element of x in one pass over one context, reset between elements.
 *   x a character vector: the lower-case hex of each element, NA for NA. A string is hashed as
 *     its UTF-8 bytes where R knows its encoding: the stored bytes of a UTF-8 (or ASCII) string,
 *     latin1 converted to UTF-8; and as its stored bytes where R does not (native strings and
 *     "bytes"). A native string is never translated: in a C locale that would give escapes such
 *     as "<c3><ab>" in place of the bytes.
 *   x a list of raw vectors: a list of raw digests.
 * The names of x are kept. algorithm as kavelin_hash_stream_open ("md5" only without a key).
 * list(status, value); a context that fails or is freed half-way gives its status and no value. */
SEXP kavelin_hash_vector(SEXP x, SEXP algorithm, SEXP key)
{
    kav_alg alg = ext_alg(algorithm, "algorithm");
    check_key(key);
    const int strings = TYPEOF(x) == STRSXP;
    if (!strings && TYPEOF(x) != VECSXP)
        Rf_error("kavelin: `x` must be a character vector or a list of raw vectors");
    const R_xlen_t n = XLENGTH(x);
    if (!strings) {
        for (R_xlen_t i = 0; i < n; i++)
            if (TYPEOF(VECTOR_ELT(x, i)) != RAWSXP)
                Rf_error("kavelin: `x` must be a character vector or a list of raw vectors");
    }
    const int kind = key == R_NilValue ? STREAM_HASH : STREAM_HMAC;
    const size_t size = kav_int_hash_size(alg);

    SEXP out = PROTECT(Rf_allocVector(strings ? STRSXP : VECSXP, n));
    SEXP names = Rf_getAttrib(x, R_NamesSymbol);
    if (names != R_NilValue) Rf_setAttrib(out, R_NamesSymbol, names);
    kav_status st = KAV_OK;
    SEXP guard = PROTECT(guarded_context(kind, alg, key, &st));
    if (st != KAV_OK) {
        UNPROTECT(2);
        return kavelin_result(st, R_NilValue);
    }

    static const char digits[] = "0123456789abcdef";
    vector_pass pass = {guard, kind, 0};
    uint8_t md[64];
    char hex[129];
    int fresh = 1; /* the context has taken no input since it was made or reset */
    for (R_xlen_t i = 0; i < n && st == KAV_OK; i++) {
        SEXP s = strings ? STRING_ELT(x, i) : R_NilValue;
        if (strings && s == NA_STRING) {
            SET_STRING_ELT(out, i, NA_STRING);
            continue;
        }
        if (!fresh) {
            st = context_reset(R_ExternalPtrAddr(guard), kind);
            if (st != KAV_OK) break;
        }
        fresh = 0;
        pass.work += VECTOR_ELEMENT_WORK;
        if (!strings) {
            SEXP r = VECTOR_ELT(x, i);
            st = vector_feed(&pass, RAW(r), (size_t)XLENGTH(r));
        } else if (Rf_getCharCE(s) == CE_LATIN1) {
            st = vector_feed_latin1(&pass, (const uint8_t *)CHAR(s), (size_t)LENGTH(s));
        } else {
            st = vector_feed(&pass, (const uint8_t *)CHAR(s), (size_t)LENGTH(s));
        }
        size_t len = 0;
        if (st == KAV_OK) st = context_finish(R_ExternalPtrAddr(guard), kind, md, size, &len);
        if (st == KAV_OK && len != size) st = KAV_ERR_INTERNAL;
        if (st != KAV_OK) break;
        if (strings) {
            for (size_t k = 0; k < size; k++) {
                hex[2 * k] = digits[md[k] >> 4];
                hex[2 * k + 1] = digits[md[k] & 0x0F];
            }
            SET_STRING_ELT(out, i, Rf_mkCharLenCE(hex, (int)(2 * size), CE_NATIVE));
        } else {
            SEXP r = Rf_allocVector(RAWSXP, (R_xlen_t)size);
            memcpy(RAW(r), md, size);
            SET_VECTOR_ELT(out, i, r);
        }
        /* Here as well as after each piece fed: empty elements feed nothing but still count. */
        if (pass.work >= KAVELIN_CHUNK_BYTES) {
            pass.work = 0;
            kavelin_chunk_checkpoint();
        }
    }
    release_context(guard, kind);
    SEXP res = kavelin_result(st, out);
    UNPROTECT(2);
    return res;
}
