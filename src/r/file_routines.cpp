/*
 * file_routines.cpp - files read and written for R in native code.
 *
 * Reads never hang: a FIFO with no writer, a writer that keeps a FIFO open without writing, a
 * terminal or a slow device is waited on in slices (core/files.h), and R's interrupt check runs
 * after each slice, so Ctrl-C and setTimeLimit() stop the read inside the caller's call. The
 * descriptor and the work buffer belong to a handle guard, and R_ExecWithCleanup closes the file
 * and wipes the buffer at once when R leaves by a jump, not when the collector gets to it.
 *
 * Every routine answers list(status, value, reason, what): reason is the system's text for the
 * failure (strerror), what says which kind it was for the R code that words the message:
 * "directory", "socket", "missing" (no such file: the path may be no path at all), "limit"
 * (more bytes than allowed), "changed" (the folder was changed under a write), or "" (reason
 * alone says it).
 *
 * Plain C style: no destructor may be pending when R jumps out of a routine.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "../core/files.h"
#include "file_routines.h"

/* ---- Results ------------------------------------------------------------------------------- */

static SEXP file_result(int status, SEXP value, int err, const char *what)
{
    static const char *const names[] = {"status", "value", "reason", "what"};
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(status));
    SET_VECTOR_ELT(out, 1, status == KAV_OK ? value : R_NilValue);
    SET_VECTOR_ELT(out, 2, err != 0 ? Rf_mkString(strerror(err)) : R_NilValue);
    SET_VECTOR_ELT(out, 3, Rf_mkString(what));
    kavelin_set_names(out, names, 4);
    UNPROTECT(1);
    return out;
}

static const char *open_failure(int err, kav::core::os_kind kind)
{
    if (err == EISDIR) return "directory";
    if (kind == kav::core::kKindSocket) return "socket";
    if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) return "missing";
    return "";
}

/* A single non-NA path, expanded ("~") and in the native encoding. R_ExpandFileName answers in
 * a static buffer: the caller uses the name before its next call into R. */
static const char *arg_path(SEXP path)
{
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
        Rf_error("kavelin: `path` must be a single file path");
    return R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
}

/* ---- The open file and its buffer ---------------------------------------------------------- */

/* What a read holds while it runs: the descriptor and a buffer of cap bytes, len of them read. */
typedef struct file_job {
    int fd;
    uint8_t *buf;
    size_t cap;
    size_t len;
} file_job;

static void job_close(file_job *job)
{
    if (job != NULL && job->fd >= 0) {
        kav::core::os_file_close(job->fd);
        job->fd = -1;
    }
}

/* Closes the file, wipes the buffer (it held the file's bytes, maybe a key) and frees both. */
static void job_free(file_job *job)
{
    if (job == NULL) return;
    job_close(job);
    if (job->buf != NULL) {
        kav_secure_zero(job->buf, job->cap);
        free(job->buf);
    }
    free(job);
}

static void job_finalizer(SEXP guard)
{
    job_free((file_job *)kavelin_guard_take(guard));
}

/* A guard (protected by the caller) that owns a new job with no file and no buffer yet. */
static file_job *job_new(SEXP guard)
{
    file_job *job = (file_job *)calloc(1, sizeof(file_job));
    if (job == NULL) return NULL;
    job->fd = -1;
    R_SetExternalPtrAddr(guard, job);
    return job;
}

/* The check between two waits, and after each piece: interrupts, time limits, the injected
 * chunk error. It may leave by a jump. */
static void check_interrupt(void *arg)
{
    (void)arg;
    kavelin_chunk_checkpoint();
}

/* ---- Key files: read whole, under a limit -------------------------------------------------- */

/* Bytes read per call; the buffer grows by doubling up to the limit. */
#define READ_PIECE ((size_t)65536)

typedef struct read_run {
    SEXP guard;
    size_t limit;
    int err;
    int over; /* more than limit bytes */
    int done;
} read_run;

/* Grows the buffer to hold at least want bytes (never beyond limit + 1): a new block, the bytes
 * copied, the old block wiped and freed, so no copy of the bytes is left in freed memory. */
