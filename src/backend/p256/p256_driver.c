/*
 * kavelin's P-256 for the Mbed TLS crypto library: the driver entry points that the PSA driver
 * wrappers call when MBEDTLS_PSA_P256M_DRIVER_ENABLED is set (declared in the library's
 * 3rdparty/p256-m/p256-m_driver_entrypoints.h), compiled in place of p256-m.
 *
 * Field arithmetic: fiat-crypto's generated, formally verified Montgomery arithmetic modulo p
 * (64-bit limbs where the compiler has a 128-bit integer type, 32-bit limbs elsewhere; see
 * below), as carried by the ring crate. The base point table (p256_table.h, from the same source)
 * holds the comb of BoringSSL's P-256: 2 x 15 affine multiples of G in Montgomery form.
 *
 * Points are in homogeneous projective coordinates, and every addition and doubling uses the
 * complete formulas of Renes, Costello and Batina ("Complete addition formulas for prime order
 * elliptic curves", 2016, algorithms 4, 5 and 6 for a = -3): no input is a special case, the
 * point at infinity (0:1:0) included, so no operation on a secret point needs a branch.
 *
 * Secrets (private scalars, nonces, intermediate points) only ever meet constant-time code: table
 * entries are chosen by masks over the whole table, scalar digits never become an index or a
 * branch, the inverses run fixed exponentiations. The one place where a value derived from a
 * secret steers a branch is p256_reveal() below: whether a private key is in range, and whether a
 * signature component came out zero (a public fact about a public output). Verification handles
 * public data only and runs in variable time.
 *
 * No heap: every temporary lives on the stack, and the secret ones are wiped before return.
 * Random bytes come from psa_generate_random(), as for the library's own ECDSA.
 *
 * The switch kav_int_backend_accelerated() (kavelin's, declared by its configuration header)
 * is asked first by every entry point: when it is 0 they answer PSA_ERROR_NOT_SUPPORTED and the
 * wrappers run the library's built-in code, so that tests can compare the two.
 */
#include "mbedtls/build_info.h"

#if defined(MBEDTLS_PSA_P256M_DRIVER_ENABLED)

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "mbedtls/platform_util.h"
#include "p256-m_driver_entrypoints.h"
#include "psa/crypto.h"

/*
 * Which of fiat's code: on x86-64 with GCC or Clang, the variant made for MSVC
 * (fiat/p256_64_msvc.h: the same generated arithmetic with the carries and products through
 * compiler intrinsics, which intrin.h beside this file supplies), since GCC compiles the
 * portable variant's 128-bit carry chains into about three times the instructions (ECDH: 4.0
 * against 1.7 million instructions per operation); elsewhere with a 128-bit integer type
 * fiat/p256_64.h; else fiat/p256_32.h. KAV_P256_FORCE_PORTABLE and KAV_P256_FORCE_32BIT pick the
 * others on this processor, for tests.
 */
#if defined(__SIZEOF_INT128__) && !defined(KAV_P256_FORCE_32BIT)
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) &&                            \
    !defined(KAV_P256_FORCE_PORTABLE)
#if !defined(_M_X64) /* MinGW defines it; fiat's file asks for it */
#define _M_X64 1
#define KAV_P256_UNDEF_M_X64
#endif
#include "fiat/p256_64_msvc.h"
#if defined(KAV_P256_UNDEF_M_X64)
#undef _M_X64
#endif
#else
#include "fiat/p256_64.h"
#endif
#define OPENSSL_64_BIT /* selects the 64-bit half of p256_table.h */
#define NL 4
#define LB 64
typedef uint64_t limb_t;
__extension__ typedef unsigned __int128 dlimb_t;
/* A 64-bit constant given as its high and low 32-bit halves. */
#define LIMB(hi, lo) ((((uint64_t)(hi)) << 32) | (uint64_t)(lo))
#else
#include "fiat/p256_32.h"
#define NL 8
#define LB 32
typedef uint32_t limb_t;
typedef uint64_t dlimb_t;
#define LIMB(hi, lo) (uint32_t)(lo), (uint32_t)(hi)
#endif

typedef limb_t fiat_p256_felem[NL];
typedef limb_t fe[NL];
#include "p256_table.h"

#if defined(__GNUC__) || defined(__clang__)
#define KAV_NOINLINE __attribute__((noinline))
#else
#define KAV_NOINLINE
#endif

/* ---- Constants (little-endian limbs) ---------------------------------------------------- */

/* p = 2^256 - 2^224 + 2^192 + 2^96 - 1 */
static const limb_t P[NL] = {LIMB(0xffffffff, 0xffffffff), LIMB(0x00000000, 0xffffffff),
                             LIMB(0x00000000, 0x00000000), LIMB(0xffffffff, 0x00000001)};
/* n, the order of G */
static const limb_t N[NL] = {LIMB(0xf3b9cac2, 0xfc632551), LIMB(0xbce6faad, 0xa7179e84),
                             LIMB(0xffffffff, 0xffffffff), LIMB(0xffffffff, 0x00000000)};
/* -n^-1 mod 2^LB */
#if LB == 64
static const limb_t N0 = 0xccd1c8aaee00bc4fu;
#else
static const limb_t N0 = 0xee00bc4fu;
#endif
/* R^2 mod n, R = 2^256 */
static const limb_t RR_N[NL] = {LIMB(0x83244c95, 0xbe79eea2), LIMB(0x4699799c, 0x49bd6fa6),
                                LIMB(0x2845b239, 0x2b6bec59), LIMB(0x66e12d94, 0xf3d95620)};
