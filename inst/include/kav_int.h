/*
 * kav_int.h - kavelin's internal functions. They are exported so that the self-checks (and the
 * native tests) can drive the runtime's hooks and switches; they are not part of the stable API.
 */
#ifndef KAV_INT_H
#define KAV_INT_H

#include "kav.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Backend (PSA) status to kav_status. */
kav_status kav_int_from_psa(int psa_status);

/* Lifecycle: 1 while the library runs; the generation; 1 while running in the given generation. */
int kav_int_ready(void);
int kav_int_generation(void);
int kav_int_current(int generation);
/* The name of the OS random source ("getrandom"). */
const char *kav_int_random_backend(void);

/* Registry internals. */
int kav_int_digest_available(kav_alg alg);
uint32_t kav_int_psa_hash(kav_alg alg);
/* The backend hash and the digest size of what kav_hash_* accept: the four digests and
 * KAV_ALG_MD5; 0 for anything else. */
uint32_t kav_int_hash_psa(kav_alg alg);
size_t kav_int_hash_size(kav_alg alg);

/* Handles, liveness and fault injection. */
void *kav_int_handle_new(size_t size);
void kav_int_handle_free(void *block, size_t size);
void kav_int_live_add(int delta);
int kav_int_live_contexts(void);
void kav_int_alloc_fail_at(int n);
int kav_int_alloc_fail_pending(void);
int kav_int_step(int psa_status);
void kav_int_watch(void);
kav_status kav_int_watched_or(kav_status status);
void kav_int_random_failed(void);

/* Allocator hooks of the backend, statistics and the residue watch. */
void *kav_int_calloc(size_t count, size_t size);
void kav_int_free(void *ptr);
void kav_int_alloc_stats(double out[3]);
void kav_int_residue_arm(const void *needle, size_t len);
int kav_int_residue_disarm(void);
int kav_int_residue_control(void);

/* The backend's x86 and Arm64 acceleration (chosen at run time): kav_int_backend_portable(1)
 * makes the backend run its portable code, as on a processor without the extensions, and
 * kav_int_backend_portable(2) its first accelerated code without the forms above it (the SSE
 * form of the AES-NI code of CBC and GCM, not the AVX form), so that tests can compare every
 * path on one processor; 0 lets every path run. Returns the previous setting.
 * kav_int_backend_allowed(level) is the backend's side of the switch, asked whenever it could
 * choose code of that level (1 or 2) that this processor supports; kav_int_backend_accelerated()
 * asks it for level 1. kav_int_backend_asked returns how many times the switch was asked since
 * the last call. */
int kav_int_backend_portable(int on);
int kav_int_backend_allowed(int level);
int kav_int_backend_accelerated(void);
int kav_int_backend_asked(void);

/* Random source switches (the two script hooks are stubs on this system). */
void kav_int_random_fail(int on);
int kav_int_random_enosys(int on);
int kav_int_random_script(const int *steps, int count);

/* Overlap tests. */
int kav_int_spans_overlap(const void *a, size_t a_len, const void *b, size_t b_len);
int kav_int_overlaps(const void *in, const void *out, size_t len);

/* Shared argument checks of the one-shot digest and HMAC. */
kav_status kav_int_digest_args(kav_alg alg, const uint8_t *data, size_t data_len, uint8_t *out,
                               size_t out_size, size_t *out_len);
/* Imports an HMAC key the way kavelin prepares it (long keys hashed, an empty key as one zero
 * byte). On success *key_id holds a volatile backend key the caller must destroy. */
kav_status kav_int_hmac_import(kav_alg alg, const uint8_t *key, size_t key_len, uint32_t mac_alg,
                               uint32_t *key_id);

/* Resumable PBKDF2-HMAC: the derivation of kav_pbkdf2_hmac, advanced a bounded number of HMAC
 * computations at a time, so that a caller can look for an interrupt between two steps. The
 * state holds the HMAC states of the password (inner and outer, and the inner one with the salt
 * absorbed, each computed once), the running U and T of the current block and the position; it
 * counts as a live context, is an allocation point, and is wiped when freed. Neither the
 * password nor the salt is kept.
 * kav_int_pbkdf2_new: the checks of kav_pbkdf2_hmac in its order, with `out` the pointer that
 *   receives the state (null: KAV_ERR_INVALID_ARGUMENT) and out_len the length to derive; an
 *   out_len beyond 4294967295 digest blocks gives KAV_ERR_BACKEND, as the backend's limit does;
 *   KAV_ERR_MEMORY when the state cannot be had.
 * kav_int_pbkdf2_step: computes at most max_hmacs HMACs (at least one), writes every block it
 *   completes into out, and sets *done to 1 once all out_len bytes are written (0 before). A null
 *   state, out or done, or an out_len other than the one given to new, gives
 *   KAV_ERR_INVALID_ARGUMENT and touches nothing. Past those checks, a library stopped since new
 *   gives KAV_ERR_NOT_READY; that and every other failure wipe all of out and spend the state:
 *   every later step fails the same way.
 * kav_int_pbkdf2_free: null allowed. */
