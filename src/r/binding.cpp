/*
 * binding.cpp - argument readers, the result list, the finalizer registry, the handle guard and
 * the chunk checkpoint shared by every registered routine.
 *
 * Plain C style on purpose: R leaves through longjmp, and no destructor would run.
 */
#include <math.h>
#include <string.h>

#include "binding.h"

/* ---- Argument readers ---------------------------------------------------------------------- */

kav_alg kavelin_arg_alg(SEXP x, const char *name)
{
    if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1 || STRING_ELT(x, 0) == NA_STRING)
        Rf_error("kavelin: `%s` must be a single name", name);
    /* An unknown name is not an argument error: it becomes 0 and the C API refuses it. */
    return kav_alg_by_name(CHAR(STRING_ELT(x, 0)));
}

int kavelin_arg_flag(SEXP x, const char *name)
{
    if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
        Rf_error("kavelin: `%s` must be TRUE or FALSE", name);
    return LOGICAL(x)[0] ? 1 : 0;
}

double kavelin_arg_whole(SEXP x, const char *name, double lo, double hi)
{
    /* Only doubles: an integer vector is refused rather than silently converted, so that the
     * type of a size argument is the same wherever it comes from. */
    if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1)
        Rf_error("kavelin: `%s` must be a single number", name);
    double v = REAL(x)[0];
    /* Written so that NaN (NA included) fails every comparison and lands in the refusal. */
    if (!(R_FINITE(v) && v == floor(v) && v >= lo && v <= hi))
        Rf_error("kavelin: `%s` must be a whole number in [%.0f, %.0f]", name, lo, hi);
    return v;
}

/* ---- Results ------------------------------------------------------------------------------- */

void kavelin_set_names(SEXP x, const char *const *names, int n)
{
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; i++)
        SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
    Rf_setAttrib(x, R_NamesSymbol, nm);
    UNPROTECT(1);
}

SEXP kavelin_result(int status, SEXP value)
{
    static const char *const names[] = {"status", "value"};
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(status));
    SET_VECTOR_ELT(out, 1, status == KAV_OK ? value : R_NilValue);
    kavelin_set_names(out, names, 2);
    UNPROTECT(1);
    return out;
}

/* The copy runs under R_ExecWithCleanup, whose cleanup runs on return and on a jump alike. */
typedef struct {
    uint8_t *src;
    size_t size;
    size_t len;
    int wrap;
    SEXP copy; /* once allocated */
    int done;
} wiped_copy_job;

static SEXP wiped_copy_run(void *data)
{
    wiped_copy_job *job = (wiped_copy_job *)data;
    job->copy = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)job->len));
    if (job->len != 0) memcpy(RAW(job->copy), job->src, job->len);
    SEXP out = job->wrap ? kavelin_result(KAV_OK, job->copy) : job->copy;
    UNPROTECT(1);
    job->done = 1;
    return out;
}

static void wiped_copy_clean(void *data)
{
    wiped_copy_job *job = (wiped_copy_job *)data;
    kav_secure_zero(job->src, job->size);
    /* Left by a jump: the copy is garbage now, but still in place until the next collection. */
    if (!job->done && job->copy != NULL) kav_secure_zero(RAW(job->copy), job->len);
}

SEXP kavelin_wiped_copy(uint8_t *src, size_t size, size_t len, int wrap)
{
    wiped_copy_job job = {src, size, len, wrap, NULL, 0};
    return R_ExecWithCleanup(wiped_copy_run, &job, wiped_copy_clean, &job);
}

/* ---- Finalizer registry -------------------------------------------------------------------- */

/* A pairlist: the head cell (preserved), then one weak reference per registered pointer,
 * newest first. The list exists so that kavelin_unload_finalizers can run every finalizer that
 * still points into this shared object before it is unloaded. */
static SEXP registry_head = NULL;
/* Entries counted at the last pruning plus those added since. */
static int registry_count = 0;
/* Pruning runs when the count reaches this: 64 plus twice the survivors of the last pruning, so
 * the list stays proportional to the live objects and a pruning costs fewer than two cell
 * visits per registration on average. */
static int registry_threshold = 64;

static void registry_prune(void)
{
    registry_count = 0;
    SEXP prev = registry_head;
    SEXP cell = CDR(registry_head);
    while (cell != R_NilValue) {
        SEXP next = CDR(cell);
        /* The key is NULL once the pointer has been collected or its finalizer has run. */
        if (R_WeakRefKey(CAR(cell)) == R_NilValue) {
            SETCDR(prev, next);
        } else {
            registry_count++;
            prev = cell;
        }
        cell = next;
    }
    registry_threshold = 64 + 2 * registry_count;
}

void kavelin_register_finalizer(SEXP xptr, R_CFinalizer_t fin)
{
    SEXP ref = PROTECT(R_MakeWeakRefC(xptr, R_NilValue, fin, TRUE));
    if (registry_head == NULL) {
        SEXP head = PROTECT(Rf_cons(R_NilValue, R_NilValue));
        R_PreserveObject(head);
        registry_head = head;
        UNPROTECT(1);
    }
    if (registry_count >= registry_threshold) registry_prune();
    /* Rf_cons protects its arguments; the head is preserved, so its tail is reachable. */
    SETCDR(registry_head, Rf_cons(ref, CDR(registry_head)));
    registry_count++;
    UNPROTECT(1);
}

SEXP kavelin_unload_finalizers(void)
{
    if (registry_head == NULL) return R_NilValue;
    SEXP head = registry_head;
    /* Forget the registry first: a finalizer never registers anything, but a drained list must
     * not be walked twice whatever happens. */
    registry_head = NULL;
    registry_count = 0;
    for (SEXP cell = CDR(head); cell != R_NilValue; cell = CDR(cell))
        R_RunWeakRefFinalizer(CAR(cell));
    R_ReleaseObject(head);
    return R_NilValue;
}

/* ---- Handle guard -------------------------------------------------------------------------- */

SEXP kavelin_guard_new(R_CFinalizer_t fin)
{
    SEXP xptr = PROTECT(R_MakeExternalPtr(NULL, R_NilValue, R_NilValue));
    kavelin_register_finalizer(xptr, fin);
    UNPROTECT(1);
    return xptr;
}

void *kavelin_guard_take(SEXP xptr)
{
    void *addr = R_ExternalPtrAddr(xptr);
    if (addr != NULL) R_ClearExternalPtr(xptr);
    return addr;
}

/* ---- Chunk checkpoint and the injected chunk error ----------------------------------------- */

/* Checkpoints left until the injected error fires; 0 is off. */
static int chunk_error_countdown = 0;
/* Live-context count at the last injected error, -1 when none fired since it was last read. */
static int chunk_error_record = -1;

void kavelin_raise_chunk_error(void)
{
    chunk_error_record = kav_int_live_contexts();
    Rf_error("kavelin: injected error after a chunk (test harness)");
}

void kavelin_chunk_checkpoint(void)
{
    R_CheckUserInterrupt();
    if (chunk_error_countdown > 0) {
        chunk_error_countdown--;
        if (chunk_error_countdown == 0) kavelin_raise_chunk_error();
    }
}

void kavelin_int_chunk_error_at(int n, int *previous)
{
    if (previous != NULL) *previous = chunk_error_record;
    chunk_error_record = -1;
    chunk_error_countdown = n < 0 ? 0 : n;
}
