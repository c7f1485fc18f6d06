// ECDSA signatures between the fixed-width form and DER, over the backend's conversion functions.
//
// The backend's DER reader is lenient where kavelin is strict: it takes long-form lengths where
// the short form fits, a leading zero byte before a byte below 0x80, and the integer zero. So a
// DER signature is read with it and then written back with the backend's writer, which gives
// the minimal encoding, and taken only when the two are the same bytes: DER has one encoding of
// two positive integers, and that is the only one accepted.
#include "ecdsa_sig.h"

#include <string.h>

#include "kav_int.h"
// The header declares the conversions without C linkage of its own.
extern "C" {
#include "mbedtls/psa_util.h"
}

static_assert(MBEDTLS_ECDSA_MAX_SIG_LEN(KAV_ECDSA_SIZE_MAX * 8) == KAV_ECDSA_DER_MAX,
              "the documented bound is the backend's for the largest size");

namespace
{

bool size_ok(size_t size)
{
    return size != 0 && size <= KAV_ECDSA_SIZE_MAX;
}

} // namespace

extern "C" kav_status kav_int_ecdsa_sig_to_der(const uint8_t *raw, size_t raw_len, size_t size,
                                               uint8_t *out, size_t out_size, size_t *out_len)
{
    if (out_len == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    *out_len = 0;
    if (raw == nullptr || out == nullptr || !size_ok(size) || raw_len != 2 * size)
        return KAV_ERR_INVALID_ARGUMENT;
    uint8_t der[KAV_ECDSA_DER_MAX];
    size_t len = 0;
    // The size is given in bytes; the backend counts bits and rounds up to whole bytes.
    int ret = mbedtls_ecdsa_raw_to_der(size * 8, raw, raw_len, der, sizeof der, &len);
    kav_status st = KAV_OK;
    if (ret != 0)
        st = KAV_ERR_INVALID_ARGUMENT;
    else if (len > out_size)
        st = KAV_ERR_BAD_LENGTH;
    if (st == KAV_OK) {
        memcpy(out, der, len);
        *out_len = len;
    } else {
        kav_secure_zero(out, out_size);
    }
    kav_secure_zero(der, sizeof der);
    return st;
}

extern "C" kav_status kav_int_ecdsa_sig_from_der(const uint8_t *der, size_t der_len, size_t size,
                                                 uint8_t *out, size_t out_size, size_t *out_len)
{
    if (out_len == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    *out_len = 0;
    if ((der == nullptr && der_len != 0) || out == nullptr || !size_ok(size))
        return KAV_ERR_INVALID_ARGUMENT;
    if (out_size < 2 * size) {
        kav_secure_zero(out, out_size);
        return KAV_ERR_BAD_LENGTH;
    }
    kav_status st = KAV_ERR_INVALID_ARGUMENT;
    uint8_t raw[2 * KAV_ECDSA_SIZE_MAX];
    uint8_t again[KAV_ECDSA_DER_MAX];
    size_t raw_len = 0, again_len = 0;
    // Anything longer than the longest encoding is refused before it is parsed.
    if (der_len != 0 && der_len <= KAV_ECDSA_DER_MAX &&
        mbedtls_ecdsa_der_to_raw(size * 8, der, der_len, raw, sizeof raw, &raw_len) == 0 &&
        raw_len == 2 * size &&
        mbedtls_ecdsa_raw_to_der(size * 8, raw, raw_len, again, sizeof again, &again_len) == 0 &&
        again_len == der_len && memcmp(again, der, der_len) == 0) {
        memcpy(out, raw, raw_len);
        *out_len = raw_len;
        st = KAV_OK;
    } else {
        kav_secure_zero(out, out_size);
    }
    kav_secure_zero(raw, sizeof raw);
    kav_secure_zero(again, sizeof again);
    return st;
}
