/*
 * ecdsa_sig.h - ECDSA signatures between the fixed-width form (r then s, each an unsigned
 * big-endian integer left-padded to the curve's size, as PSA, JOSE and COSE give them) and DER
 * (the Ecdsa-Sig-Value SEQUENCE { INTEGER r, INTEGER s } of X.509, TLS and the openssl command).
 *
 * Internal to kavelin, in the conventions of formats.h: a kav_status, arguments checked first,
 * *out_len = 0 until success, the output wiped on failure.
 */
#ifndef KAV_FORMATS_ECDSA_SIG_H
#define KAV_FORMATS_ECDSA_SIG_H

#include <stddef.h>
#include <stdint.h>

#include "kav.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The largest curve size in bytes (P-521), and the longest DER of two integers of that size (with
 * their top bits set, so each takes a sign byte). */
#define KAV_ECDSA_SIZE_MAX 66
#define KAV_ECDSA_DER_MAX 141

/* The minimal DER of the signature raw (2 * size bytes). size 0 or above KAV_ECDSA_SIZE_MAX,
 * raw_len other than 2 * size, a null pointer: KAV_ERR_INVALID_ARGUMENT; out_size below the
 * encoding's length: KAV_ERR_BAD_LENGTH; r or s zero (no signature has them):
 * KAV_ERR_INVALID_ARGUMENT. */
kav_status kav_int_ecdsa_sig_to_der(const uint8_t *raw, size_t raw_len, size_t size, uint8_t *out,
                                    size_t out_size, size_t *out_len);

/* The fixed-width form (2 * size bytes into out) of a DER signature. Only the one encoding that
 * kav_int_ecdsa_sig_to_der gives is taken: a long-form length where the short form fits, a
 * leading zero byte the sign does not need, a negative or zero integer, an integer longer than
 * size bytes, another tag, or bytes after the SEQUENCE are KAV_ERR_INVALID_ARGUMENT. Argument
 * errors as above; out_size below 2 * size: KAV_ERR_BAD_LENGTH. */
kav_status kav_int_ecdsa_sig_from_der(const uint8_t *der, size_t der_len, size_t size, uint8_t *out,
                                      size_t out_size, size_t *out_len);

#ifdef __cplusplus
}
#endif

#endif