typedef struct kav_int_pbkdf2 kav_int_pbkdf2;
kav_status kav_int_pbkdf2_new(kav_alg alg, const uint8_t *password, size_t password_len,
                              const uint8_t *salt, size_t salt_len, uint32_t iterations,
                              size_t out_len, kav_int_pbkdf2 **out);
kav_status kav_int_pbkdf2_step(kav_int_pbkdf2 *state, uint8_t *out, size_t out_len,
                               uint32_t max_hmacs, int *done);
void kav_int_pbkdf2_free(kav_int_pbkdf2 *state);

/* Key objects and the bridges between key handles and temporary backend keys. */
kav_alg kav_int_pkey_kind(uint16_t key_type, size_t bits);
kav_status kav_int_pkey_from_backend(uint32_t key_id, int want_private, kav_pkey **out);
kav_status kav_int_pkey_to_backend(const kav_pkey *key, uint32_t alg, uint32_t usage,
                                   uint32_t *key_id);
kav_status kav_int_pkey_public_handle(const kav_pkey *key, kav_pkey **out);
/* The public key in the raw public encoding, in a fresh C-heap buffer the caller frees. */
kav_status kav_int_pkey_public_bytes(const kav_pkey *key, uint8_t **out, size_t *out_len);
void kav_int_x25519_keep_original(kav_pkey *key, const uint8_t *original);

/* Key parsing. */
kav_status kav_int_pkey_parse(const uint8_t *in, size_t in_len, int private_key, kav_pkey **out);
int kav_int_pem_begin(const uint8_t *in, size_t in_len, size_t pos, size_t *begin,
                      const uint8_t **label, size_t *label_len);
size_t kav_int_rsa_modulus_bits(const uint8_t *der, size_t len, int depth, int *is_private);
int kav_int_is_rsa_alg_id(unsigned char **p, const unsigned char *end);
const uint8_t *kav_int_x25519_pkcs8_key(const uint8_t *der, size_t len);

/* The subject's public key of an X.509 certificate; no signature, chain or date is checked.
 * kav_int_cert_spki: walks DER Certificate bytes (which must end with the Certificate) down to
 *   the SubjectPublicKeyInfo of its TBSCertificate and points *spki and *spki_len at it (inside
 *   der); 1 when found, else 0 with *spki null and *spki_len 0. Allocates nothing.
 * kav_int_pkey_parse_cert: the certificate as DER, or as PEM text with a "CERTIFICATE" block
 *   (the first one is read; other blocks and text around it are passed over); on success a new
 *   public handle of the subject's key. Statuses: those of kav_pkey_parse with private_key 0
 *   (the key is parsed the same way, under the same failure watch), and
 *   KAV_ERR_INVALID_ARGUMENT for input that is not a certificate: PEM text without a
 *   certificate block, a block that does not decode, or a malformed certificate. */
int kav_int_cert_spki(const uint8_t *der, size_t len, const uint8_t **spki, size_t *spki_len);
kav_status kav_int_pkey_parse_cert(const uint8_t *in, size_t in_len, kav_pkey **out);

/* Key writing. */
kav_status kav_int_pkey_spki_der(const kav_pkey *key, uint8_t **out, size_t *out_len);
size_t kav_int_sec1_der(uint8_t *out, const kav_pkey *key, const uint8_t *point, size_t point_len,
                        int with_params);

/* Raw import without the failure watch (also used by the parser for X25519 public keys). */
kav_status kav_int_pkey_import(kav_alg kind, int private_key, const uint8_t *data,
                               size_t data_len, kav_pkey **out);

/* Backend algorithms of the signature and encryption schemes, 0 for none. */
uint32_t kav_int_sign_alg(kav_alg scheme, kav_alg digest);
uint32_t kav_int_crypt_alg(kav_alg scheme, kav_alg digest);

#ifdef __cplusplus
}
#endif

#endif /* KAV_INT_H */
