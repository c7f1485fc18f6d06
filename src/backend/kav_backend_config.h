/*
 * kavelin's configuration of the Mbed TLS crypto library.
 *
 * Applied on top of the library's default configuration (as MBEDTLS_USER_CONFIG_FILE) both when
 * the backend is built and when kavelin's own sources are compiled, so that operation objects
 * and attribute records have one layout on both sides.
 */
#ifndef KAV_BACKEND_CONFIG_H
#define KAV_BACKEND_CONFIG_H

#include <stddef.h>

/* All dynamic memory of the backend goes through kavelin's allocator hooks, which count
 * allocations, can be made to fail, and can watch freed blocks for secret residue. */
#ifdef __cplusplus
extern "C" {
#endif
void *kav_int_calloc(size_t count, size_t size);
void kav_int_free(void *ptr);
int kav_int_backend_allowed(int level);
#ifdef __cplusplus
}
#endif
#define MBEDTLS_PLATFORM_C
#define MBEDTLS_PLATFORM_MEMORY
#define MBEDTLS_PLATFORM_CALLOC_MACRO kav_int_calloc
#define MBEDTLS_PLATFORM_FREE_MACRO kav_int_free

/* All randomness comes from mbedtls_psa_external_get_random, kavelin's hook over the kernel's
 * random source. The backend's own entropy collector and DRBG seeding are left out so that no
 * other road to random bytes exists. (HMAC_DRBG stays: deterministic ECDSA is built on it.) */
#define MBEDTLS_PSA_CRYPTO_EXTERNAL_RNG
#undef MBEDTLS_ENTROPY_C
#undef MBEDTLS_CTR_DRBG_C
#undef MBEDTLS_PSA_INJECT_ENTROPY

/* The PSA mechanisms come from the PSA crypto configuration; PBKDF2-HMAC is only built this way. */
#define MBEDTLS_PSA_CRYPTO_CONFIG

/* The backend copies caller buffers before it reads or writes them (through the hooks above);
 * kavelin relies on that, so exclusive buffers must never be assumed. */
#undef MBEDTLS_PSA_ASSUME_EXCLUSIVE_BUFFERS

/* One thread, no file system, no TLS, no X.509, no networking. */
#undef MBEDTLS_THREADING_C
#undef MBEDTLS_THREADING_PTHREAD
#undef MBEDTLS_THREADING_ALT
#undef MBEDTLS_FS_IO
#undef MBEDTLS_PSA_ITS_FILE_C
#undef MBEDTLS_PSA_CRYPTO_STORAGE_C
#undef MBEDTLS_DEBUG_C
#undef MBEDTLS_NET_C
#undef MBEDTLS_TIMING_C
#undef MBEDTLS_SSL_ALL_ALERT_MESSAGES
#undef MBEDTLS_SSL_DTLS_CONNECTION_ID
#undef MBEDTLS_SSL_DTLS_CONNECTION_ID_COMPAT
#undef MBEDTLS_SSL_CONTEXT_SERIALIZATION
#undef MBEDTLS_SSL_ENCRYPT_THEN_MAC
#undef MBEDTLS_SSL_EXTENDED_MASTER_SECRET
#undef MBEDTLS_SSL_KEEP_PEER_CERTIFICATE
#undef MBEDTLS_SSL_KEYING_MATERIAL_EXPORT
#undef MBEDTLS_SSL_RENEGOTIATION
#undef MBEDTLS_SSL_MAX_FRAGMENT_LENGTH
#undef MBEDTLS_SSL_PROTO_TLS1_2
#undef MBEDTLS_SSL_PROTO_TLS1_3
#undef MBEDTLS_SSL_TLS1_3_COMPATIBILITY_MODE
#undef MBEDTLS_SSL_TLS1_3_KEY_EXCHANGE_MODE_PSK_ENABLED
#undef MBEDTLS_SSL_TLS1_3_KEY_EXCHANGE_MODE_EPHEMERAL_ENABLED
#undef MBEDTLS_SSL_TLS1_3_KEY_EXCHANGE_MODE_PSK_EPHEMERAL_ENABLED
#undef MBEDTLS_SSL_PROTO_DTLS
#undef MBEDTLS_SSL_ALPN
#undef MBEDTLS_SSL_DTLS_ANTI_REPLAY
#undef MBEDTLS_SSL_DTLS_HELLO_VERIFY
#undef MBEDTLS_SSL_DTLS_CLIENT_PORT_REUSE
#undef MBEDTLS_SSL_SESSION_TICKETS
#undef MBEDTLS_SSL_SERVER_NAME_INDICATION
#undef MBEDTLS_SSL_CACHE_C
#undef MBEDTLS_SSL_COOKIE_C
#undef MBEDTLS_SSL_TICKET_C
#undef MBEDTLS_SSL_CLI_C
#undef MBEDTLS_SSL_SRV_C
#undef MBEDTLS_SSL_TLS_C
#undef MBEDTLS_X509_RSASSA_PSS_SUPPORT
#undef MBEDTLS_X509_USE_C
#undef MBEDTLS_X509_CRT_PARSE_C
#undef MBEDTLS_X509_CRL_PARSE_C
#undef MBEDTLS_X509_CSR_PARSE_C
#undef MBEDTLS_X509_CREATE_C
#undef MBEDTLS_X509_CRT_WRITE_C
#undef MBEDTLS_X509_CSR_WRITE_C
#undef MBEDTLS_PKCS7_C
#undef MBEDTLS_SELF_TEST

