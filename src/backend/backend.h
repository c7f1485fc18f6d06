/*
 * The one place where kavelin includes the backend's headers, and the adapter for the few calls
 * that differ between backend versions (Mbed TLS 3.6 here; TF-PSA-Crypto 1.x names them
 * mbedtls_pk_parse_key without RNG arguments, mbedtls_pk_write_pubkey_psa and
 * mbedtls_aes_get_implementation). A move to another backend version touches adapter.cpp only.
 */
#ifndef KAV_BACKEND_H
#define KAV_BACKEND_H

#include <stddef.h>
#include <stdint.h>

#include <psa/crypto.h>

#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/version.h>

/* Some backend headers have no C++ linkage guards of their own. */
#ifdef __cplusplus
extern "C" {
#endif
#include <mbedtls/constant_time.h>
#include <mbedtls/pem.h>
#include <mbedtls/psa_util.h>
#ifdef __cplusplus
}
#endif

/* The adapter is private to kavelin's shared object: hidden where the object format marks symbol
 * visibility. A Windows object has no such mark; there src/Makevars.win leaves kav_backend_* out
 * of the DLL's export list by name. */
#if defined(_WIN32)
#define KAV_BACKEND_API
#else
#define KAV_BACKEND_API __attribute__((visibility("hidden")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The backend's name and its own version string, as linked. */
KAV_BACKEND_API const char *kav_backend_name(void);
KAV_BACKEND_API const char *kav_backend_version(void);

/* Parses a private key (PEM or DER). As in the PSA-based releases, an RSA key that the PSA key
 * store cannot hold (above 4096 bits, or not a whole number of bytes) is refused with
 * MBEDTLS_ERR_PK_FEATURE_UNAVAILABLE, and an allocation failure is PSA_ERROR_INSUFFICIENT_MEMORY.
 * An RSA private key whose numbers do not agree (n is not p q, d does not invert e, or dP, dQ or
 * qInv is wrong) is refused with MBEDTLS_ERR_RSA_KEY_CHECK_FAILED: 3.6 parses such a key and
 * only fails later, when asked what the key can be used for.
 * Any randomness the parse needs (blinding while checking an RSA or EC private key) is drawn from
 * the PSA random generator, so it too ends in mbedtls_psa_external_get_random. Returns the
 * backend's status (0 on success).
 */
KAV_BACKEND_API int kav_backend_pk_parse_key(mbedtls_pk_context *pk, const unsigned char *key,
                                             size_t key_len, const unsigned char *pwd,
                                             size_t pwd_len);

/* Parses a public key (PEM or DER), with the refusals of kav_backend_pk_parse_key. Returns the
 * backend's status (0 on success). */
KAV_BACKEND_API int kav_backend_pk_parse_public_key(mbedtls_pk_context *pk,
                                                    const unsigned char *key, size_t key_len);

/* Moves the key that pk holds into the PSA key store with the given attributes (the type says
 * whether the private key or only the public key goes in). For RSA the key is written out in a
 * buffer sized from its own numbers: 3.6 sizes that buffer for two primes of equal length and a
 * public exponent below 2^32, and so refuses valid keys with primes of different sizes or a
 * larger exponent. Returns 0 or a PSA status (PSA_ERROR_INSUFFICIENT_MEMORY for a failed
 * allocation), and the new key through key_id (null on failure). */
KAV_BACKEND_API int kav_backend_pk_import_into_psa(const mbedtls_pk_context *pk,
                                                   const psa_key_attributes_t *attributes,
                                                   psa_key_id_t *key_id);

/* Fills pk with the public part of the PSA key key_id, for the PK writers. For RSA the export
 * buffer is sized for an exponent as long as the modulus (3.6 assumes one below 2^32). Returns 0
 * or a PSA-numbered status. */
KAV_BACKEND_API int kav_backend_pk_copy_public_from_psa(psa_key_id_t key_id,
                                                        mbedtls_pk_context *pk);

/* Writes the raw public key of pk in the PSA export format (the EC point or Montgomery
 * u-coordinate; RSAPublicKey DER for RSA) at the start of buf. Returns the backend's status and
 * the length through out_len (0 on failure). */
KAV_BACKEND_API int kav_backend_pk_write_pubkey_psa(const mbedtls_pk_context *pk,
                                                    unsigned char *buf, size_t buf_size,
                                                    size_t *out_len);

/* Decodes the PEM block between header and footer in the NUL-terminated text, without a
 * password, into ctx, and points *der and *der_len at the decoded bytes (which ctx owns). A
 * failed allocation is PSA_ERROR_INSUFFICIENT_MEMORY, as the PSA-based releases number it; any
 * other failure is the backend's own status. */
KAV_BACKEND_API int kav_backend_pem_read(mbedtls_pem_context *ctx, const char *header,
                                         const char *footer, const unsigned char *text,
                                         const unsigned char **der, size_t *der_len);

/* Writes DER as PEM text with the given header and footer lines (each ending in a line feed),
 * followed by a zero byte that *olen counts. A buffer too small is PSA_ERROR_BUFFER_TOO_SMALL and
 * a failed allocation PSA_ERROR_INSUFFICIENT_MEMORY, as the PSA-based releases number them; any
 * other failure is the backend's own status. */
KAV_BACKEND_API int kav_backend_pem_write(const char *header, const char *footer,
                                          const unsigned char *der, size_t der_len,
                                          unsigned char *buf, size_t buf_size, size_t *olen);

/* Which AES implementation runs: 0 software, 1 Armv8 crypto extensions, 2 AES-NI in assembly,
 * 3 AES-NI through compiler intrinsics. */
KAV_BACKEND_API int kav_backend_aes_implementation(void);

#ifdef __cplusplus
}
#endif

#endif /* KAV_BACKEND_H */
