/*
 * hpke.h - Hybrid Public Key Encryption (RFC 9180) in base mode, single shot: one message sealed
 * to a public key under a fresh ephemeral key, sequence number 0.
 *
 * Suites: the KEM follows from the key, DHKEM(X25519, HKDF-SHA256) (0x0020) for an X25519 key
 * and DHKEM(P-256, HKDF-SHA256) (0x0010) for a P-256 key; the KDF is HKDF-SHA256 (0x0001); the
 * AEAD is named by its RFC 9180 identifier, KAV_HPKE_AES_128_GCM or KAV_HPKE_AES_256_GCM.
 *
 * The sealed form is enc || ciphertext || tag: the encapsulated key (the ephemeral public key,
 * kav_int_hpke_enc_len bytes), then AES-GCM's ciphertext of the plaintext's length and its
 * 16-byte tag. Every intermediate secret (the Diffie-Hellman output, the KEM's shared secret, the
 * key schedule's secret, the AEAD key and nonce) lives in wiped stack buffers or inside the
 * backend and is gone when a call returns, on every path.
 *
 * Plain C declarations: the R layer and the tests include this header.
 */
#ifndef KAV_PKEY_HPKE_H
#define KAV_PKEY_HPKE_H

#include <stddef.h>
#include <stdint.h>

#include "kav.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KAV_HPKE_AES_128_GCM 1
#define KAV_HPKE_AES_256_GCM 2
#define KAV_HPKE_TAG_LEN 16
#define KAV_HPKE_ENC_MAX 65

/* The length of the encapsulated key for a key's KEM: 32 for X25519, 65 for P-256 (the
 * uncompressed point), 0 for any other key or a null one. */
size_t kav_int_hpke_enc_len(const kav_pkey *key);

/* Seals in_len bytes of `in` to `recipient` (public, or private standing for its public part)
 * with a freshly generated ephemeral key, and writes enc || ciphertext || tag to out, which must
 * hold kav_int_hpke_enc_len(recipient) + in_len + 16 bytes; *out_len is that length on success
 * and 0 otherwise. info and aad may be null when their length is 0.
 * Statuses, in the order checked: KAV_ERR_INVALID_ARGUMENT (a null pointer where bytes or a
 * result are needed), KAV_ERR_NOT_READY, KAV_ERR_UNSUPPORTED (a key of no HPKE KEM, an unknown
 * AEAD identifier), KAV_ERR_BAD_LENGTH (out too small), KAV_ERR_OVERLAP (any of the out_size
 * bytes of out overlaps in, info or aad), KAV_ERR_INVALID_ARGUMENT (a recipient the agreement
 * refuses), and the backend's failures (KAV_ERR_MEMORY,
 * KAV_ERR_ENTROPY, ...). On any failure all of out is wiped. */
kav_status kav_int_hpke_seal(const kav_pkey *recipient, int aead, const uint8_t *info,
                             size_t info_len, const uint8_t *aad, size_t aad_len, const uint8_t *in,
                             size_t in_len, uint8_t *out, size_t out_size, size_t *out_len);

/* kav_int_hpke_seal with a given ephemeral key pair instead of a fresh one: for known-answer
 * tests only (an ephemeral key must never be used twice). The ephemeral key must be private and
 * of the recipient's kind, else KAV_ERR_INVALID_ARGUMENT. */
kav_status kav_int_hpke_seal_with(const kav_pkey *recipient, const kav_pkey *ephemeral, int aead,
                                  const uint8_t *info, size_t info_len, const uint8_t *aad,
                                  size_t aad_len, const uint8_t *in, size_t in_len, uint8_t *out,
                                  size_t out_size, size_t *out_len);

/* Opens enc || ciphertext || tag with the recipient's private key and writes the plaintext,
 * sealed_len - kav_int_hpke_enc_len(key) - 16 bytes, to out; *out_len is that length on success
 * and 0 otherwise.
 * Statuses, in the order checked: KAV_ERR_INVALID_ARGUMENT (a null pointer where bytes or a
 * result are needed), KAV_ERR_NOT_READY, KAV_ERR_UNSUPPORTED (a key of no HPKE KEM, an unknown
 * AEAD identifier), KAV_ERR_INVALID_ARGUMENT (a public key), KAV_ERR_AUTH (sealed shorter than
 * enc and a tag), KAV_ERR_BAD_LENGTH (out too small for the plaintext), KAV_ERR_OVERLAP (any of
 * the out_size bytes of out overlaps sealed, info or aad). Once the arguments are accepted, every
 * failure is KAV_ERR_AUTH, whichever step refused (an enc that is no point of the curve, an
 * agreement giving the all-zero X25519 value, the tag), unless memory or the random source failed
 * (KAV_ERR_MEMORY, KAV_ERR_ENTROPY). On any failure all of out is wiped and no plaintext is
 * released. */
kav_status kav_int_hpke_open(const kav_pkey *key, int aead, const uint8_t *info, size_t info_len,
                             const uint8_t *aad, size_t aad_len, const uint8_t *sealed,
                             size_t sealed_len, uint8_t *out, size_t out_size, size_t *out_len);

#ifdef __cplusplus
}
#endif

#endif /* KAV_PKEY_HPKE_H */