/* What kavelin uses and must therefore be present: RSA up to 4096 bits (PKCS#1 v1.5 and OAEP
 * encryption, PKCS#1 v1.5 and PSS signatures), SECP R1 256/384/521 and X25519, ECDSA and
 * deterministic ECDSA, ECDH, SHA-1 and SHA-2, HMAC, AES (with AES-NI) in CBC and GCM, PBKDF2-HMAC,
 * PK parsing and writing, PEM with Base64, ASN.1. Stated here so that a change of the defaults
 * cannot silently remove them. */
#define MBEDTLS_AES_C
#define MBEDTLS_AESNI_C
#define MBEDTLS_CIPHER_MODE_CBC
#define MBEDTLS_GCM_C
#define MBEDTLS_SHA1_C
#define MBEDTLS_SHA224_C
#define MBEDTLS_SHA256_C
#define MBEDTLS_SHA384_C
#define MBEDTLS_SHA512_C
#define MBEDTLS_MD_C
#define MBEDTLS_HMAC_DRBG_C
#define MBEDTLS_BIGNUM_C
#define MBEDTLS_RSA_C
#define MBEDTLS_PKCS1_V15
#define MBEDTLS_PKCS1_V21
#define MBEDTLS_GENPRIME
#define MBEDTLS_ECP_C
#define MBEDTLS_ECDSA_C
#define MBEDTLS_ECDSA_DETERMINISTIC
#define MBEDTLS_ECDH_C
#define MBEDTLS_ECP_DP_SECP256R1_ENABLED
#define MBEDTLS_ECP_DP_SECP384R1_ENABLED
#define MBEDTLS_ECP_DP_SECP521R1_ENABLED
#define MBEDTLS_ECP_DP_CURVE25519_ENABLED
#define MBEDTLS_PK_C
#define MBEDTLS_PK_PARSE_C
#define MBEDTLS_PK_WRITE_C
#define MBEDTLS_PEM_PARSE_C
#define MBEDTLS_PEM_WRITE_C
#define MBEDTLS_BASE64_C
#define MBEDTLS_ASN1_PARSE_C
#define MBEDTLS_ASN1_WRITE_C
#define MBEDTLS_OID_C
#define MBEDTLS_PKCS5_C
#define MBEDTLS_PSA_CRYPTO_C

/* Every run-time choice of code for processor extensions in the backend asks one switch
 * (library/accel_switch.h, backend patch 0030): kavelin's kav_int_backend_allowed, through
 * which the native tests force the code of a lower level (kav_int_backend_portable) and compare
 * the levels on this processor. */
#define MBEDTLS_ACCELERATION_HOOK kav_int_backend_allowed

/* x86-64 acceleration, chosen at run time by CPUID with the portable code as the fallback
 * (backend patches 0005 to 0007): SHA-256 and SHA-1 with the SHA extensions; AES-NI with several
 * blocks in flight for CBC and GCM, and GHASH over several blocks per reduction, the GHASH worked
 * into the AES rounds; where the processor has AVX (and the operating system its state), the
 * same code in the VEX encoding, with the SSE form as its fallback. Measured as the backend's own
 * calls beside OpenSSL 3.0's EVP calls in one program, interleaved, on 16 KiB (best of 9 passes
 * on this shared machine): AES-128-GCM seal 1.30 times OpenSSL's time before, 1.18 with three
 * carry-less products per block instead of four, 1.12 with the GHASH worked into the rounds,
 * 0.98 to 1.01 in the VEX encoding; AES-256-CBC decryption 1.05 to 1.08. Through the PSA calls
 * a fifth to a third more goes to the backend's local copies of the caller's buffers (zeroed
 * blocks, a copy in and a copy out). */
#define MBEDTLS_SHA256_USE_X86_SHA_NI_IF_PRESENT
#define MBEDTLS_SHA1_USE_X86_SHA_NI_IF_PRESENT
#define MBEDTLS_AESNI_MULTIBLOCK

/* SHA-512 and SHA-384 with AVX2 and BMI2 (backend patch 0008): the message schedule of two blocks
 * in the vector registers, the rounds with the BMI2 rotations. Chosen at run time by CPUID, and
 * asking the same switch as the x86 code above. */
#define MBEDTLS_SHA512_USE_X86_AVX2_IF_PRESENT

