// The elliptic-curve operations of kavelin's C API under valgrind, in two modes.
//
//   ct     (the default) marks every secret undefined for memcheck: the private key's bytes in
//          the handle, and every byte the backend draws from the random source (key generation,
//          ECDSA nonces, blinding). A branch or a memory address that depends on a secret is then
//          reported as a use of an uninitialised value ("Conditional jump or move depends on
//          uninitialised value(s)", "Use of uninitialised value of size 8").
//   count  runs each operation a fixed number of times and has callgrind dump one record per
//          operation, for instruction counts that the load of a shared machine cannot blur.
//
// Build and run (`make ct-check` does the first three for X25519):
//   cmake -S tests/native -B build/ct -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAV_CT=ON
//   cmake --build build/ct --target kav_ct_check
//   valgrind --error-exitcode=1 --suppressions=tests/native/ct/declassified.supp \
//     build/ct/ct/kav_ct_check ct [portable] [operation ...]
//   valgrind --tool=callgrind --callgrind-out-file=build/ct/cg.%p build/ct/ct/kav_ct_check count
// Each callgrind dump (one per operation, named in its "Trigger" line) covers 20 calls: its
// summary line divided by 20 is the count per operation.
//
// After the mode, "portable" runs the backend's portable code (kav_int_backend_portable), the
// code that the faster paths replace, for a comparison of the two reports.
//
// Operations: x25519_agree x25519_generate p256_sign p256_agree p256_generate p256_public
// p256_verify p256_sign_det openssh_crt (no names: all of them). openssh_crt is the CRT exponent
// that reading an OpenSSH RSA key computes (kav_int_rsa_crt_exponents), with d and the primes
// secret. Each prints one line with its status.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <valgrind/callgrind.h>
#include <valgrind/memcheck.h>

#include "backend.h"
#include "kav.h"
#include "kav_int.h"
#include "../../../src/formats/formats.h"
#include "../../../src/pkey/pkey.h"

namespace
{

bool g_mark_secrets = false;

} // namespace

// The backend's random source, through the linker's --wrap: every byte it hands out is a secret
// (private scalars, nonces, blinding values).
extern "C" psa_status_t
__real_mbedtls_psa_external_get_random(mbedtls_psa_external_random_context_t *context,
                                       uint8_t *output, size_t output_size, size_t *output_length);

extern "C" psa_status_t
__wrap_mbedtls_psa_external_get_random(mbedtls_psa_external_random_context_t *context,
                                       uint8_t *output, size_t output_size, size_t *output_length)
{
    psa_status_t s =
        __real_mbedtls_psa_external_get_random(context, output, output_size, output_length);
    if (g_mark_secrets && s == PSA_SUCCESS) VALGRIND_MAKE_MEM_UNDEFINED(output, output_size);
    return s;
}