static int job_reserve(file_job *job, size_t want, size_t most)
{
    if (want <= job->cap) return 1;
    size_t cap = job->cap != 0 ? job->cap : READ_PIECE;
    while (cap < want)
        cap *= 2;
    if (cap > most) cap = most;
    uint8_t *bigger = (uint8_t *)malloc(cap);
    if (bigger == NULL) return 0;
    if (job->len != 0) memcpy(bigger, job->buf, job->len);
    if (job->buf != NULL) {
        kav_secure_zero(job->buf, job->cap);
        free(job->buf);
    }
    job->buf = bigger;
    job->cap = cap;
    return 1;
}

static SEXP read_body(void *data)
{
    read_run *run = (read_run *)data;
    /* Reading stops one byte past the limit: that byte is enough to know the file is too big. */
    const size_t most = run->limit + 1;
    for (;;) {
        /* Read again after every call that may have run R code (the check). */
        file_job *job = (file_job *)R_ExternalPtrAddr(run->guard);
        if (job == NULL) {
            run->err = EBADF;
            break;
        }
        if (job->len >= most) {
            run->over = 1;
            break;
        }
        size_t want = job->len + READ_PIECE < most ? job->len + READ_PIECE : most;
        if (!job_reserve(job, want, most)) {
            run->err = ENOMEM;
            break;
        }
        int err = 0;
        long long got = kav::core::file_read_some(job->fd, job->buf + job->len, want - job->len,
                                                  check_interrupt, NULL, &err);
        job = (file_job *)R_ExternalPtrAddr(run->guard);
        if (job == NULL) {
            run->err = EBADF;
            break;
        }
        if (got < 0) {
            run->err = err;
            break;
        }
        if (got == 0) break;
        job->len += (size_t)got;
        kavelin_chunk_checkpoint();
    }
    run->done = 1;
    return R_NilValue;
}

/* On the way out, returned or jumped: the file is closed now. After a jump the buffer goes too. */
static void read_clean(void *data)
{
    read_run *run = (read_run *)data;
    file_job *job = (file_job *)R_ExternalPtrAddr(run->guard);
    job_close(job);
    if (!run->done) job_free((file_job *)kavelin_guard_take(run->guard));
}

/* A guard (protected by the caller) that owns a job for kavelin_file_load; NULL address when
 * the job could not be allocated. */
SEXP kavelin_file_guard_new(void)
{
    SEXP guard = PROTECT(kavelin_guard_new(job_finalizer));
    job_new(guard);
    UNPROTECT(1);
    return guard;
}

void kavelin_file_guard_free(SEXP guard)
{
    job_free((file_job *)kavelin_guard_take(guard));
}

int kavelin_file_load(SEXP guard, SEXP path, size_t limit, uint8_t **data, size_t *len, int *err,
                      const char **what)
{
    *data = NULL;
    *len = 0;
    *err = 0;
    *what = "";
    /* The name after the last allocation before the open: it lives in R's static buffer. */
    const char *name = arg_path(path);
    file_job *job = (file_job *)R_ExternalPtrAddr(guard);
    if (job == NULL) return KAV_ERR_MEMORY;
    kav::core::os_kind kind;
    uint64_t size = 0;
    job->fd = kav::core::file_open_read(name, &kind, &size, err);
    if (job->fd < 0) {
        *what = open_failure(*err, kind);
        return KAV_ERR_INVALID_ARGUMENT;
    }
    if (size > (uint64_t)limit) {
        job_close(job);
        *err = 0;
        *what = "limit";
        return KAV_ERR_INVALID_ARGUMENT;
    }
    read_run run = {guard, limit, 0, 0, 0};
    R_ExecWithCleanup(read_body, &run, read_clean, &run);
    job = (file_job *)R_ExternalPtrAddr(guard);
    if (run.err != 0 || run.over || job == NULL) {
        *err = run.over ? 0 : run.err;
        *what = run.over ? "limit" : "";
        return KAV_ERR_INVALID_ARGUMENT;
    }
    *data = job->buf;
    *len = job->len;
    return KAV_OK;
}

SEXP kavelin_file_failure(int status, int err, const char *what)
{
    return file_result(status, R_NilValue, err, what);
}