/* Public-key tuning: none of the window options gains, so the backend's defaults stay. Measured
 * here as instructions per operation through kavelin's C API (cachegrind: the timings of this
 * shared machine scatter by more than the differences):
 *   MBEDTLS_MPI_WINDOW_SIZE 2, 3 (default), 4, 6: RSA-2048 private-key operation 54.2, 50.7,
 *     50.7, 53.4 million (the constant-time table scan grows with the window); RSA verification,
 *     ECDSA and ECDH unchanged (within 1%).
 *   MBEDTLS_ECP_WINDOW_SIZE 6 (default 4): no operation on P-256, P-384, P-521 or X25519 changes
 *     by more than 1% (P-256 picks a window of 4 anyway; for P-384 and P-521 the larger
 *     precomputation eats the saved additions).
 *   MBEDTLS_ECP_FIXED_POINT_OPTIM is on by default: multiplications of the base point (ECDSA
 *     signing, deriving a public key) use the backend's precomputed tables. */

/* X25519 through the HACL* code of Project Everest that the backend carries in 3rdparty/everest
 * (backend patch 0009; built into the same archive by tools/bootstrap and configure): agreement,
 * key generation and public keys, after the backend's own checks of the scalar and the peer's
 * point. It allocates nothing and draws no random bytes. The portable switch puts the generic
 * Montgomery ladder back, so that the tests can compare the two. Measured through kavelin's C
 * API with callgrind (tests/native/ct), in instructions per operation: agreement 8.1 million on
 * the generic ladder, 1.1 million with HACL* at -O2, 0.53 million at -O3.
 */
#define MBEDTLS_ECP_CURVE25519_EVEREST_ENABLED
#define MBEDTLS_ECP_CURVE25519_EVEREST_ACTIVE() kav_int_backend_allowed(1)

/* P-256 through kavelin's own driver (src/backend/p256, laid into the backend's tree and built
 * in place of p256-m by backend patch 0020): fiat-crypto's verified field arithmetic, complete
 * projective formulas, the precomputed comb of the base point, a combined double multiplication
 * for verification, constant time for every secret, no heap. The PSA driver wrappers call it
 * before the built-in code for randomized ECDSA signing, ECDSA verification, ECDH, key
 * generation, import and public keys of P-256 keys; deterministic ECDSA stays built in. Each
 * entry point asks kav_int_backend_accelerated() first and declines when the portable switch is
 * on, so the built-in code (kept complete by MBEDTLS_PSA_P256M_DRIVER_KEEP_BUILTIN) runs instead.
 * Instructions per operation through kavelin's C API (callgrind, tests/native/ct), built-in /
 * driver: ECDSA signing 3.8 / 0.73 million, ECDH 8.6 / 1.74 million, key generation with its
 * public key 3.1 / 0.59 million; ECDSA verification about 16.8 / 2.1 million. Time per
 * operation beside OpenSSL 3.0's `openssl speed` on this shared machine, interleaved, best of 5
 * passes: signing 82 / 26 us, verification 195 / 76 us, ECDH 162 / 58 us (2.6x to 3.1x).
 * (p256-m itself is built for code size, 32-bit limbs and no tables, and is slower here than the
 * built-in code: 27.5 against 3.8 million instructions per ECDSA signature.) */
#define MBEDTLS_PSA_P256M_DRIVER_ENABLED
#define MBEDTLS_PSA_P256M_DRIVER_KEEP_BUILTIN

/* Arm64 acceleration, chosen at run time from the processor's capabilities (getauxval on Linux)
 * with the portable code as the fallback: AES with the Armv8-A Cryptographic Extension, GHASH
 * with its polynomial multiply (PMULL), and SHA-256 with its SHA-2 instructions. The same switch
 * as above lets the tests force the portable code (backend patch 0010). 32-bit Arm builds keep
 * the portable code. */
#if defined(__aarch64__)
#define MBEDTLS_AESCE_C
#define MBEDTLS_SHA256_USE_ARMV8_A_CRYPTO_IF_PRESENT
#else
#undef MBEDTLS_AESCE_C
#endif

/* Big-number arithmetic (RSA, P-384, P-521): the multiply-accumulate loop under the Montgomery
 * multiplication and the schoolbook product with MULX/ADCX/ADOX (BMI2 + ADX), and a dedicated
 * Montgomery squaring for the exponentiations, chosen at run time by CPUID and by the switch
 * above, with the backend's generic code as the fallback (backend patch 0011; patch 0012 makes
 * the constant-time inverse of the RSA blinding values and the curves cheaper on every processor).
 * Measured per RSA-2048 private-key operation through kavelin's C API on this (shared, loaded)
 * machine, best of batches in CPU time: 3.9 to 4.0 ms with the generic code; 2.7 to 3.0 with
 * MULX/ADCX/ADOX; 2.2 to 2.5 with the cheaper inverse as well; 2.2 to 2.3 with the squaring as
 * well. ECDSA signing on P-384 and P-521 went from 0.55 and 0.88 ms to 0.39 and 0.62 ms.
 * The constant-time GCD and inverse by Bernstein and Yang's divsteps, 62 per batch (backend patch
 * 0031, chosen by the same switch): a 2048-bit inverse in 55 us instead of 1.2 ms, a fifth of
 * each RSA-2048 private-key operation before. */
#define MBEDTLS_MPI_USE_X86_ADX_IF_PRESENT

#endif /* KAV_BACKEND_CONFIG_H */
