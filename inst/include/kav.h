/*
 * kav.h - the public C interface of kavelin.
 *
 * Every operation returns a kav_status (0 on success) and delivers its results through
 * out-parameters. Arguments are checked first, in a fixed order per function; nothing is written
 * before the checks pass, except that a creating function clears the caller's handle pointer as
 * soon as it knows that pointer is not null. A null pointer with length 0 is an empty buffer; a
 * null pointer with a non-zero length is KAV_ERR_INVALID_ARGUMENT. Output capacities are given by
 * the caller; a buffer that is too small gives KAV_ERR_BAD_LENGTH.
 *
 * Usable from C and C++. Other R packages compile against it with LinkingTo: kavelin.
 */
#ifndef KAV_H
#define KAV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes ----------------------------------------------------------------------- */

typedef int32_t kav_status;

#define KAV_OK 0
#define KAV_ERR_INVALID_ARGUMENT 1
#define KAV_ERR_UNSUPPORTED 2
#define KAV_ERR_BAD_LENGTH 3
#define KAV_ERR_OVERLAP 4
#define KAV_ERR_MEMORY 5
#define KAV_ERR_BACKEND 6
#define KAV_ERR_ABI 7
#define KAV_ERR_INTERNAL 8
#define KAV_ERR_NOT_READY 9
#define KAV_ERR_ENTROPY 10
#define KAV_ERR_AUTH 11

/* The message of a status ("unknown status" for anything but 0 to 11). Never null, static. */
const char *kav_status_string(int status);
/* The symbolic name of a status ("KAV_ERR_UNKNOWN" for anything but 0 to 11). Never null. */
const char *kav_status_name(int status);

/* ---- Algorithm identifiers -------------------------------------------------------------- */

typedef uint32_t kav_alg;

#define KAV_ALG_NONE 0u
#define KAV_ALG_SHA1 1u
#define KAV_ALG_SHA256 2u
#define KAV_ALG_SHA384 3u
#define KAV_ALG_SHA512 4u
/* MD5 (RFC 1321), a legacy digest for comparing with published checksums only: collisions are
 * easy to make, so it is no protection against a deliberate change. Only the digest functions
 * accept it (kav_hash_compute, kav_hash_new and so the context functions); HMAC, PBKDF2 and the
 * public-key operations refuse it with KAV_ERR_UNSUPPORTED. It is not in the algorithm registry:
 * kav_alg_name, kav_alg_by_name, kav_alg_size and kav_alg_available do not know it. Its digest
 * is KAV_MD5_SIZE bytes. */
#define KAV_ALG_MD5 5u
#define KAV_MD5_SIZE 16u
#define KAV_ALG_AES_GCM 96u
#define KAV_ALG_RSA_OAEP 97u
#define KAV_ALG_RSA_PKCS1V15_CRYPT 98u
#define KAV_ALG_RSA 192u
#define KAV_ALG_P256 193u
#define KAV_ALG_P384 194u
#define KAV_ALG_P521 195u
#define KAV_ALG_X25519 196u
#define KAV_ALG_ECDH 197u
#define KAV_ALG_RSA_PKCS1V15_SIGN 224u
#define KAV_ALG_RSA_PSS 225u
#define KAV_ALG_ECDSA 226u
#define KAV_ALG_ECDSA_DETERMINISTIC 227u
/* Verification only: RSA-PSS that accepts a salt of any length (signing with it is
 * KAV_ERR_UNSUPPORTED; KAV_ALG_RSA_PSS signs). */
#define KAV_ALG_RSA_PSS_ANY_SALT 228u

/* The lower-case name of a known identifier, or NULL. */
const char *kav_alg_name(kav_alg alg);
/* The identifier whose name equals name exactly (case-sensitive), or 0 (also for NULL). */
kav_alg kav_alg_by_name(const char *name);
/* The digest size in bytes for the four digests, 0 for anything else. */
size_t kav_alg_size(kav_alg alg);
/* 1 for each known identifier, else 0. */
int kav_alg_available(kav_alg alg);

/* ---- Lifecycle and information ---------------------------------------------------------- */

/* Starts the backend, or adds a reference when it is running.
 * KAV_ERR_INTERNAL when the count is at its maximum; a mapped backend status when the start
 * fails (the library then stays stopped). */
