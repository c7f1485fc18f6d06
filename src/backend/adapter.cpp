// Backend-version adapter: Mbed TLS 3.6 LTS.
#include "backend.h"

#include <limits.h>
#include <string.h>

#include <initializer_list>

#include <mbedtls/base64.h>
#include <mbedtls/platform.h>

#include "kav_int.h"

extern "C" {
#include "aesni.h" // internal header of the backend: the AES-NI support query
}

#if defined(MBEDTLS_AESCE_C) && defined(__aarch64__)
// The backend's query whether its Armv8-A AES code runs (backend patch 0010). Its header is
// internal to the library and needs the library's private headers, so it is declared here.
extern "C" int mbedtls_aesce_has_support(void);
#endif

extern "C" const char *kav_backend_name(void)
{
    return "Mbed TLS";
}

extern "C" const char *kav_backend_version(void)
{
    return MBEDTLS_VERSION_STRING;
}

// 3.6 reports allocation failures of the PK and PEM modules with codes of their own; the
// PSA-based releases use PSA_ERROR_INSUFFICIENT_MEMORY and PSA_ERROR_BUFFER_TOO_SMALL.
static int psa_numbered(int ret)
{
    if (ret == MBEDTLS_ERR_PK_ALLOC_FAILED || ret == MBEDTLS_ERR_PEM_ALLOC_FAILED)
        return PSA_ERROR_INSUFFICIENT_MEMORY;
    if (ret == MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL) return PSA_ERROR_BUFFER_TOO_SMALL;
    return ret;
}

// In 3.6 the PK module keeps RSA keys of its own and takes sizes that the PSA key store refuses
// (above 4096 bits, or not a whole number of bytes); in the PSA-based releases the parse itself
// refuses them as unavailable. Do the same here, so that such a key is reported as unsupported
// rather than as a failed import of a key that parsed.
static int psa_storable(mbedtls_pk_context *pk, int ret)
{
    if (ret != 0 || mbedtls_pk_get_type(pk) != MBEDTLS_PK_RSA) return ret;
    const size_t bits = mbedtls_pk_get_bitlen(pk);
    if (bits <= PSA_VENDOR_RSA_MAX_KEY_BITS && bits % 8 == 0) return 0;
    mbedtls_pk_free(pk);
    mbedtls_pk_init(pk);
    return MBEDTLS_ERR_PK_FEATURE_UNAVAILABLE;
}

// 3.6 takes the numbers of an RSA private key as they come and checks that they agree only when
// the key is asked for its PSA attributes, which then fail as if the key could do nothing. Check
// them here, so that such a key is refused as malformed.
static int rsa_consistent(mbedtls_pk_context *pk, int ret)
{
    if (ret != 0 || mbedtls_pk_get_type(pk) != MBEDTLS_PK_RSA) return ret;
    if (mbedtls_rsa_check_privkey(mbedtls_pk_rsa(*pk)) == 0) return 0;
    mbedtls_pk_free(pk);
    mbedtls_pk_init(pk);
    return MBEDTLS_ERR_RSA_KEY_CHECK_FAILED;
}

extern "C" int kav_backend_pk_parse_key(mbedtls_pk_context *pk, const unsigned char *key,
                                        size_t key_len, const unsigned char *pwd, size_t pwd_len)
{
    // 3.6 wants an RNG for the blinded consistency check of private keys; hand it the PSA
    // generator, whose entropy is kavelin's external random hook.
    return rsa_consistent(
        pk, psa_storable(pk, psa_numbered(mbedtls_pk_parse_key(pk, key, key_len, pwd, pwd_len,
                                                               mbedtls_psa_get_random,
                                                               MBEDTLS_PSA_RANDOM_STATE))));
}

extern "C" int kav_backend_pk_parse_public_key(mbedtls_pk_context *pk, const unsigned char *key,
                                               size_t key_len)
{
    return psa_storable(pk, psa_numbered(mbedtls_pk_parse_public_key(pk, key, key_len)));
}