/* n - 2, big-endian: the exponent of the scalar inverse */
static const uint8_t N_MINUS_2[32] = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x4f};
/* R^2 mod p and R mod p (one in Montgomery form), R = 2^256 */
static const limb_t RR_P[NL] = {LIMB(0x00000000, 0x00000003), LIMB(0xfffffffb, 0xffffffff),
                                LIMB(0xffffffff, 0xfffffffe), LIMB(0x00000004, 0xfffffffd)};
static const limb_t ONE_P[NL] = {LIMB(0x00000000, 0x00000001), LIMB(0xffffffff, 0x00000000),
                                 LIMB(0xffffffff, 0xffffffff), LIMB(0x00000000, 0xfffffffe)};
/* b, the curve's constant term (not in Montgomery form) */
static const limb_t B[NL] = {LIMB(0x3bce3c3e, 0x27d2604b), LIMB(0x651d06b0, 0xcc53b0f6),
                             LIMB(0xb3ebbd55, 0x769886bc), LIMB(0x5ac635d8, 0xaa3a93e7)};

/* ---- Multi-limb helpers (constant time) --------------------------------------------------- */

/* 1 if v is zero, else 0 */
static limb_t word_is_zero(limb_t v)
{
    return (limb_t)(((dlimb_t)v - 1) >> LB) & 1;
}

/* 1 if a is zero, else 0 */
static limb_t limbs_is_zero(const limb_t a[NL])
{
    limb_t acc = 0;
    for (int i = 0; i < NL; i++)
        acc |= a[i];
    return word_is_zero(acc);
}

/* r = a - b; returns the borrow (1 if a < b) */
static limb_t limbs_sub(limb_t r[NL], const limb_t a[NL], const limb_t b[NL])
{
    limb_t borrow = 0;
    for (int i = 0; i < NL; i++) {
        const dlimb_t d = (dlimb_t)a[i] - b[i] - borrow;
        r[i] = (limb_t)d;
        borrow = (limb_t)(d >> LB) & 1;
    }
    return borrow;
}

/* r = a + b; returns the carry */
static limb_t limbs_add(limb_t r[NL], const limb_t a[NL], const limb_t b[NL])
{
    limb_t carry = 0;
    for (int i = 0; i < NL; i++) {
        const dlimb_t s = (dlimb_t)a[i] + b[i] + carry;
        r[i] = (limb_t)s;
        carry = (limb_t)(s >> LB);
    }
    return carry;
}

/* 1 if a < m, else 0 */
static limb_t limbs_lt(const limb_t a[NL], const limb_t m[NL])
{
    limb_t t[NL];
    return limbs_sub(t, a, m);
}

/* r = mask ? a : r, for mask all ones or zero */
static void limbs_cmov(limb_t r[NL], limb_t mask, const limb_t a[NL])
{
    for (int i = 0; i < NL; i++)
        r[i] ^= mask & (r[i] ^ a[i]);
}

static void limbs_from_be(limb_t r[NL], const uint8_t b[32])
{
    for (int i = 0; i < NL; i++) {
        limb_t v = 0;
        const uint8_t *p = b + 32 - (size_t)(i + 1) * sizeof(limb_t);
        for (size_t k = 0; k < sizeof(limb_t); k++)
            v = (limb_t)(v << 8) | p[k];
        r[i] = v;
    }
}

static void limbs_to_be(uint8_t b[32], const limb_t a[NL])
{
    for (int i = 0; i < NL; i++) {
        limb_t v = a[i];
        uint8_t *p = b + 32 - (size_t)(i + 1) * sizeof(limb_t);
        for (size_t k = sizeof(limb_t); k-- > 0;) {
            p[k] = (uint8_t)v;
            v >>= 8;
        }
    }
}

/* Bit i (0 = least significant) of a scalar, for a public i in [0, 256); 0 outside. */
static limb_t limbs_bit(const limb_t a[NL], int i)
{
    if (i < 0 || i >= 256) return 0;
    return (a[i / LB] >> (i % LB)) & 1;
}

/*
 * The only branch on a value derived from a secret: the caller hands in a mask that it is
 * allowed to reveal (a key out of range, a zero signature component), and gets 1 when it is
 * non-zero. The branch sits in this function, behind a store that the compiler must keep, so that
 * valgrind's constant-time check reports it here (and only here) and its suppression can name it.
 */
static KAV_NOINLINE int p256_reveal(limb_t mask)
{
    volatile int r = 0;
    if (mask != 0) r = 1;
    return r;
}

/* ---- Scalars modulo n: Montgomery arithmetic with R = 2^256 -------------------------------- */

/* r = a * b / R mod n, for a * b < n * R; constant time (word-by-word Montgomery). */
static void sc_mul(limb_t r[NL], const limb_t a[NL], const limb_t b[NL])
{
    limb_t t[NL + 2] = {0};
    for (int i = 0; i < NL; i++) {
        dlimb_t c = 0;
        for (int j = 0; j < NL; j++) {
            c = (dlimb_t)a[j] * b[i] + t[j] + (c >> LB);
            t[j] = (limb_t)c;
        }
        c = (dlimb_t)t[NL] + (c >> LB);
        t[NL] = (limb_t)c;
        t[NL + 1] = (limb_t)(c >> LB);

        const limb_t m = t[0] * N0;
        c = (dlimb_t)m * N[0] + t[0];
        for (int j = 1; j < NL; j++) {
            c = (dlimb_t)m * N[j] + t[j] + (c >> LB);
            t[j - 1] = (limb_t)c;
        }
        c = (dlimb_t)t[NL] + (c >> LB);
        t[NL - 1] = (limb_t)c;
        t[NL] = t[NL + 1] + (limb_t)(c >> LB);
    }
    /* t < 2n: subtract n unless that borrows past the top limb */
    limb_t d[NL];
    const limb_t borrow = limbs_sub(d, t, N);
    const limb_t keep = (limb_t)0 - (borrow & ~t[NL] & 1);
    for (int i = 0; i < NL; i++)
        r[i] = (t[i] & keep) | (d[i] & ~keep);
}

