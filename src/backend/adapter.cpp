// Backend-version adapter: Mbed TLS 3.6 LTS.
#include "backend.h"

#include <limits.h>
#include <string.h>

#include <mbedtls/base64.h>

#include "kav_int.h"

extern "C" {
#include "aesni.h" // internal header of the backend: the AES-NI support query
}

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

extern "C" int kav_backend_pk_parse_key(mbedtls_pk_context *pk, const unsigned char *key,
                                        size_t key_len, const unsigned char *pwd, size_t pwd_len)
{
    // 3.6 wants an RNG for the blinded consistency check of private keys; hand it the PSA
    // generator, whose entropy is kavelin's external random hook.
    return psa_storable(
        pk, psa_numbered(mbedtls_pk_parse_key(pk, key, key_len, pwd, pwd_len,
                                              mbedtls_psa_get_random, MBEDTLS_PSA_RANDOM_STATE)));
}

extern "C" int kav_backend_pk_parse_public_key(mbedtls_pk_context *pk, const unsigned char *key,
                                               size_t key_len)
{
    return psa_storable(pk, psa_numbered(mbedtls_pk_parse_public_key(pk, key, key_len)));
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

extern "C" int kav_backend_aes_implementation(void)
{
#if defined(MBEDTLS_AESNI_HAVE_CODE)
    if (mbedtls_aesni_has_support(MBEDTLS_AESNI_AES)) {
        return MBEDTLS_AESNI_HAVE_CODE == 2 ? 3 : 2;
    }
#endif
    return 0;
}

// The switch the backend's run-time choice of its x86 code asks (MBEDTLS_X86_ACCELERATION_ENABLED
// in kav_backend_config.h). Only the tests set it.
namespace
{
int g_backend_portable;
unsigned g_backend_asked;
} // namespace

extern "C" int kav_int_backend_portable(int on)
{
    const int previous = g_backend_portable;
    g_backend_portable = on != 0;
    return previous;
}

extern "C" int kav_int_backend_accelerated(void)
{
    g_backend_asked++;
    return !g_backend_portable;
}

extern "C" int kav_int_backend_asked(void)
{
    const unsigned asked = g_backend_asked;
    g_backend_asked = 0;
    return asked > INT_MAX ? INT_MAX : static_cast<int>(asked);
}