kav_status kav_init(void);
/* Drops a reference; the last one stops the backend and makes every digest, HMAC and AES handle
 * stale for good. KAV_ERR_INVALID_ARGUMENT when the library is not running. */
kav_status kav_shutdown(void);

#define KAV_ABI_VERSION 1u

/* Size-versioned information record. The caller sets struct_size to the number of bytes it
 * provides (at least 32); kav_get_info fills the fields that size covers and nothing beyond
 * 48 bytes. The strings are static. */
typedef struct kav_info {
    uint32_t struct_size;
    uint32_t abi_version;
    const char *backend_name;
    const char *backend_version;
    const char *random_backend;
    uint32_t hardware_acceleration; /* from 36 bytes on */
    const char *aes_implementation; /* from 48 bytes on: "software", "aesce", "aesni", "unknown" */
} kav_info;

/* KAV_ERR_INVALID_ARGUMENT for a null record, KAV_ERR_ABI when struct_size is below 32.
 * Needs no running backend. */
kav_status kav_get_info(kav_info *info);

/* ---- Random bytes and buffer utilities -------------------------------------------------- */

/* Fills out with len bytes from the operating system's random source. len 0 is KAV_OK at once.
 * KAV_ERR_INVALID_ARGUMENT for a null out; KAV_ERR_NOT_READY when stopped and KAV_ERR_ENTROPY when
 * the source fails, both with the whole output wiped. */
kav_status kav_random_bytes(uint8_t *out, size_t len);

/* 1 when the two buffers hold the same len bytes, else 0; constant time in len. Length 0 gives 1;
 * a null pointer with a non-zero length gives 0. */
int kav_equal(const uint8_t *a, const uint8_t *b, size_t len);
/* Sets len bytes to zero in a way the optimiser keeps. A null pointer does nothing. */
void kav_secure_zero(void *p, size_t len);

/* ---- Digests ---------------------------------------------------------------------------- */

typedef struct kav_hash kav_hash;

/* One-shot digest with one of the four digests or KAV_ALG_MD5. Checks: not ready
 * KAV_ERR_NOT_READY; null out, null out_len, or null data with data_len > 0
 * KAV_ERR_INVALID_ARGUMENT; not a digest KAV_ERR_UNSUPPORTED; out_size below the digest size
 * KAV_ERR_BAD_LENGTH. Then *out_len is 0 until success sets the digest size. */
kav_status kav_hash_compute(kav_alg alg, const uint8_t *data, size_t data_len, uint8_t *out,
                            size_t out_size, size_t *out_len);
/* Creates an active context. Null out_ctx KAV_ERR_INVALID_ARGUMENT (before readiness); then
 * *out_ctx is NULL until success; KAV_ERR_NOT_READY; KAV_ERR_UNSUPPORTED; KAV_ERR_MEMORY. */
kav_status kav_hash_new(kav_alg alg, kav_hash **out_ctx);
/* KAV_ERR_INVALID_ARGUMENT for a null ctx or null data with data_len > 0; KAV_ERR_NOT_READY when
 * stale; KAV_ERR_INVALID_ARGUMENT when spent. A failed backend update leaves the context spent. */
kav_status kav_hash_update(kav_hash *ctx, const uint8_t *data, size_t data_len);
/* KAV_ERR_INVALID_ARGUMENT for null out/out_len/ctx; KAV_ERR_NOT_READY when stale;
 * KAV_ERR_INVALID_ARGUMENT when spent; KAV_ERR_BAD_LENGTH (context stays active) for a short out.
 * Otherwise the context is spent after the call, whatever the backend returned. */
kav_status kav_hash_finish(kav_hash *ctx, uint8_t *out, size_t out_size, size_t *out_len);
/* Starts a fresh digest on the same context. KAV_ERR_INVALID_ARGUMENT for null; KAV_ERR_NOT_READY
 * when stale. */
kav_status kav_hash_reset(kav_hash *ctx);
/* Releases the context (null and stale contexts allowed); the record is wiped. */
void kav_hash_free(kav_hash *ctx);

/* ---- HMAC ------------------------------------------------------------------------------- */