/* kavelin_file_read(path, limit), 2 arguments, in the table of added routines.
 * The whole content of a file, list(status, value = raw, reason, what), refused beyond limit
 * bytes: a regular file by its size before anything is read, anything else (a FIFO, a device, a
 * file under /proc) when a byte beyond the limit arrives. */
SEXP kavelin_file_read(SEXP path, SEXP limit)
{
    arg_path(path); /* the argument checks, before anything is held */
    const double most = kavelin_arg_whole(limit, "limit", 0.0, 1073741824.0);

    SEXP guard = PROTECT(kavelin_file_guard_new());
    uint8_t *data = NULL;
    size_t len = 0;
    int err = 0;
    const char *what = "";
    int st = kavelin_file_load(guard, path, (size_t)most, &data, &len, &err, &what);
    if (st != KAV_OK) {
        kavelin_file_guard_free(guard);
        UNPROTECT(1);
        return file_result(st, R_NilValue, err, what);
    }
    /* The copy for R wipes the whole buffer, also when R cannot allocate it and jumps out; the
     * guard still owns the (then wiped) buffer until the copy is made. */
    file_job *job = (file_job *)R_ExternalPtrAddr(guard);
    SEXP bytes = PROTECT(kavelin_wiped_copy(job->buf, job->cap, job->len, 0));
    kavelin_file_guard_free(guard);
    SEXP res = file_result(KAV_OK, bytes, 0, "");
    UNPROTECT(2);
    return res;
}

/* ---- Files hashed by path ------------------------------------------------------------------ */

/* Bytes fed between two calls of the progress function, and per read. */
#define PROGRESS_BYTES ((uint64_t)16 * 1048576)

typedef struct hash_run {
    SEXP guard;
    SEXP stream;
    SEXP progress;
    int kind; /* 0: digest, 1: HMAC, as the stream's tag says */
    kav_status status;
    int err;
    int done;
} hash_run;

static void call_progress(SEXP progress, uint64_t total)
{
    SEXP call = PROTECT(Rf_lang2(progress, R_NilValue));
    SETCADR(call, Rf_ScalarReal((double)total));
    Rf_eval(call, R_GlobalEnv);
    UNPROTECT(1);
}

static SEXP hash_body(void *data)
{
    hash_run *run = (hash_run *)data;
    uint64_t total = 0, shown = 0;
    for (;;) {
        file_job *job = (file_job *)R_ExternalPtrAddr(run->guard);
        if (job == NULL) {
            run->status = KAV_ERR_INVALID_ARGUMENT;
            break;
        }
        int err = 0;
        long long got =
            kav::core::file_read_some(job->fd, job->buf, job->cap, check_interrupt, NULL, &err);
        job = (file_job *)R_ExternalPtrAddr(run->guard);
        void *ctx = R_ExternalPtrAddr(run->stream);
        if (job == NULL || ctx == NULL) {
            run->status = KAV_ERR_INVALID_ARGUMENT;
            break;
        }
        if (got < 0) {
            run->err = err; /* a device's I/O error, say */
            run->status = KAV_ERR_INVALID_ARGUMENT;
            break;
        }
        if (got == 0) break;
        run->status = run->kind == 1 ? kav_hmac_update((kav_hmac *)ctx, job->buf, (size_t)got)
                                     : kav_hash_update((kav_hash *)ctx, job->buf, (size_t)got);
        if (run->status != KAV_OK) break;
        total += (uint64_t)got;
        kavelin_chunk_checkpoint();
        if (run->progress != R_NilValue && total - shown >= PROGRESS_BYTES) {
            shown = total;
            call_progress(run->progress, total);
        }
    }
    if (run->status == KAV_OK) {
        /* The file is closed before the last progress call, which may take its time. */
        job_free((file_job *)kavelin_guard_take(run->guard));
        if (run->progress != R_NilValue) call_progress(run->progress, total);
    }
    run->done = 1;
    return R_NilValue;
}

static void hash_clean(void *data)
{
    hash_run *run = (hash_run *)data;
    job_free((file_job *)kavelin_guard_take(run->guard));
}

