/*
 * routines.h - the registered .Call routines of the digest, cipher, utility and fault-injection
 * families, and the finalizers of the handles they hold. The registration tables list them.
 */
#ifndef KAVELIN_R_ROUTINES_H
#define KAVELIN_R_ROUTINES_H

#include "binding.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Digests, HMAC and PBKDF2. */
SEXP kavelin_hash(SEXP data, SEXP algorithm);
SEXP kavelin_hmac(SEXP data, SEXP key, SEXP algorithm);
SEXP kavelin_pbkdf2(SEXP password, SEXP salt, SEXP iterations, SEXP size, SEXP algorithm);
SEXP kavelin_hash_stream_new(SEXP algorithm);
SEXP kavelin_hmac_stream_new(SEXP key, SEXP algorithm);
SEXP kavelin_stream_update(SEXP stream, SEXP data);
SEXP kavelin_stream_finish(SEXP stream);
void kavelin_hash_finalizer(SEXP xptr);
void kavelin_hmac_finalizer(SEXP xptr);
/* Added beside them (the third registration table): MD5 streams and whole vectors. */
SEXP kavelin_hash_stream_open(SEXP algorithm, SEXP key);
SEXP kavelin_hash_vector(SEXP x, SEXP algorithm, SEXP key);
/* PBKDF2 in slices with an interrupt check between two, its state held by a handle guard: out
 * (out_len bytes of native memory, or the bytes of the raw vector out_vec, else R_NilValue) is
 * wiped unless the derivation completes, also when R jumps out of it. May not return. */
kav_status kavelin_pbkdf2_run(kav_alg alg, const uint8_t *password, size_t password_len,
                              const uint8_t *salt, size_t salt_len, uint32_t iterations,
                              uint8_t *out, size_t out_len, SEXP out_vec);

/* Ciphers. */
SEXP kavelin_aes_cbc(SEXP x, SEXP key, SEXP iv, SEXP encrypt);
SEXP kavelin_aes_gcm(SEXP x, SEXP key, SEXP nonce, SEXP aad, SEXP tag, SEXP encrypt);
void kavelin_aes_finalizer(SEXP xptr);
SEXP kavelin_aes_cbc_padded(SEXP x, SEXP key, SEXP iv, SEXP encrypt, SEXP padding);
SEXP kavelin_aes_gcm_joined(SEXP x, SEXP key, SEXP nonce, SEXP aad, SEXP encrypt);

/* Keys: the routines, the key pointer's helpers and its finalizer. */
SEXP kavelin_pkey_parse(SEXP data, SEXP private_key);
SEXP kavelin_pkey_generate(SEXP type, SEXP bits);
SEXP kavelin_pkey_import(SEXP type, SEXP private_key, SEXP data);
SEXP kavelin_pkey_export(SEXP key, SEXP public_only);
SEXP kavelin_pkey_agree(SEXP key, SEXP peer);
SEXP kavelin_pkey_public(SEXP key);
SEXP kavelin_pkey_info(SEXP key);
SEXP kavelin_pkey_write(SEXP key, SEXP format, SEXP public_only);
SEXP kavelin_pkey_sign(SEXP key, SEXP scheme, SEXP hash, SEXP digest);
SEXP kavelin_pkey_verify(SEXP key, SEXP scheme, SEXP hash, SEXP digest, SEXP signature);
SEXP kavelin_pkey_crypt(SEXP key, SEXP scheme, SEXP hash, SEXP data, SEXP encrypt);
/* The handle a key pointer holds; NULL for anything else (another object, an emptied key). */
kav_pkey *kavelin_pkey_get(SEXP x);
/* An empty key pointer, already registered with kavelin_pkey_finalizer; the caller protects it. */
SEXP kavelin_pkey_new_xptr(void);
void kavelin_pkey_finalizer(SEXP xptr);
/* list(status, exact-length copy of the work buffer's first len bytes); the work buffer is
 * wiped in full whatever the status, also when R cannot allocate the result. */
SEXP kavelin_raw_result(int status, SEXP work, size_t len);

/* Base64, PEM blocks and OpenSSH keys (formats_routines.cpp documents each). */
SEXP kavelin_base64(SEXP x, SEXP encode, SEXP url, SEXP flag);
SEXP kavelin_pem_read(SEXP x, SEXP label);
SEXP kavelin_ssh_line_read(SEXP x, SEXP private_key);
SEXP kavelin_openssh_read(SEXP x, SEXP private_key);
SEXP kavelin_ssh_blob(SEXP key);
SEXP kavelin_ssh_line_write(SEXP key, SEXP comment);

/* ECDSA signatures between DER and r then s (signature_routines.cpp). */
SEXP kavelin_ecdsa_signature(SEXP sig, SEXP size, SEXP to_der);
/* HPKE base mode (hpke_routines.cpp documents both). */
SEXP kavelin_hpke_seal(SEXP data, SEXP pubkey, SEXP info, SEXP aad, SEXP aead);
SEXP kavelin_hpke_open(SEXP sealed, SEXP key, SEXP info, SEXP aad, SEXP aead);
/* Key files read whole natively, and what a key file's bytes are (key_routines.cpp). */
SEXP kavelin_key_read(SEXP source, SEXP private_key);
SEXP kavelin_key_kind(SEXP data);
/* list(status, value, fault) of the formats routines; the caller keeps value protected. */
struct kav_int_fmt_fault;
SEXP kavelin_fmt_result(kav_status st, SEXP value, const struct kav_int_fmt_fault *f);

/* Password-protected key files and key writing (keyfile_routines.cpp documents each). */
SEXP kavelin_key_decrypt(SEXP bytes, SEXP private_key, SEXP password);
SEXP kavelin_key_write(SEXP key, SEXP format, SEXP password, SEXP path);

/* Utilities and random bytes. */
SEXP kavelin_equal(SEXP x, SEXP y);
SEXP kavelin_wipe(SEXP x);
SEXP kavelin_hex(SEXP x);
SEXP kavelin_algorithms(void);
SEXP kavelin_rand_bytes(SEXP n);

/* Self-checks: live contexts, fault injection, random source and residue watch. */
SEXP kavelin_test_live_contexts(void);
SEXP kavelin_test_random_contract(void);
SEXP kavelin_test_random_fail(SEXP on);
SEXP kavelin_test_fail_at(SEXP n);
SEXP kavelin_test_alloc_stats(void);
SEXP kavelin_test_chunk_error(SEXP n);
SEXP kavelin_test_random_script(SEXP steps, SEXP n);
SEXP kavelin_test_rand_fill(SEXP x);
SEXP kavelin_test_random_enosys(SEXP on);
SEXP kavelin_test_residue_control(void);

#ifdef __cplusplus
}
#endif

#endif /* KAVELIN_R_ROUTINES_H */