typedef struct kav_hmac kav_hmac;

/* One-shot HMAC with a full-length tag. The checks of kav_hash_compute, then null key with
 * key_len > 0 KAV_ERR_INVALID_ARGUMENT. */
kav_status kav_hmac_compute(kav_alg alg, const uint8_t *key, size_t key_len, const uint8_t *data,
                            size_t data_len, uint8_t *out, size_t out_size, size_t *out_len);
/* Null out_ctx KAV_ERR_INVALID_ARGUMENT; *out_ctx cleared; KAV_ERR_NOT_READY; null key with
 * key_len > 0 KAV_ERR_INVALID_ARGUMENT; KAV_ERR_UNSUPPORTED; KAV_ERR_MEMORY; mapped backend status.
 */
kav_status kav_hmac_new(kav_alg alg, const uint8_t *key, size_t key_len, kav_hmac **out_ctx);
/* As kav_hash_update, kav_hash_finish, kav_hash_reset and kav_hash_free. */
kav_status kav_hmac_update(kav_hmac *ctx, const uint8_t *data, size_t data_len);
kav_status kav_hmac_finish(kav_hmac *ctx, uint8_t *out, size_t out_size, size_t *out_len);
kav_status kav_hmac_reset(kav_hmac *ctx);
void kav_hmac_free(kav_hmac *ctx);

/* ---- AES-CBC without padding ------------------------------------------------------------ */

typedef struct kav_aes kav_aes;

/* Null out KAV_ERR_INVALID_ARGUMENT; *out cleared; KAV_ERR_NOT_READY; null key
 * KAV_ERR_INVALID_ARGUMENT; key_len not 16/24/32 KAV_ERR_BAD_LENGTH; KAV_ERR_MEMORY; mapped
 * backend status. The chaining value starts as 16 zero bytes. */
kav_status kav_aes_new(const uint8_t *key, size_t key_len, kav_aes **out);
/* Releases the handle (null and stale handles allowed); a current handle's backend key is
 * destroyed, a stale one's is left alone. */
void kav_aes_free(kav_aes *aes);
/* Null handle or iv KAV_ERR_INVALID_ARGUMENT; stale KAV_ERR_NOT_READY. */
kav_status kav_aes_cbc_set_state(kav_aes *aes, const uint8_t iv[16]);
kav_status kav_aes_cbc_get_state(kav_aes *aes, uint8_t out[16]);
/* Null handle KAV_ERR_INVALID_ARGUMENT; stale KAV_ERR_NOT_READY; len 0 KAV_OK; null in/out
 * KAV_ERR_INVALID_ARGUMENT; len not a multiple of 16 KAV_ERR_BAD_LENGTH; partial overlap of in and
 * out KAV_ERR_OVERLAP (in == out is allowed). The output is not wiped on failure; the chaining
 * value changes only on success. */
kav_status kav_aes_cbc_encrypt(kav_aes *aes, const uint8_t *in, size_t len, uint8_t *out);
kav_status kav_aes_cbc_decrypt(kav_aes *aes, const uint8_t *in, size_t len, uint8_t *out);

/* ---- AES-GCM ---------------------------------------------------------------------------- */

/* One-shot AES-GCM with a 12-byte nonce and a 16-byte tag; alg must be KAV_ALG_AES_GCM.
 * Checks: KAV_ERR_NOT_READY; null key or nonce, null tag, null aad with aad_len > 0, null in or
 * out with in_len > 0 KAV_ERR_INVALID_ARGUMENT; a buffer written that overlaps a buffer it could
 * corrupt KAV_ERR_OVERLAP (in == out is allowed); KAV_ERR_UNSUPPORTED; key, nonce or (encrypt)
 * tag length KAV_ERR_BAD_LENGTH. A failed encryption wipes out and tag. */
kav_status kav_aead_encrypt(kav_alg alg, const uint8_t *key, size_t key_len, const uint8_t *nonce,
                            size_t nonce_len, const uint8_t *aad, size_t aad_len, const uint8_t *in,
                            size_t in_len, uint8_t *out, uint8_t *tag, size_t tag_len);
/* As kav_aead_encrypt, with the tag read before out. A tag mismatch, or a tag length other than
 * 16, is KAV_ERR_AUTH; every failure after validation (and KAV_ERR_AUTH) leaves out wiped. */