/* r = a + b mod n, for a, b < n */
static void sc_add(limb_t r[NL], const limb_t a[NL], const limb_t b[NL])
{
    limb_t s[NL], d[NL];
    const limb_t carry = limbs_add(s, a, b);
    const limb_t borrow = limbs_sub(d, s, N);
    const limb_t keep = (limb_t)0 - (borrow & ~carry & 1);
    for (int i = 0; i < NL; i++)
        r[i] = (s[i] & keep) | (d[i] & ~keep);
}

/* Any 256-bit value reduced modulo n (it is below 2n). */
static void sc_reduce_once(limb_t a[NL])
{
    limb_t d[NL];
    const limb_t borrow = limbs_sub(d, a, N);
    limbs_cmov(a, (limb_t)0 - (borrow ^ 1), d);
}

static void sc_to_mont(limb_t r[NL], const limb_t a[NL])
{
    sc_mul(r, a, RR_N);
}

static void sc_from_mont(limb_t r[NL], const limb_t a[NL])
{
    static const limb_t one[NL] = {1};
    sc_mul(r, a, one);
}

/* r = a^-1 (both in Montgomery form) as a^(n-2): the exponent is public, so a fixed 4-bit window
 * with a plain table index is constant time in a. */
static void sc_inv(limb_t r[NL], const limb_t a[NL])
{
    limb_t table[16][NL], acc[NL];
    static const limb_t one[NL] = {1};
    sc_mul(table[0], one, RR_N); /* R mod n: one in Montgomery form */
    memcpy(table[1], a, sizeof(table[1]));
    for (int i = 2; i < 16; i++)
        sc_mul(table[i], table[i - 1], a);
    memcpy(acc, table[N_MINUS_2[0] >> 4], sizeof(acc));
    for (int i = 1; i < 64; i++) {
        for (int k = 0; k < 4; k++)
            sc_mul(acc, acc, acc);
        const int nibble = (i & 1) ? N_MINUS_2[i / 2] & 15 : N_MINUS_2[i / 2] >> 4;
        sc_mul(acc, acc, table[nibble]);
    }
    memcpy(r, acc, sizeof(acc));
    mbedtls_platform_zeroize(table, sizeof(table));
    mbedtls_platform_zeroize(acc, sizeof(acc));
}

/* The integer of a digest for ECDSA: its leftmost 256 bits, modulo n. */
static void sc_from_digest(limb_t e[NL], const uint8_t *hash, size_t hash_length)
{
    uint8_t buf[32] = {0};
    const size_t len = hash_length < 32 ? hash_length : 32;
    if (len > 0) memcpy(buf + 32 - len, hash, len);
    limbs_from_be(e, buf);
    sc_reduce_once(e);
}

/* A private key's bytes as a scalar; the mask is all ones when 1 <= d < n. */
static limb_t sc_from_private(limb_t d[NL], const uint8_t key[32])
{
    limbs_from_be(d, key);
    return (limb_t)0 - (limbs_lt(d, N) & (limbs_is_zero(d) ^ 1));
}

/* A uniformly distributed scalar in [1, n-1] from 384 random bits reduced modulo n (the bias is
 * below 2^-128, and no candidate is ever rejected, so nothing depends on the bytes drawn): the
 * high 128 bits times 2^256 modulo n is one Montgomery product with R^2. A zero result (chance
 * 2^-256) becomes 1. */
static psa_status_t sc_random(limb_t k[NL])
{
    uint8_t buf[48];
    psa_status_t status = psa_generate_random(buf, sizeof(buf));
    if (status != PSA_SUCCESS) {
        mbedtls_platform_zeroize(buf, sizeof(buf));
        return status;
    }
    uint8_t hi_bytes[32] = {0};
    limb_t lo[NL], hi[NL];
    memcpy(hi_bytes + 16, buf, 16);
    limbs_from_be(hi, hi_bytes);
    limbs_from_be(lo, buf + 16);
    sc_reduce_once(lo);
    sc_mul(hi, hi, RR_N);
    sc_add(k, lo, hi);
    k[0] |= limbs_is_zero(k);
    mbedtls_platform_zeroize(buf, sizeof(buf));
    mbedtls_platform_zeroize(hi_bytes, sizeof(hi_bytes));
    mbedtls_platform_zeroize(lo, sizeof(lo));
    mbedtls_platform_zeroize(hi, sizeof(hi));
    return PSA_SUCCESS;
}

/* ---- Field elements: fiat-crypto's Montgomery arithmetic modulo p ------------------------- */

#define fe_mul fiat_p256_mul
#define fe_sqr fiat_p256_square
#define fe_add fiat_p256_add
#define fe_sub fiat_p256_sub
#define fe_opp fiat_p256_opp

static void fe_copy(fe r, const fe a)
{
    memcpy(r, a, sizeof(fe));
}

/* r = a^(2^n) * m */
static void fe_sqr_mul(fe r, const fe a, int n, const fe m)
{
    fe t;
    fe_copy(t, a);
    for (int i = 0; i < n; i++)
        fe_sqr(t, t);
    fe_mul(r, t, m);
}