// Room for one DER INTEGER of an n-byte number: tag, a length of up to five bytes, a leading
// zero byte when the top bit is set, and the number.
static size_t der_integer_room(const mbedtls_mpi *x)
{
    return 1 + 5 + 1 + mbedtls_mpi_size(x);
}

extern "C" int kav_backend_pk_import_into_psa(const mbedtls_pk_context *pk,
                                              const psa_key_attributes_t *attributes,
                                              psa_key_id_t *key_id)
{
    *key_id = PSA_KEY_ID_NULL;
    if (mbedtls_pk_get_type(pk) != MBEDTLS_PK_RSA)
        return psa_numbered(mbedtls_pk_import_into_psa(pk, attributes, key_id));

    const psa_key_type_t type = psa_get_key_type(attributes);
    const bool pair = type == PSA_KEY_TYPE_RSA_KEY_PAIR;
    if (!pair && type != PSA_KEY_TYPE_RSA_PUBLIC_KEY) return PSA_ERROR_INVALID_ARGUMENT;

    // The structure's size follows from the numbers the key holds: the SEQUENCE header, the
    // version and one INTEGER for each number (n and e; then d, p, q, dP, dQ and qInv).
    const mbedtls_rsa_context *rsa = mbedtls_pk_rsa(*pk);
    size_t size = 1 + 5 + 3 + der_integer_room(&rsa->MBEDTLS_PRIVATE(N)) +
                  der_integer_room(&rsa->MBEDTLS_PRIVATE(E));
    if (pair) {
        for (const mbedtls_mpi *x :
             {&rsa->MBEDTLS_PRIVATE(D), &rsa->MBEDTLS_PRIVATE(P), &rsa->MBEDTLS_PRIVATE(Q),
              &rsa->MBEDTLS_PRIVATE(DP), &rsa->MBEDTLS_PRIVATE(DQ), &rsa->MBEDTLS_PRIVATE(QP)})
            size += der_integer_room(x);
    }
    unsigned char *buf = static_cast<unsigned char *>(mbedtls_calloc(1, size));
    if (buf == nullptr) return PSA_ERROR_INSUFFICIENT_MEMORY;

    // Both writers write backwards, ending at the end of the buffer.
    int written;
    if (pair) {
        written = mbedtls_pk_write_key_der(pk, buf, size);
    } else {
        unsigned char *p = buf + size;
        written = mbedtls_pk_write_pubkey(&p, buf, pk);
    }
    int ret;
    if (written <= 0) {
        ret = written < 0 ? psa_numbered(written) : PSA_ERROR_CORRUPTION_DETECTED;
    } else {
        ret =
            psa_import_key(attributes, buf + size - written, static_cast<size_t>(written), key_id);
    }
    mbedtls_platform_zeroize(buf, size);
    mbedtls_free(buf);
    return ret;
}

extern "C" int kav_backend_pk_copy_public_from_psa(psa_key_id_t key_id, mbedtls_pk_context *pk)
{
    psa_key_attributes_t attr = PSA_KEY_ATTRIBUTES_INIT;
    psa_status_t st = psa_get_key_attributes(key_id, &attr);
    const psa_key_type_t type = psa_get_key_type(&attr);
    const size_t bits = psa_get_key_bits(&attr);
    psa_reset_key_attributes(&attr);
    if (st != PSA_SUCCESS) return st;
    if (!PSA_KEY_TYPE_IS_RSA(type))
        return psa_numbered(mbedtls_pk_copy_public_from_psa(key_id, pk));

    // RSAPublicKey: n and e, and the backend keeps e below n.
    const size_t n_room = 1 + 5 + 1 + PSA_BITS_TO_BYTES(bits);
    const size_t size = 1 + 5 + 2 * n_room;
    unsigned char *buf = static_cast<unsigned char *>(mbedtls_calloc(1, size));
    if (buf == nullptr) return PSA_ERROR_INSUFFICIENT_MEMORY;
    size_t len = 0;
    st = psa_export_public_key(key_id, buf, size, &len);
    const int ret =
        st != PSA_SUCCESS ? st : psa_numbered(mbedtls_pk_parse_public_key(pk, buf, len));
    mbedtls_free(buf);
    return ret;
}