kav_status kav_aead_decrypt(kav_alg alg, const uint8_t *key, size_t key_len, const uint8_t *nonce,
                            size_t nonce_len, const uint8_t *aad, size_t aad_len, const uint8_t *in,
                            size_t in_len, const uint8_t *tag, size_t tag_len, uint8_t *out);

/* ---- PBKDF2-HMAC ------------------------------------------------------------------------ */

/* Derives out_len bytes. Checks: KAV_ERR_NOT_READY; null out, null password or salt with a
 * non-zero length, iterations 0 KAV_ERR_INVALID_ARGUMENT; out_len 0 KAV_ERR_BAD_LENGTH; not a
 * digest KAV_ERR_UNSUPPORTED. Any later failure leaves out all zero. */
kav_status kav_pbkdf2_hmac(kav_alg alg, const uint8_t *password, size_t password_len,
                           const uint8_t *salt, size_t salt_len, uint32_t iterations, uint8_t *out,
                           size_t out_len);

/* ---- Public-key operations -------------------------------------------------------------- */

/* One RSA (1024 to 4096 bits, a multiple of 8), P-256, P-384, P-521 or X25519 key, private (a key
 * pair) or public only. A key handle holds its key material and no backend state: it stays valid
 * across kav_shutdown and kav_init, and its operations only need the library to be running.
 * Every operation that does work reports KAV_ERR_MEMORY when an allocation failed during the call
 * and KAV_ERR_ENTROPY when the random source failed, whatever the backend made of it. */
typedef struct kav_pkey kav_pkey;

/* Wipes and releases a key handle. NULL is ignored. */
void kav_pkey_free(kav_pkey *key);
/* The key kind (KAV_ALG_RSA ... KAV_ALG_X25519), its size in bits (the RSA modulus size; 256,
 * 384, 521; 255 for X25519) and whether it is private; 0 for NULL. Need no running library. */
kav_alg kav_pkey_type(const kav_pkey *key);
size_t kav_pkey_bits(const kav_pkey *key);
int kav_pkey_is_private(const kav_pkey *key);

/* Parses a PEM or DER key. With private_key non-zero only a private key is accepted and the
 * handle is private; with 0 any key is accepted and the handle is public. In PEM text the first
 * block with a key label is taken (else the first block). Null out KAV_ERR_INVALID_ARGUMENT, then
 * *out is NULL until success; KAV_ERR_NOT_READY; null or empty input, a zero byte inside the PEM
 * block, a malformed or encrypted key, a public key when a private one is wanted
 * KAV_ERR_INVALID_ARGUMENT; another algorithm or curve, or an RSA size outside 1024..4096 or not a
 * multiple of 8, KAV_ERR_UNSUPPORTED. Encrypted private keys are never decrypted. */
kav_status kav_pkey_parse(const uint8_t *in, size_t in_len, int private_key, kav_pkey **out);

/* Key formats of kav_pkey_write. */
#define KAV_PKEY_FORMAT_TRADITIONAL_DER 1u /* PKCS#1 RSAPrivateKey/RSAPublicKey, SEC1 */
#define KAV_PKEY_FORMAT_TRADITIONAL_PEM 2u
#define KAV_PKEY_FORMAT_PKCS8_DER 3u /* PKCS#8 PrivateKeyInfo / SubjectPublicKeyInfo */
#define KAV_PKEY_FORMAT_PKCS8_PEM 4u

/* Writes the key (its public part when the key is public or public_only is non-zero) in one of
 * the four formats. Null key (with *out_len cleared), null out_len, null out
 * KAV_ERR_INVALID_ARGUMENT; KAV_ERR_NOT_READY; a format other than 1..4 KAV_ERR_INVALID_ARGUMENT;
 * the traditional form of an EC public key or of an X25519 key KAV_ERR_UNSUPPORTED; a result
 * longer than out_size (PEM: or than 8192 characters) KAV_ERR_BAD_LENGTH with out wiped. PEM text
 * has 64-character lines, single line feeds and no terminating zero. *out_len is 0 on failure. */