/* r = a^(p-2) = a^-1 (0 for 0): a fixed addition chain, constant time. xk = a^(2^k - 1). */
static void fe_inv(fe r, const fe a)
{
    fe x2, x3, x6, x12, x15, x30, x32, t;
    fe_sqr_mul(x2, a, 1, a);
    fe_sqr_mul(x3, x2, 1, a);
    fe_sqr_mul(x6, x3, 3, x3);
    fe_sqr_mul(x12, x6, 6, x6);
    fe_sqr_mul(x15, x12, 3, x3);
    fe_sqr_mul(x30, x15, 15, x15);
    fe_sqr_mul(x32, x30, 2, x2);
    /* p - 2 = ffffffff 00000001 00000000 00000000 00000000 ffffffff ffffffff fffffffd */
    fe_sqr_mul(t, x32, 32, a);
    fe_sqr_mul(t, t, 128, x32);
    fe_sqr_mul(t, t, 32, x32);
    fe_sqr_mul(t, t, 30, x30);
    fe_sqr_mul(r, t, 2, a);
}

/* A coordinate from 32 big-endian bytes into Montgomery form; the mask is all ones when the value
 * is below p (fiat's functions need reduced inputs: an out-of-range value is replaced by 0). */
static limb_t fe_from_be(fe r, const uint8_t b[32])
{
    limb_t v[NL];
    limbs_from_be(v, b);
    const limb_t ok = (limb_t)0 - limbs_lt(v, P);
    for (int i = 0; i < NL; i++)
        v[i] &= ok;
    fe_mul(r, v, RR_P);
    return ok;
}

static void fe_to_be(uint8_t b[32], const fe a)
{
    static const limb_t one[NL] = {1};
    limb_t v[NL];
    fe_mul(v, a, one); /* out of Montgomery form */
    limbs_to_be(b, v);
}

static void fe_const(fe r, const limb_t a[NL])
{
    fe_mul(r, a, RR_P);
}

/* ---- Points: homogeneous projective (X:Y:Z), complete formulas ----------------------------- */

typedef struct {
    fe X, Y, Z;
} point;

/* The curve constant b in Montgomery form, set up once per operation. */
typedef struct {
    fe b;
} curve;

static void curve_init(curve *c)
{
    fe_const(c->b, B);
}

static void point_identity(point *r)
{
    memset(r, 0, sizeof(*r));
    fe_copy(r->Y, ONE_P);
}

/* The second half of both additions below, from t0 = X1 X2, t1 = Y1 Y2, zz = Z1 Z2,
 * t3 = X1 Y2 + X2 Y1, t4 = Y1 Z2 + Y2 Z1 and y3 = X1 Z2 + X2 Z1 (steps 19-43 of algorithm 4,
 * 12-36 of algorithm 5). */
static void add_tail(const curve *c, point *r, fe t0, fe t1, const fe zz, const fe t3, const fe t4,
                     const fe y3)
{
    fe t2, X3, Y3, Z3;
    fe_mul(Z3, c->b, zz);
    fe_sub(X3, y3, Z3);
    fe_add(Z3, X3, X3);
    fe_add(X3, X3, Z3);
    fe_sub(Z3, t1, X3);
    fe_add(X3, t1, X3);
    fe_mul(Y3, c->b, y3);
    fe_add(t1, zz, zz);
    fe_add(t2, t1, zz);
    fe_sub(Y3, Y3, t2);
    fe_sub(Y3, Y3, t0);
    fe_add(t1, Y3, Y3);
    fe_add(Y3, t1, Y3);
    fe_add(t1, t0, t0);
    fe_add(t0, t1, t0);
    fe_sub(t0, t0, t2);
    fe_mul(t1, t4, Y3);
    fe_mul(t2, t0, Y3);
    fe_mul(Y3, X3, Z3);
    fe_add(Y3, Y3, t2);
    fe_mul(X3, t3, X3);
    fe_sub(X3, X3, t1);
    fe_mul(Z3, t4, Z3);
    fe_mul(t1, t3, t0);
    fe_add(Z3, Z3, t1);
    fe_copy(r->X, X3);
    fe_copy(r->Y, Y3);
    fe_copy(r->Z, Z3);
}

/* r = p + q (algorithm 4); r may alias p or q. 12M + 2 multiplications by b. */
static void point_add(const curve *c, point *r, const point *p, const point *q)
{
    fe t0, t1, t2, t3, t4, u, y3;
    fe_mul(t0, p->X, q->X);
    fe_mul(t1, p->Y, q->Y);
    fe_mul(t2, p->Z, q->Z);
    fe_add(t3, p->X, p->Y);
    fe_add(t4, q->X, q->Y);
    fe_mul(t3, t3, t4);
    fe_add(t4, t0, t1);
    fe_sub(t3, t3, t4);
    fe_add(t4, p->Y, p->Z);
    fe_add(u, q->Y, q->Z);
    fe_mul(t4, t4, u);
    fe_add(u, t1, t2);
    fe_sub(t4, t4, u);
    fe_add(u, p->X, p->Z);
    fe_add(y3, q->X, q->Z);
    fe_mul(u, u, y3);
    fe_add(y3, t0, t2);
    fe_sub(y3, u, y3);
    add_tail(c, r, t0, t1, t2, t3, t4, y3);
}

/* r = p + (x2, y2) for an affine point (never the point at infinity) (algorithm 5); r may alias
 * p. 11M + 2 multiplications by b. */
static void point_add_affine(const curve *c, point *r, const point *p, const fe x2, const fe y2)
{
    fe t0, t1, t3, t4, y3;
    fe_mul(t0, p->X, x2);
    fe_mul(t1, p->Y, y2);
    fe_add(t3, x2, y2);
    fe_add(t4, p->X, p->Y);
    fe_mul(t3, t3, t4);
    fe_add(t4, t0, t1);
    fe_sub(t3, t3, t4);
    fe_mul(t4, y2, p->Z);
    fe_add(t4, t4, p->Y);
    fe_mul(y3, x2, p->Z);
    fe_add(y3, y3, p->X);
    add_tail(c, r, t0, t1, p->Z, t3, t4, y3);
}

