/*
 * The hooks that kavelin's configuration of the backend (src/backend/kav_backend_config.h) calls
 * into kavelin for, for the backend's own test suites (tools/backend-tests), which link the
 * backend without the rest of kavelin:
 *
 *   kav_int_calloc, kav_int_free    the backend's heap: the C library's, which kavelin's hooks
 *                                   take too (they add counting, fault injection, a residue
 *                                   watch and mapped pages for large blocks, which kavelin's own
 *                                   tests cover);
 *   kav_int_backend_allowed,        the run-time switch of the backend's x86 and Armv8-A code, the
 *   kav_int_backend_accelerated     Everest X25519 and the MULX/ADCX/ADOX big-number core: every
 *                                   level allowed, unless KAV_TEST_PORTABLE is in the environment
 *                                   (as for kavelin's native suite): 1 makes every run-time choice
 *                                   take the portable code, 2 allows only the first level (the
 *                                   SSE form of the AES-NI code of CBC and GCM below its AVX
 *                                   form).
 *
 * mbedtls_psa_external_get_random is not here: the suites bring their own (the test framework's
 * fake_external_rng_for_test.c), which their RNG tests drive.
 *
 * With KAV_TEST_SWITCH_REPORT=FILE in the environment, the number of times the backend asked the
 * switch is written to FILE at exit, so that the runner can tell that a suite reached the code
 * that chooses between the two paths.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void *kav_int_calloc(size_t count, size_t size);
void kav_int_free(void *ptr);
int kav_int_backend_accelerated(void);
int kav_int_backend_allowed(int level);

static int portable = -1; /* -1: not read yet; else the highest level allowed, or 0 */
static unsigned long asked;

static void write_report(void)
{
    const char *path = getenv("KAV_TEST_SWITCH_REPORT");
    FILE *f;
    if (path == NULL || *path == '\0') return;
    f = fopen(path, "w");
    if (f == NULL) return;
    fprintf(f, "%lu\n", asked);
    fclose(f);
}

int kav_int_backend_allowed(int level)
{
    if (portable < 0) {
        const char *v = getenv("KAV_TEST_PORTABLE");
        portable = v == NULL ? 1000 : strcmp(v, "1") == 0 ? 0 : strcmp(v, "2") == 0 ? 1 : 1000;
        atexit(write_report);
    }
    asked++;
    return level <= portable;
}

int kav_int_backend_accelerated(void)
{
    return kav_int_backend_allowed(1);
}

void *kav_int_calloc(size_t count, size_t size)
{
    return calloc(count, size);
}

void kav_int_free(void *ptr)
{
    free(ptr);
}