kav_status kav_pkey_write(const kav_pkey *key, uint32_t format, int public_only, uint8_t *out,
                          size_t out_size, size_t *out_len);

/* Generates a private key: RSA of 1024 to 4096 bits (a multiple of 8), or a curve key with bits 0
 * or the curve's own size. Null out KAV_ERR_INVALID_ARGUMENT; *out cleared; KAV_ERR_NOT_READY;
 * not a key kind KAV_ERR_UNSUPPORTED; a size outside those KAV_ERR_BAD_LENGTH. */
kav_status kav_pkey_generate(kav_alg kind, size_t bits, kav_pkey **out);
/* A new public-only handle of the same key. Null out, then null key KAV_ERR_INVALID_ARGUMENT;
 * KAV_ERR_NOT_READY. */
kav_status kav_pkey_public(const kav_pkey *key, kav_pkey **out);
/* Imports a raw key: RSA as PKCS#1 DER, a NIST private key as its big-endian scalar (32, 48, 66
 * bytes) and a public key as the uncompressed point, X25519 as 32 bytes (a private key keeps the
 * exact bytes given). Null out KAV_ERR_INVALID_ARGUMENT; *out cleared; KAV_ERR_NOT_READY; null or
 * empty data KAV_ERR_INVALID_ARGUMENT; not a key kind KAV_ERR_UNSUPPORTED; bytes refused
 * KAV_ERR_INVALID_ARGUMENT (KAV_ERR_UNSUPPORTED for an RSA key of an unsupported size). */
kav_status kav_pkey_import(kav_alg kind, int private_key, const uint8_t *data, size_t data_len,
                           kav_pkey **out);
/* Exports the raw key in the encoding kav_pkey_import takes (its public part when the key is
 * public or public_only is non-zero). KAV_ERR_NOT_READY comes first, before the arguments; null
 * out_len, out or key KAV_ERR_INVALID_ARGUMENT; a short buffer KAV_ERR_BAD_LENGTH, untouched. */
kav_status kav_pkey_export(const kav_pkey *key, int public_only, uint8_t *out, size_t out_size,
                           size_t *out_len);

/* Signs a digest: schemes KAV_ALG_RSA_PKCS1V15_SIGN and KAV_ALG_RSA_PSS (RSA keys), KAV_ALG_ECDSA
 * and KAV_ALG_ECDSA_DETERMINISTIC (NIST curves; the signature is r then s, each of the curve's
 * byte size) with any of the four digests. Checks: null sig_len, then null key, hash or sig
 * KAV_ERR_INVALID_ARGUMENT; KAV_ERR_NOT_READY; a public key KAV_ERR_INVALID_ARGUMENT; scheme or
 * digest unknown KAV_ERR_UNSUPPORTED; a key that does not suit the scheme
 * KAV_ERR_INVALID_ARGUMENT; hash_len other than the digest size, sig_size below the signature
 * size KAV_ERR_BAD_LENGTH. A backend failure wipes sig. */
kav_status kav_pkey_sign_hash(const kav_pkey *key, kav_alg scheme, kav_alg digest,
                              const uint8_t *hash, size_t hash_len, uint8_t *sig, size_t sig_size,
                              size_t *sig_len);
/* KAV_OK for a valid signature, KAV_ERR_AUTH for an invalid one or one of the wrong length; the
 * other checks as kav_pkey_sign_hash (a public key is accepted). */
kav_status kav_pkey_verify_hash(const kav_pkey *key, kav_alg scheme, kav_alg digest,
                                const uint8_t *hash, size_t hash_len, const uint8_t *sig,
                                size_t sig_len);

/* RSA encryption with KAV_ALG_RSA_OAEP (MGF1 with the same digest, empty label) or
 * KAV_ALG_RSA_PKCS1V15_CRYPT (digest 0). Null key, out or out_len, null in with in_len > 0
 * KAV_ERR_INVALID_ARGUMENT; KAV_ERR_NOT_READY; scheme/digest or a non-RSA key KAV_ERR_UNSUPPORTED;
 * out_size below the modulus size, or a plaintext too long, KAV_ERR_BAD_LENGTH. */
kav_status kav_pkey_encrypt(const kav_pkey *key, kav_alg scheme, kav_alg digest, const uint8_t *in,
                            size_t in_len, uint8_t *out, size_t out_size, size_t *out_len);