/* r = 2p (algorithm 6); r may alias p. 8M + 3 multiplications by b. */
static void point_double(const curve *c, point *r, const point *p)
{
    fe t0, t1, t2, t3, X3, Y3, Z3;
    fe_sqr(t0, p->X);
    fe_sqr(t1, p->Y);
    fe_sqr(t2, p->Z);
    fe_mul(t3, p->X, p->Y);
    fe_add(t3, t3, t3);
    fe_mul(Z3, p->X, p->Z);
    fe_add(Z3, Z3, Z3);
    fe_mul(Y3, c->b, t2);
    fe_sub(Y3, Y3, Z3);
    fe_add(X3, Y3, Y3);
    fe_add(Y3, X3, Y3);
    fe_sub(X3, t1, Y3);
    fe_add(Y3, t1, Y3);
    fe_mul(Y3, X3, Y3);
    fe_mul(X3, X3, t3);
    fe_add(t3, t2, t2);
    fe_add(t2, t2, t3);
    fe_mul(Z3, c->b, Z3);
    fe_sub(Z3, Z3, t2);
    fe_sub(Z3, Z3, t0);
    fe_add(t3, Z3, Z3);
    fe_add(Z3, Z3, t3);
    fe_add(t3, t0, t0);
    fe_add(t0, t3, t0);
    fe_sub(t0, t0, t2);
    fe_mul(t0, t0, Z3);
    fe_add(Y3, Y3, t0);
    fe_mul(t0, p->Y, p->Z);
    fe_add(t0, t0, t0);
    fe_mul(Z3, t0, Z3);
    fe_sub(X3, X3, Z3);
    fe_mul(Z3, t0, t1);
    fe_add(Z3, Z3, Z3);
    fe_add(Z3, Z3, Z3);
    fe_copy(r->X, X3);
    fe_copy(r->Y, Y3);
    fe_copy(r->Z, Z3);
}

/* r = mask ? a : r */
static void point_cmov(point *r, limb_t mask, const point *a)
{
    limbs_cmov(r->X, mask, a->X);
    limbs_cmov(r->Y, mask, a->Y);
    limbs_cmov(r->Z, mask, a->Z);
}

/* The affine coordinates of p (which is not the point at infinity), in Montgomery form. */
static void point_to_affine(fe x, fe y, const point *p)
{
    fe zinv;
    fe_inv(zinv, p->Z);
    fe_mul(x, p->X, zinv);
    if (y != NULL) fe_mul(y, p->Y, zinv);
}

/* 1 when (x, y) satisfies y^2 = x^3 - 3x + b */
static int on_curve(const curve *c, const fe x, const fe y)
{
    fe lhs, rhs, t;
    fe_sqr(lhs, y);
    fe_sqr(rhs, x);
    fe_mul(rhs, rhs, x);
    fe_add(t, x, x);
    fe_add(t, t, x);
    fe_sub(rhs, rhs, t);
    fe_add(rhs, rhs, c->b);
    fe_sub(t, lhs, rhs);
    return limbs_is_zero(t) == 1;
}

/* ---- Scalar recoding ---------------------------------------------------------------------- */

/*
 * Booth recoding into signed 5-bit digits: window j covers bits 5j-1 .. 5j+4 of the scalar and
 * gives a digit in [-16, 16], so that the scalar is sum(digit_j * 32^j) over j = 0..51. Sign and
 * magnitude come out of arithmetic only (the scalar may be secret).
 */
static void booth_digit(const limb_t k[NL], int j, limb_t *sign, limb_t *magnitude)
{
    const int i = 5 * j;
    limb_t w = limbs_bit(k, i - 1) | (limbs_bit(k, i) << 1) | (limbs_bit(k, i + 1) << 2) |
               (limbs_bit(k, i + 2) << 3) | (limbs_bit(k, i + 3) << 4) | (limbs_bit(k, i + 4) << 5);
    const limb_t s = (limb_t)0 - (w >> 5); /* all ones when the digit is negative */
    limb_t d = (limb_t)63 - w;
    d = (d & s) | (w & ~s);
    d = (d >> 1) + (d & 1);
    *sign = s & 1;
    *magnitude = d;
}

#define WINDOWS 52

/* ---- Constant-time scalar multiplications ------------------------------------------------- */

/* r = k * G with the comb of p256_table.h: 31 doublings and 64 mixed additions, each table entry
 * chosen by a scan over all 15. */
static void mul_base(const curve *c, point *r, const limb_t k[NL])
{
    point acc, sum;
    fe x, y;
    point_identity(&acc);
    for (int i = 31; i >= 0; i--) {
        if (i != 31) point_double(c, &acc, &acc);
        for (int half = 1; half >= 0; half--) {
            const int o = half ? 32 : 0;
            const limb_t bits = limbs_bit(k, i + o) | (limbs_bit(k, i + o + 64) << 1) |
                                (limbs_bit(k, i + o + 128) << 2) | (limbs_bit(k, i + o + 192) << 3);
            memset(x, 0, sizeof(x));
            memset(y, 0, sizeof(y));
            for (limb_t e = 0; e < 15; e++) {
                /* all ones when e == bits - 1 */
                const limb_t m = (limb_t)0 - word_is_zero(e ^ (bits - 1));
                limbs_cmov(x, m, fiat_p256_g_pre_comp[half][e][0]);
                limbs_cmov(y, m, fiat_p256_g_pre_comp[half][e][1]);
            }
            /* the table has no entry for 0: adding nothing keeps acc */
            point_add_affine(c, &sum, &acc, x, y);
            const limb_t keep = (limb_t)0 - word_is_zero(bits);
            point_cmov(&acc, ~keep, &sum);
        }
    }
    *r = acc;
    mbedtls_platform_zeroize(&acc, sizeof(acc));
    mbedtls_platform_zeroize(&sum, sizeof(sum));
    mbedtls_platform_zeroize(x, sizeof(x));
    mbedtls_platform_zeroize(y, sizeof(y));
}