extern "C" int kav_backend_pem_read(mbedtls_pem_context *ctx, const char *header,
                                    const char *footer, const unsigned char *text,
                                    const unsigned char **der, size_t *der_len)
{
    *der = nullptr;
    *der_len = 0;
    size_t used = 0;
    const int ret = mbedtls_pem_read_buffer(ctx, header, footer, text, nullptr, 0, &used);
    if (ret != 0) return psa_numbered(ret);
    *der = ctx->MBEDTLS_PRIVATE(buf);
    *der_len = ctx->MBEDTLS_PRIVATE(buflen);
    return 0;
}

extern "C" int kav_backend_pem_write(const char *header, const char *footer,
                                     const unsigned char *der, size_t der_len, unsigned char *buf,
                                     size_t buf_size, size_t *olen)
{
    *olen = 0;
    return psa_numbered(
        mbedtls_pem_write_buffer(header, footer, der, der_len, buf, buf_size, olen));
}

extern "C" int kav_backend_pk_write_pubkey_psa(const mbedtls_pk_context *pk, unsigned char *buf,
                                               size_t buf_size, size_t *out_len)
{
    *out_len = 0;
    if (buf == nullptr || buf_size == 0) {
        return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    }
    // mbedtls_pk_write_pubkey writes backwards from *p; it ends at the end of buf.
    unsigned char *p = buf + buf_size;
    int written = mbedtls_pk_write_pubkey(&p, buf, pk);
    if (written < 0) {
        mbedtls_platform_zeroize(buf, buf_size);
        return written;
    }
    memmove(buf, p, (size_t)written);
    *out_len = (size_t)written;
    return 0;
}

// The numbering of TF-PSA-Crypto's mbedtls_aes_get_implementation: 0 the portable code, 1 the
// Armv8-A Cryptographic Extension, 2 and 3 AES-NI (assembly, intrinsics).
extern "C" int kav_backend_aes_implementation(void)
{
#if defined(MBEDTLS_AESNI_HAVE_CODE)
    if (mbedtls_aesni_has_support(MBEDTLS_AESNI_AES)) {
        return MBEDTLS_AESNI_HAVE_CODE == 2 ? 3 : 2;
    }
#endif
#if defined(MBEDTLS_AESCE_C) && defined(__aarch64__)
    if (mbedtls_aesce_has_support()) return 1;
#endif
    return 0;
}

// The switch that every run-time choice of code for processor extensions in the backend asks
// (MBEDTLS_ACCELERATION_HOOK in kav_backend_config.h, library/accel_switch.h in the backend),
// with the level of the code it would take: 1 for code in place of the portable code, 2 for code
// in place of that of level 1 (the AVX form of the AES-NI code). Only the tests set it.
namespace
{
int g_backend_portable;
unsigned g_backend_asked;
} // namespace

extern "C" int kav_int_backend_portable(int on)
{
    const int previous = g_backend_portable;
    g_backend_portable = on == 1 || on == 2 ? on : on != 0;
    return previous;
}

extern "C" int kav_int_backend_allowed(int level)
{
    g_backend_asked++;
    switch (g_backend_portable) {
    case 0: return 1;
    case 2: return level <= 1;
    default: return 0;
    }
}

extern "C" int kav_int_backend_accelerated(void)
{
    return kav_int_backend_allowed(1);
}

extern "C" int kav_int_backend_asked(void)
{
    const unsigned asked = g_backend_asked;
    g_backend_asked = 0;
    return asked > INT_MAX ? INT_MAX : static_cast<int>(asked);
}