/* RSA decryption with a private key. Argument errors as above (a public key
 * KAV_ERR_INVALID_ARGUMENT); every failure of the decryption itself, a short buffer included, is
 * KAV_ERR_AUTH. Every failure wipes the whole of out and sets *out_len to 0. */
kav_status kav_pkey_decrypt(const kav_pkey *key, kav_alg scheme, kav_alg digest, const uint8_t *in,
                            size_t in_len, uint8_t *out, size_t out_size, size_t *out_len);
/* Raw ECDH / X25519 agreement of a private key with a peer key of the same kind: the shared
 * x-coordinate (32, 48, 66 bytes) or the X25519 output (32 bytes). KAV_ERR_NOT_READY first; null
 * pointers KAV_ERR_INVALID_ARGUMENT; an RSA key KAV_ERR_UNSUPPORTED; a public own key or kinds
 * that differ KAV_ERR_INVALID_ARGUMENT; a short buffer KAV_ERR_BAD_LENGTH; a peer the backend
 * refuses, or an all-zero X25519 result, KAV_ERR_INVALID_ARGUMENT. Every failure wipes out. */
kav_status kav_pkey_agree(const kav_pkey *key, const kav_pkey *peer, uint8_t *out, size_t out_size,
                          size_t *out_len);

/* ---- The function table for other packages ---------------------------------------------- */

/* The public operations as one versioned table, for the compiled code of other R packages:
 *
 *     #include <R_ext/Rdynload.h>
 *     #include <kav.h>
 *     kavelin_get_api_fn get = (kavelin_get_api_fn)R_GetCCallable("kavelin", "kavelin_get_api");
 *     const kav_api *api = get(KAV_ABI_VERSION);   // NULL: this version is not offered
 *
 * The calling package names kavelin in its NAMESPACE (import(kavelin)), so that kavelin is
 * loaded, and the table registered, before the caller looks it up; LinkingTo: kavelin gives it
 * this header. The kav_* functions are reached through the table only: they are not linked into
 * other packages. Confirm abi_version, and that struct_size is at least the sizeof(kav_api) you
 * were compiled with, before calling through a slot.
 *
 * Every slot holds the function of the same name with the kav_ prefix and behaves exactly as it
 * does. The table is filled once and never changes; callers only read it. The library stays
 * started while the package is loaded, so the table has no lifecycle entries. */