namespace
{

struct Keys {
    kav_pkey *x_priv = nullptr, *x_peer = nullptr, *p_priv = nullptr, *p_pub = nullptr,
             *p_peer = nullptr;
};

kav_pkey *generate(kav_alg kind)
{
    kav_pkey *h = nullptr;
    if (kav_pkey_generate(kind, 0, &h) != KAV_OK) {
        std::fprintf(stderr, "set-up: key generation failed\n");
        std::exit(2);
    }
    return h;
}

kav_pkey *public_of(const kav_pkey *h)
{
    kav_pkey *p = nullptr;
    if (kav_pkey_public(h, &p) != KAV_OK) {
        std::fprintf(stderr, "set-up: public key failed\n");
        std::exit(2);
    }
    return p;
}

// The private key's bytes are secret while the operation runs; afterwards they are marked
// defined again so that the clean-up of the handle is not reported.
void secret(const kav_pkey *h, bool on)
{
    if (!g_mark_secrets) return;
    if (on)
        VALGRIND_MAKE_MEM_UNDEFINED(h->material, h->material_len);
    else
        VALGRIND_MAKE_MEM_DEFINED(h->material, h->material_len);
}

// Results that are public once the operation is over (signatures, shared secrets handed to the
// caller, generated public keys) are declassified before the status is looked at.
void declassify(const void *p, size_t n)
{
    if (g_mark_secrets) VALGRIND_MAKE_MEM_DEFINED(p, n);
}

kav_status run(const char *op, const Keys &k)
{
    uint8_t out[160];
    size_t n = 0;
    uint8_t digest[32];
    for (size_t i = 0; i < sizeof digest; i++)
        digest[i] = static_cast<uint8_t>(i * 7 + 1);
    kav_status s = KAV_ERR_INVALID_ARGUMENT;
    if (std::strcmp(op, "x25519_agree") == 0) {
        secret(k.x_priv, true);
        s = kav_pkey_agree(k.x_priv, k.x_peer, out, sizeof out, &n);
        secret(k.x_priv, false);
    } else if (std::strcmp(op, "p256_agree") == 0) {
        secret(k.p_priv, true);
        s = kav_pkey_agree(k.p_priv, k.p_peer, out, sizeof out, &n);
        secret(k.p_priv, false);
    } else if (std::strcmp(op, "p256_sign") == 0 || std::strcmp(op, "p256_sign_det") == 0) {
        const kav_alg scheme = op[9] == '_' ? KAV_ALG_ECDSA_DETERMINISTIC : KAV_ALG_ECDSA;
        secret(k.p_priv, true);
        s = kav_pkey_sign_hash(k.p_priv, scheme, KAV_ALG_SHA256, digest, sizeof digest, out,
                               sizeof out, &n);
        secret(k.p_priv, false);
    } else if (std::strcmp(op, "p256_verify") == 0) {
        s = kav_pkey_sign_hash(k.p_priv, KAV_ALG_ECDSA, KAV_ALG_SHA256, digest, sizeof digest, out,
                               sizeof out, &n);
        declassify(out, sizeof out);
        if (s == KAV_OK)
            s = kav_pkey_verify_hash(k.p_pub, KAV_ALG_ECDSA, KAV_ALG_SHA256, digest, sizeof digest,
                                     out, n);
    } else if (std::strcmp(op, "p256_public") == 0) {
        // The public key of an existing private key.
        kav_pkey *p = nullptr;
        secret(k.p_priv, true);
        s = kav_pkey_public(k.p_priv, &p);
        secret(k.p_priv, false);
        if (s == KAV_OK) s = kav_pkey_export(p, 1, out, sizeof out, &n);
        kav_pkey_free(p);
    } else if (std::strcmp(op, "x25519_generate") == 0 || std::strcmp(op, "p256_generate") == 0) {
        // Generation and the public key, as a caller that hands its public key to a peer.
        kav_pkey *h = nullptr;
        s = kav_pkey_generate(op[0] == 'x' ? KAV_ALG_X25519 : KAV_ALG_P256, 0, &h);
        if (s == KAV_OK) s = kav_pkey_export(h, 1, out, sizeof out, &n);
        if (h != nullptr) secret(h, false);
        kav_pkey_free(h);
    } else if (std::strcmp(op, "openssh_crt") == 0) {
        // The sizes of an RSA-2048 key: d of 256 bytes, a prime of 128 and its leading zero.
        uint8_t d[256], prime[129], other[128], dp[129], dq[128];
        for (size_t i = 0; i < sizeof d; i++)
            d[i] = static_cast<uint8_t>(i * 37 + 11);
        prime[0] = 0;
        for (size_t i = 1; i < sizeof prime; i++)
            prime[i] = static_cast<uint8_t>(i * 91 + 3) | (i == 1 ? 0x80 : 0) | (i == 128 ? 1 : 0);
        for (size_t i = 0; i < sizeof other; i++)
            other[i] = static_cast<uint8_t>(i * 53 + 5) | (i == 0 ? 0x40 : 0) | (i == 127 ? 1 : 0);
        if (g_mark_secrets) {
            VALGRIND_MAKE_MEM_UNDEFINED(d, sizeof d);
            VALGRIND_MAKE_MEM_UNDEFINED(prime, sizeof prime);
            VALGRIND_MAKE_MEM_UNDEFINED(other, sizeof other);
        }
        s = kav_int_rsa_crt_exponents(d, sizeof d, prime, sizeof prime, other, sizeof other, dp,
                                      dq);
        declassify(dp, sizeof dp);
        declassify(dq, sizeof dq);
        n = sizeof dp;
    } else {
        std::fprintf(stderr, "unknown operation %s\n", op);
        std::exit(2);
    }
    declassify(out, sizeof out);
    declassify(&s, sizeof s);
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    static const char *const all[] = {"x25519_agree", "x25519_generate", "p256_sign",
                                      "p256_agree",   "p256_generate",   "p256_public",
                                      "p256_verify",  "p256_sign_det",   "openssh_crt"};
    const bool count = argc > 1 && std::strcmp(argv[1], "count") == 0;
    int first = argc > 1 && (count || std::strcmp(argv[1], "ct") == 0) ? 2 : 1;
    if (first < argc && std::strcmp(argv[first], "portable") == 0) {
        kav_int_backend_portable(1);
        first++;
    }
    if (kav_init() != KAV_OK) return 2;
    Keys k;
    k.x_priv = generate(KAV_ALG_X25519);
    k.p_priv = generate(KAV_ALG_P256);
    kav_pkey *x_other = generate(KAV_ALG_X25519), *p_other = generate(KAV_ALG_P256);
    k.x_peer = public_of(x_other);
    k.p_peer = public_of(p_other);
    k.p_pub = public_of(k.p_priv);
    kav_pkey_free(x_other);
    kav_pkey_free(p_other);
    g_mark_secrets = !count;

    const int nops = first < argc ? argc - first : static_cast<int>(sizeof all / sizeof all[0]);
    int failures = 0;
    for (int i = 0; i < nops; i++) {
        const char *op = first < argc ? argv[first + i] : all[i];
        kav_status s = KAV_OK;
        if (count) {
            const int reps = 20;
            run(op, k); // the first call warms up tables and caches
            CALLGRIND_ZERO_STATS;
            for (int r = 0; r < reps && s == KAV_OK; r++)
                s = run(op, k);
            CALLGRIND_DUMP_STATS_AT(op);
        } else {
            s = run(op, k);
        }
        std::printf("%-16s %s\n", op, kav_status_name(s));
        failures += s != KAV_OK;
    }
    kav_pkey_free(k.x_priv);
    kav_pkey_free(k.x_peer);
    kav_pkey_free(k.p_priv);
    kav_pkey_free(k.p_pub);
    kav_pkey_free(k.p_peer);
    kav_shutdown();
    return failures == 0 ? 0 : 1;
}