/* table[i] = i * q for i = 0..16 */
static void multiples(const curve *c, point table[17], const point *q)
{
    point_identity(&table[0]);
    table[1] = *q;
    point_double(c, &table[2], q);
    for (int i = 3; i <= 16; i++)
        point_add(c, &table[i], &table[i - 1], q);
}

/* r = k * q in fixed signed 5-bit windows: 255 doublings and 52 additions, each multiple chosen
 * by a scan over the whole table and negated by a mask. */
static void mul_point(const curve *c, point *r, const limb_t k[NL], const point *q)
{
    point table[17], acc, t;
    fe ny;
    multiples(c, table, q);
    point_identity(&acc);
    for (int j = WINDOWS - 1; j >= 0; j--) {
        if (j != WINDOWS - 1)
            for (int d = 0; d < 5; d++)
                point_double(c, &acc, &acc);
        limb_t sign, digit;
        booth_digit(k, j, &sign, &digit);
        memset(&t, 0, sizeof(t));
        for (limb_t e = 0; e <= 16; e++)
            point_cmov(&t, (limb_t)0 - word_is_zero(e ^ digit), &table[e]);
        fe_opp(ny, t.Y);
        limbs_cmov(t.Y, (limb_t)0 - sign, ny);
        point_add(c, &acc, &acc, &t);
    }
    *r = acc;
    mbedtls_platform_zeroize(&acc, sizeof(acc));
    mbedtls_platform_zeroize(&t, sizeof(t));
    mbedtls_platform_zeroize(ny, sizeof(ny));
}

/* ---- Variable-time double multiplication (verification: public inputs only) -------------- */

/* r = u1 * G + u2 * q, interleaved (Straus): one run of 255 doublings, with the signed 5-bit
 * digits of both scalars added from tables of 16 multiples; zero digits add nothing. */
static void mul_double_vartime(const curve *c, point *r, const limb_t u1[NL], const limb_t u2[NL],
                               const point *q)
{
    point tg[17], tq[17], g, t;
    point_identity(&g);
    fe_copy(g.X, fiat_p256_g_pre_comp[0][0][0]); /* the comb's first entry is G itself */
    fe_copy(g.Y, fiat_p256_g_pre_comp[0][0][1]);
    fe_copy(g.Z, ONE_P);
    multiples(c, tg, &g);
    multiples(c, tq, q);
    point acc;
    point_identity(&acc);
    int started = 0;
    for (int j = WINDOWS - 1; j >= 0; j--) {
        if (started)
            for (int d = 0; d < 5; d++)
                point_double(c, &acc, &acc);
        for (int which = 0; which < 2; which++) {
            limb_t sign, digit;
            booth_digit(which ? u2 : u1, j, &sign, &digit);
            if (digit == 0) continue;
            t = which ? tq[digit] : tg[digit];
            if (sign) fe_opp(t.Y, t.Y);
            point_add(c, &acc, &acc, &t);
            started = 1;
        }
    }
    *r = acc;
}

/* ---- The operations ------------------------------------------------------------------------ */

#define PRIVATE_KEY_SIZE 32
#define PUBLIC_KEY_SIZE 65
#define SIGNATURE_SIZE 64
#define CURVE_BITS 256

/* The public point of d (in range), as 0x04 || x || y. */
static void public_from_scalar(uint8_t out[PUBLIC_KEY_SIZE], const curve *c, const limb_t d[NL])
{
    point q;
    fe x, y;
    mul_base(c, &q, d);
    point_to_affine(x, y, &q);
    out[0] = 0x04;
    fe_to_be(out + 1, x);
    fe_to_be(out + 33, y);
    mbedtls_platform_zeroize(&q, sizeof(q));
}

/* A public key 0x04 || x || y, checked: coordinates below p, the point on the curve. */
static int read_public(const curve *c, point *q, const uint8_t *data, size_t length)
{
    if (length != PUBLIC_KEY_SIZE || data[0] != 0x04) return 0;
    const limb_t ok = fe_from_be(q->X, data + 1) & fe_from_be(q->Y, data + 33);
    fe_copy(q->Z, ONE_P);
    return ok != 0 && on_curve(c, q->X, q->Y);
}

static int is_our_curve(const psa_key_attributes_t *attributes)
{
    const psa_key_type_t type = psa_get_key_type(attributes);
    return PSA_KEY_TYPE_IS_ECC(type) &&
           PSA_KEY_TYPE_ECC_GET_FAMILY(type) == PSA_ECC_FAMILY_SECP_R1 &&
           psa_get_key_bits(attributes) == CURVE_BITS;
}