/* Spends a stream: its context is freed and it cannot be finished into a digest any more. */
static void stream_spend(SEXP stream, int kind)
{
    void *ctx = kavelin_guard_take(stream);
    if (kind == 1)
        kav_hmac_free((kav_hmac *)ctx);
    else
        kav_hash_free((kav_hash *)ctx);
}

/* kavelin_file_hash(stream, path, progress), 3 arguments, in the table of added routines.
 * Feeds a digest stream (kavelin_hash_stream_new, kavelin_hmac_stream_new) the whole of a file,
 * read once to the end the system reports, whatever size it claimed: files under /proc, FIFOs,
 * devices and files that grow are hashed as read. progress is NULL or an R function, called with
 * the byte count (a double) after every 16 MiB and once at the end. Answers
 * list(status, NULL, reason, what); on failure the stream is spent. */
SEXP kavelin_file_hash(SEXP stream, SEXP path, SEXP progress)
{
    SEXP tag = TYPEOF(stream) == EXTPTRSXP ? R_ExternalPtrTag(stream) : R_NilValue;
    if (TYPEOF(tag) != INTSXP || XLENGTH(tag) != 2)
        Rf_error("internal error: not a kavelin stream");
    const int kind = INTEGER(tag)[0];
    if (progress != R_NilValue && !Rf_isFunction(progress))
        Rf_error("kavelin: `progress` must be NULL or a function");
    arg_path(path);
    if (R_ExternalPtrAddr(stream) == NULL)
        return file_result(KAV_ERR_INVALID_ARGUMENT, R_NilValue, 0, "");

    SEXP guard = PROTECT(kavelin_guard_new(job_finalizer));
    const char *name = arg_path(path); /* after the allocation: R's static buffer */
    file_job *job = job_new(guard);
    if (job != NULL) {
        job->buf = (uint8_t *)malloc(KAVELIN_CHUNK_BYTES);
        job->cap = job->buf != NULL ? KAVELIN_CHUNK_BYTES : 0;
    }
    if (job == NULL || job->buf == NULL) {
        job_free((file_job *)kavelin_guard_take(guard));
        stream_spend(stream, kind);
        UNPROTECT(1);
        return file_result(KAV_ERR_MEMORY, R_NilValue, 0, "");
    }
    kav::core::os_kind fkind;
    uint64_t size = 0;
    int err = 0;
    job->fd = kav::core::file_open_read(name, &fkind, &size, &err);
    if (job->fd < 0) {
        job_free((file_job *)kavelin_guard_take(guard));
        stream_spend(stream, kind);
        UNPROTECT(1);
        return file_result(KAV_ERR_INVALID_ARGUMENT, R_NilValue, err, open_failure(err, fkind));
    }

    hash_run run = {guard, stream, progress, kind, KAV_OK, 0, 0};
    R_ExecWithCleanup(hash_body, &run, hash_clean, &run);
    if (run.status != KAV_OK) stream_spend(stream, kind);
    UNPROTECT(1);
    return file_result(run.status, R_NilValue, run.err, "");
}

/* ---- Key files written whole --------------------------------------------------------------- */

/* kavelin_file_write(path, data, owner_only), 3 arguments, in the table of added routines.
 * Replaces the file at path by one holding data (core/files.h: made beside it, exclusively, mode
 * 0600 when owner_only, synced, renamed over it). list(status, NULL, reason, what). */
SEXP kavelin_file_write(SEXP path, SEXP data, SEXP owner_only)
{
    if (TYPEOF(data) != RAWSXP) Rf_error("kavelin: `data` must be a raw vector");
    const int owner = kavelin_arg_flag(owner_only, "owner_only");
    const char *name = arg_path(path);
    int err = 0;
    if (kav::core::file_replace(name, RAW(data), (size_t)XLENGTH(data), owner != 0, &err))
        return file_result(KAV_OK, R_NilValue, 0, "");
    const char *what = err == EISDIR ? "directory" : err == EBUSY ? "changed" : "";
    return file_result(KAV_ERR_INVALID_ARGUMENT, R_NilValue, what[0] != 0 ? 0 : err, what);
}