typedef struct kav_api {
    uint32_t abi_version; /* KAV_ABI_VERSION */
    uint32_t struct_size; /* sizeof(kav_api): 376 */
    const char *(*status_string)(int status);
    const char *(*status_name)(int status);
    const char *(*alg_name)(kav_alg alg);
    kav_alg (*alg_by_name)(const char *name);
    int (*alg_available)(kav_alg alg);
    size_t (*alg_size)(kav_alg alg);
    kav_status (*get_info)(kav_info *info);
    kav_status (*hash_compute)(kav_alg alg, const uint8_t *data, size_t data_len, uint8_t *out,
                               size_t out_size, size_t *out_len);
    kav_status (*hash_new)(kav_alg alg, kav_hash **out_ctx);
    kav_status (*hash_update)(kav_hash *ctx, const uint8_t *data, size_t data_len);
    kav_status (*hash_finish)(kav_hash *ctx, uint8_t *out, size_t out_size, size_t *out_len);
    kav_status (*hash_reset)(kav_hash *ctx);
    void (*hash_free)(kav_hash *ctx);
    kav_status (*hmac_compute)(kav_alg alg, const uint8_t *key, size_t key_len, const uint8_t *data,
                               size_t data_len, uint8_t *out, size_t out_size, size_t *out_len);
    kav_status (*hmac_new)(kav_alg alg, const uint8_t *key, size_t key_len, kav_hmac **out_ctx);
    kav_status (*hmac_update)(kav_hmac *ctx, const uint8_t *data, size_t data_len);
    kav_status (*hmac_finish)(kav_hmac *ctx, uint8_t *out, size_t out_size, size_t *out_len);
    kav_status (*hmac_reset)(kav_hmac *ctx);
    void (*hmac_free)(kav_hmac *ctx);
    kav_status (*aes_new)(const uint8_t *key, size_t key_len, kav_aes **out);
    void (*aes_free)(kav_aes *aes);
    kav_status (*aes_cbc_set_state)(kav_aes *aes, const uint8_t iv[16]);
    kav_status (*aes_cbc_get_state)(kav_aes *aes, uint8_t out[16]);
    kav_status (*aes_cbc_encrypt)(kav_aes *aes, const uint8_t *in, size_t len, uint8_t *out);
    kav_status (*aes_cbc_decrypt)(kav_aes *aes, const uint8_t *in, size_t len, uint8_t *out);
    int (*equal)(const uint8_t *a, const uint8_t *b, size_t len);
    void (*secure_zero)(void *p, size_t len);
    kav_status (*random_bytes)(uint8_t *out, size_t len);
    kav_status (*aead_encrypt)(kav_alg alg, const uint8_t *key, size_t key_len,
                               const uint8_t *nonce, size_t nonce_len, const uint8_t *aad,
                               size_t aad_len, const uint8_t *in, size_t in_len, uint8_t *out,
                               uint8_t *tag, size_t tag_len);
    kav_status (*aead_decrypt)(kav_alg alg, const uint8_t *key, size_t key_len,
                               const uint8_t *nonce, size_t nonce_len, const uint8_t *aad,
                               size_t aad_len, const uint8_t *in, size_t in_len, const uint8_t *tag,
                               size_t tag_len, uint8_t *out);
    kav_status (*pbkdf2_hmac)(kav_alg alg, const uint8_t *password, size_t password_len,
                              const uint8_t *salt, size_t salt_len, uint32_t iterations,
                              uint8_t *out, size_t out_len);
    kav_status (*pkey_parse)(const uint8_t *in, size_t in_len, int private_key, kav_pkey **out);
    kav_status (*pkey_generate)(kav_alg kind, size_t bits, kav_pkey **out);
    kav_status (*pkey_public)(const kav_pkey *key, kav_pkey **out);
    void (*pkey_free)(kav_pkey *key);
    kav_alg (*pkey_type)(const kav_pkey *key);
    size_t (*pkey_bits)(const kav_pkey *key);
    int (*pkey_is_private)(const kav_pkey *key);
    kav_status (*pkey_write)(const kav_pkey *key, uint32_t format, int public_only, uint8_t *out,
                             size_t out_size, size_t *out_len);
    kav_status (*pkey_sign_hash)(const kav_pkey *key, kav_alg scheme, kav_alg digest,
                                 const uint8_t *hash, size_t hash_len, uint8_t *sig,
                                 size_t sig_size, size_t *sig_len);
    kav_status (*pkey_verify_hash)(const kav_pkey *key, kav_alg scheme, kav_alg digest,
                                   const uint8_t *hash, size_t hash_len, const uint8_t *sig,
                                   size_t sig_len);
    kav_status (*pkey_encrypt)(const kav_pkey *key, kav_alg scheme, kav_alg digest,
                               const uint8_t *in, size_t in_len, uint8_t *out, size_t out_size,
                               size_t *out_len);
    kav_status (*pkey_decrypt)(const kav_pkey *key, kav_alg scheme, kav_alg digest,
                               const uint8_t *in, size_t in_len, uint8_t *out, size_t out_size,
                               size_t *out_len);
    kav_status (*pkey_import)(kav_alg kind, int private_key, const uint8_t *data, size_t data_len,
                              kav_pkey **out);
    kav_status (*pkey_export)(const kav_pkey *key, int public_only, uint8_t *out, size_t out_size,
                              size_t *out_len);
    kav_status (*pkey_agree)(const kav_pkey *key, const kav_pkey *peer, uint8_t *out,
                             size_t out_size, size_t *out_len);
} kav_api;

/* The table of ABI version abi_version, or NULL for any version but KAV_ABI_VERSION. Registered
 * with R as the C-callable "kavelin_get_api" of package "kavelin". */
const kav_api *kavelin_get_api(int abi_version);
typedef const kav_api *(*kavelin_get_api_fn)(int abi_version);

#ifdef __cplusplus
}
#endif

#endif /* KAV_H */