psa_status_t p256_transparent_import_key(const psa_key_attributes_t *attributes,
                                         const uint8_t *data, size_t data_length,
                                         uint8_t *key_buffer, size_t key_buffer_size,
                                         size_t *key_buffer_length, size_t *bits)
{
    if (!kav_int_backend_accelerated()) return PSA_ERROR_NOT_SUPPORTED;
    /* Only the export formats of P-256 keys; anything else (another size, a compressed point)
     * is the built-in code's to accept or refuse. */
    if (*bits != 0 && *bits != CURVE_BITS) return PSA_ERROR_NOT_SUPPORTED;
    const psa_key_type_t type = psa_get_key_type(attributes);
    curve c;
    curve_init(&c);
    if (type == PSA_KEY_TYPE_ECC_PUBLIC_KEY(PSA_ECC_FAMILY_SECP_R1)) {
        if (data_length != PUBLIC_KEY_SIZE || data[0] != 0x04)
            return *bits == 0 ? PSA_ERROR_NOT_SUPPORTED : PSA_ERROR_INVALID_ARGUMENT;
        point q;
        if (!read_public(&c, &q, data, data_length)) return PSA_ERROR_INVALID_ARGUMENT;
    } else if (type == PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1)) {
        if (data_length != PRIVATE_KEY_SIZE)
            return *bits == 0 ? PSA_ERROR_NOT_SUPPORTED : PSA_ERROR_INVALID_ARGUMENT;
        limb_t d[NL];
        const limb_t ok = sc_from_private(d, data);
        mbedtls_platform_zeroize(d, sizeof(d));
        if (p256_reveal(~ok)) return PSA_ERROR_INVALID_ARGUMENT;
    } else {
        return PSA_ERROR_NOT_SUPPORTED;
    }
    if (key_buffer_size < data_length) return PSA_ERROR_BUFFER_TOO_SMALL;
    memcpy(key_buffer, data, data_length);
    *key_buffer_length = data_length;
    *bits = CURVE_BITS;
    return PSA_SUCCESS;
}

psa_status_t p256_transparent_export_public_key(const psa_key_attributes_t *attributes,
                                                const uint8_t *key_buffer, size_t key_buffer_size,
                                                uint8_t *data, size_t data_size,
                                                size_t *data_length)
{
    if (!kav_int_backend_accelerated()) return PSA_ERROR_NOT_SUPPORTED;
    if (!is_our_curve(attributes) ||
        psa_get_key_type(attributes) != PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1))
        return PSA_ERROR_NOT_SUPPORTED;
    if (key_buffer_size != PRIVATE_KEY_SIZE) return PSA_ERROR_INVALID_ARGUMENT;
    if (data_size < PUBLIC_KEY_SIZE) return PSA_ERROR_BUFFER_TOO_SMALL;
    curve c;
    curve_init(&c);
    limb_t d[NL];
    const limb_t ok = sc_from_private(d, key_buffer);
    if (p256_reveal(~ok)) {
        mbedtls_platform_zeroize(d, sizeof(d));
        return PSA_ERROR_INVALID_ARGUMENT;
    }
    public_from_scalar(data, &c, d);
    mbedtls_platform_zeroize(d, sizeof(d));
    *data_length = PUBLIC_KEY_SIZE;
    return PSA_SUCCESS;
}

psa_status_t p256_transparent_generate_key(const psa_key_attributes_t *attributes,
                                           uint8_t *key_buffer, size_t key_buffer_size,
                                           size_t *key_buffer_length)
{
    if (!kav_int_backend_accelerated()) return PSA_ERROR_NOT_SUPPORTED;
    if (psa_get_key_type(attributes) != PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1) ||
        psa_get_key_bits(attributes) != CURVE_BITS)
        return PSA_ERROR_NOT_SUPPORTED;
    if (key_buffer_size < PRIVATE_KEY_SIZE) return PSA_ERROR_BUFFER_TOO_SMALL;
    limb_t d[NL];
    const psa_status_t status = sc_random(d);
    if (status != PSA_SUCCESS) return status;
    limbs_to_be(key_buffer, d);
    mbedtls_platform_zeroize(d, sizeof(d));
    *key_buffer_length = PRIVATE_KEY_SIZE;
    return PSA_SUCCESS;
}

psa_status_t p256_transparent_key_agreement(const psa_key_attributes_t *attributes,
                                            const uint8_t *key_buffer, size_t key_buffer_size,
                                            psa_algorithm_t alg, const uint8_t *peer_key,
                                            size_t peer_key_length, uint8_t *shared_secret,
                                            size_t shared_secret_size, size_t *shared_secret_length)
{
    (void)alg;
    if (!kav_int_backend_accelerated()) return PSA_ERROR_NOT_SUPPORTED;
    if (!is_our_curve(attributes)) return PSA_ERROR_NOT_SUPPORTED;
    if (key_buffer_size != PRIVATE_KEY_SIZE) return PSA_ERROR_INVALID_ARGUMENT;
    if (shared_secret_size < 32) return PSA_ERROR_BUFFER_TOO_SMALL;
    curve c;
    curve_init(&c);
    point q, s;
    if (!read_public(&c, &q, peer_key, peer_key_length)) return PSA_ERROR_INVALID_ARGUMENT;
    limb_t d[NL];
    const limb_t ok = sc_from_private(d, key_buffer);
    if (p256_reveal(~ok)) {
        mbedtls_platform_zeroize(d, sizeof(d));
        return PSA_ERROR_INVALID_ARGUMENT;
    }
    /* The curve has prime order and q is on it, d is in [1, n-1]: d * q is never the point at
     * infinity. */
    mul_point(&c, &s, d, &q);
    fe x;
    point_to_affine(x, NULL, &s);
    fe_to_be(shared_secret, x);
    *shared_secret_length = 32;
    mbedtls_platform_zeroize(d, sizeof(d));
    mbedtls_platform_zeroize(&s, sizeof(s));
    mbedtls_platform_zeroize(x, sizeof(x));
    return PSA_SUCCESS;
}

