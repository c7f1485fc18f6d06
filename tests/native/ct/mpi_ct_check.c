/*
 * Constant-time check of the backend's big-number core under valgrind's memcheck: the secret
 * operands are marked undefined, so that memcheck reports every branch and every memory address
 * that depends on them. Run it with tools/ct-check (which builds it against the patched backend
 * source under .deps/ and runs it under valgrind); it fails when any operation of the core shows
 * such a dependency, and when the control (a branch on a secret, made on purpose) goes unseen.
 *
 * The core's source is compiled into this program, so that both of its multiply-accumulate codes
 * can be driven: valgrind's CPU does not announce BMI2 and ADX (it executes MULX, ADCX and ADOX
 * all the same), so the CPUID answer is replaced here by one that has them, and
 * kav_int_backend_allowed, the switch the backend asks, chooses between the two codes.
 */
#include <cpuid.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <valgrind/memcheck.h>

#undef __cpuid_count
#define __cpuid_count(level, count, a, b, c, d) \
    ((a) = 0, (b) = (1u << 8) | (1u << 19), (c) = 0, (d) = 0)

#include "bignum_core.c"

static int use_x86 = 1;

void *kav_int_calloc(size_t count, size_t size)
{
    return calloc(count, size);
}
void kav_int_free(void *ptr)
{
    free(ptr);
}
int kav_int_backend_allowed(int level)
{
    (void) level;
    return use_x86;
}

/* A fixed generator for the operands (their values do not matter, only their definedness). */
static uint64_t state = 0x9E3779B97F4A7C15u;
static mbedtls_mpi_uint next(void)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}
static void fill(mbedtls_mpi_uint *x, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        x[i] = next();
    }
}
static void secret(void *p, size_t bytes)
{
    VALGRIND_MAKE_MEM_UNDEFINED(p, bytes);
}
static void public(void *p, size_t bytes)
{
    VALGRIND_MAKE_MEM_DEFINED(p, bytes);
}

#define MAX_LIMBS 70
static mbedtls_mpi_uint A[MAX_LIMBS], B[MAX_LIMBS], N[MAX_LIMBS], E[MAX_LIMBS];
static mbedtls_mpi_uint X[MAX_LIMBS], RR[MAX_LIMBS], D[2 * MAX_LIMBS + 2];
static mbedtls_mpi_uint T[64 * MAX_LIMBS + 4 * MAX_LIMBS];

/* The errors memcheck found while f ran. */
static unsigned errors_of(void (*f)(size_t), size_t n)
{
    unsigned before = VALGRIND_COUNT_ERRORS;
    f(n);
    return VALGRIND_COUNT_ERRORS - before;
}

/* d = d + s * b over n limbs of s and n + 2 of d: all three secret. */
static void check_mla(size_t n)
{
    fill(D, n + 2);
    fill(A, n);
    mbedtls_mpi_uint b = next();
    secret(D, (n + 2) * ciL);
    secret(A, n * ciL);
    secret(&b, sizeof(b));
    mbedtls_mpi_uint c = mbedtls_mpi_core_mla(D, n + 2, A, n, b);
    public(&c, sizeof(c));
}

/* X = A * B / R mod N with A, B and the odd modulus N secret (N is a prime of an RSA key). */
static void check_montmul(size_t n)
{
    fill(N, n);
    N[0] |= 1;
    N[n - 1] |= (mbedtls_mpi_uint) 1 << (biL - 1);
    fill(A, n);
    fill(B, n);
    A[n - 1] >>= 1;
    B[n - 1] >>= 1;
    mbedtls_mpi_uint mm = mbedtls_mpi_core_montmul_init(N);
    secret(N, n * ciL);
    secret(A, n * ciL);
    secret(B, n * ciL);
    secret(&mm, sizeof(mm));
    mbedtls_mpi_core_montmul(X, A, B, n, N, n, mm, T);
}

/* X = A^E mod N, as in an RSA private-key operation: A, E and N secret (RR, which the backend
 * computes with code of its own, is given). */
static void check_exp_mod(size_t n)
{
    const size_t e_limbs = 2;
    fill(N, n);
    N[0] |= 1;
    N[n - 1] |= (mbedtls_mpi_uint) 1 << (biL - 1);
    fill(A, n);
    A[n - 1] >>= 1;
    fill(E, e_limbs);
    fill(RR, n);
    RR[n - 1] >>= 1;
    secret(N, n * ciL);
    secret(A, n * ciL);
    secret(E, e_limbs * ciL);
    secret(RR, n * ciL);
    mbedtls_mpi_core_exp_mod(X, A, N, n, E, e_limbs, RR, T);
}

/* G = gcd(A, N) and I = A^-1 mod N, as when the blinding values of an RSA private-key operation
 * are made: A (the random value) and N (a prime of the key) secret. */
static void check_gcd_modinv(size_t n)
{
    fill(N, n);
    N[0] |= 1;
    fill(A, n);
    A[n - 1] = N[n - 1] >> 1;
    secret(N, n * ciL);
    secret(A, n * ciL);
    mbedtls_mpi_core_gcd_modinv_odd(X, B, A, n, N, n, T);
    mbedtls_mpi_core_gcd_modinv_odd(X, NULL, A, n, N, n, T);
}

/* The control: a branch on a secret limb must be reported, or the check proves nothing. */
static volatile int sink;
static void control(size_t n)
{
    fill(A, n);
    secret(A, n * ciL);
    if (A[0] & 1) {
        sink = 1;
    }
}

int main(void)
{
    static const size_t sizes[] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16, 17, 32, 33 };
    const size_t count = sizeof(sizes) / sizeof(sizes[0]);
    unsigned failures = 0;

    if (!RUNNING_ON_VALGRIND) {
        fprintf(stderr, "mpi_ct_check: run me under valgrind (tools/ct-check)\n");
        return 2;
    }
    if (!mpi_core_x86_adx_determine_support()) {
        fprintf(stderr, "mpi_ct_check: the CPUID answer was not replaced\n");
        return 2;
    }

    for (int x86 = 1; x86 >= 0; x86--) {
        use_x86 = x86;
        const char *path = x86 ? "MULX/ADCX/ADOX" : "generic";
        struct {
            const char *name;
            void (*f)(size_t);
        } checks[] = {
            { "mla", check_mla },
            { "montmul", check_montmul },
            { "exp_mod", check_exp_mod },
            { "modinv", check_gcd_modinv },
        };
        for (size_t c = 0; c < sizeof(checks) / sizeof(checks[0]); c++) {
            unsigned found = 0;
            for (size_t i = 0; i < count; i++) {
                found += errors_of(checks[c].f, sizes[i]);
            }
            printf("%-8s %-15s %s (%u reports)\n", checks[c].name, path,
                   found == 0 ? "no secret-dependent branch or address" : "LEAKS", found);
            failures += found != 0;
        }
    }

    unsigned seen = errors_of(control, 4);
    printf("%-8s %-15s %s\n", "control", "-", seen != 0 ? "seen, as it must be" : "NOT SEEN");
    failures += seen == 0;

    return failures == 0 ? 0 : 1;
}