psa_status_t p256_transparent_sign_hash(const psa_key_attributes_t *attributes,
                                        const uint8_t *key_buffer, size_t key_buffer_size,
                                        psa_algorithm_t alg, const uint8_t *hash,
                                        size_t hash_length, uint8_t *signature,
                                        size_t signature_size, size_t *signature_length)
{
    if (!kav_int_backend_accelerated()) return PSA_ERROR_NOT_SUPPORTED;
    if (!is_our_curve(attributes) || !PSA_ALG_IS_RANDOMIZED_ECDSA(alg))
        return PSA_ERROR_NOT_SUPPORTED;
    if (key_buffer_size != PRIVATE_KEY_SIZE) return PSA_ERROR_INVALID_ARGUMENT;
    if (signature_size < SIGNATURE_SIZE) return PSA_ERROR_BUFFER_TOO_SMALL;
    curve c;
    curve_init(&c);
    limb_t d[NL], dm[NL], e[NL], em[NL], k[NL], km[NL], r[NL], rm[NL], s[NL];
    point R;
    fe x;
    uint8_t xb[32];
    psa_status_t status = PSA_SUCCESS;
    const limb_t ok = sc_from_private(d, key_buffer);
    if (p256_reveal(~ok)) {
        status = PSA_ERROR_INVALID_ARGUMENT;
        goto cleanup;
    }
    sc_to_mont(dm, d);
    sc_from_digest(e, hash, hash_length);
    sc_to_mont(em, e);
    /* A zero r or s (chance 2^-256 each) takes another nonce. */
    for (int attempt = 0;; attempt++) {
        if (attempt == 10) {
            status = PSA_ERROR_GENERIC_ERROR;
            goto cleanup;
        }
        status = sc_random(k);
        if (status != PSA_SUCCESS) goto cleanup;
        mul_base(&c, &R, k);
        point_to_affine(x, NULL, &R);
        fe_to_be(xb, x);
        limbs_from_be(r, xb); /* x < p < 2n */
        sc_reduce_once(r);
        /* s = k^-1 (e + r d) */
        sc_to_mont(rm, r);
        sc_mul(rm, rm, dm);
        sc_add(rm, rm, em);
        sc_to_mont(km, k);
        sc_inv(km, km);
        sc_mul(s, km, rm);
        sc_from_mont(s, s);
        if (!p256_reveal((limb_t)0 - (limbs_is_zero(r) | limbs_is_zero(s)))) break;
    }
    limbs_to_be(signature, r);
    limbs_to_be(signature + 32, s);
    *signature_length = SIGNATURE_SIZE;
cleanup:
    mbedtls_platform_zeroize(d, sizeof(d));
    mbedtls_platform_zeroize(dm, sizeof(dm));
    mbedtls_platform_zeroize(k, sizeof(k));
    mbedtls_platform_zeroize(km, sizeof(km));
    mbedtls_platform_zeroize(rm, sizeof(rm));
    mbedtls_platform_zeroize(&R, sizeof(R));
    return status;
}

psa_status_t p256_transparent_verify_hash(const psa_key_attributes_t *attributes,
                                          const uint8_t *key_buffer, size_t key_buffer_size,
                                          psa_algorithm_t alg, const uint8_t *hash,
                                          size_t hash_length, const uint8_t *signature,
                                          size_t signature_length)
{
    if (!kav_int_backend_accelerated()) return PSA_ERROR_NOT_SUPPORTED;
    if (!is_our_curve(attributes) || !PSA_ALG_IS_ECDSA(alg)) return PSA_ERROR_NOT_SUPPORTED;
    curve c;
    curve_init(&c);
    point q;
    uint8_t pub[PUBLIC_KEY_SIZE];
    const uint8_t *pub_bytes = key_buffer;
    size_t pub_length = key_buffer_size;
    if (PSA_KEY_TYPE_IS_KEY_PAIR(psa_get_key_type(attributes))) {
        /* A key pair verifies with its public point, derived in constant time. */
        psa_status_t status = p256_transparent_export_public_key(
            attributes, key_buffer, key_buffer_size, pub, sizeof(pub), &pub_length);
        if (status != PSA_SUCCESS) return status;
        pub_bytes = pub;
    }
    if (!read_public(&c, &q, pub_bytes, pub_length)) return PSA_ERROR_INVALID_ARGUMENT;
    if (signature_length != SIGNATURE_SIZE) return PSA_ERROR_INVALID_SIGNATURE;

    limb_t r[NL], s[NL], e[NL], w[NL], u1[NL], u2[NL];
    limbs_from_be(r, signature);
    limbs_from_be(s, signature + 32);
    if (limbs_is_zero(r) || limbs_is_zero(s) || !limbs_lt(r, N) || !limbs_lt(s, N))
        return PSA_ERROR_INVALID_SIGNATURE;
    sc_from_digest(e, hash, hash_length);
    /* w = s^-1; u1 = e w, u2 = r w (plain, not Montgomery form) */
    sc_to_mont(w, s);
    sc_inv(w, w);
    sc_mul(u1, e, w);
    sc_mul(u2, r, w);

    point R;
    mul_double_vartime(&c, &R, u1, u2, &q);
    if (limbs_is_zero(R.Z)) return PSA_ERROR_INVALID_SIGNATURE;
    /* x(R) mod n == r without an inversion: X == r Z, or X == (r + n) Z when r + n < p. */
    fe rf, t;
    uint8_t rb[32];
    limbs_to_be(rb, r);
    fe_from_be(rf, rb);
    fe_mul(t, rf, R.Z);
    fe_sub(t, t, R.X);
    if (limbs_is_zero(t)) return PSA_SUCCESS;
    limb_t rn[NL];
    if (limbs_add(rn, r, N) == 0 && limbs_lt(rn, P)) {
        limbs_to_be(rb, rn);
        fe_from_be(rf, rb);
        fe_mul(t, rf, R.Z);
        fe_sub(t, t, R.X);
        if (limbs_is_zero(t)) return PSA_SUCCESS;
    }
    return PSA_ERROR_INVALID_SIGNATURE;
}

#endif /* MBEDTLS_PSA_P256M_DRIVER_ENABLED */
