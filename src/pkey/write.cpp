// Writing key handles as PKCS#1, SEC1, PKCS#8 and SubjectPublicKeyInfo, DER or PEM. The private
// structures are built here from the handle's material; SubjectPublicKeyInfo comes from the
// backend's PK writer and the PEM armour from its PEM writer. Every temporary that held key bytes
// is wiped before it is released.
#include <stdio.h>
#include <string.h>

#include "pkey.h"

namespace
{

constexpr size_t kMaxPemText = 8192;
constexpr size_t kSpkiBuffer = 8192;

// Curve OIDs as complete TLVs.
constexpr uint8_t kOidP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr uint8_t kOidP384[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr uint8_t kOidP521[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
// id-ecPublicKey, as a TLV.
constexpr uint8_t kOidEcPublicKey[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
// version 0 and the rsaEncryption AlgorithmIdentifier with NULL parameters.
constexpr uint8_t kRsaPkcs8Head[] = {0x02, 0x01, 0x00, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86,
                                     0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
// The whole X25519 PrivateKeyInfo before the 32 key bytes.
constexpr uint8_t kX25519Pkcs8Head[] = {0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                        0x03, 0x2B, 0x65, 0x6E, 0x04, 0x22, 0x04, 0x20};
constexpr uint8_t kVersion0[] = {0x02, 0x01, 0x00};
constexpr uint8_t kVersion1[] = {0x02, 0x01, 0x01};

// The builder writes at most two length bytes after 0x82.
constexpr size_t kMaxRsaPkcs8Material = 65471;

struct Oid {
    const uint8_t *p;
    size_t n;
};

Oid curve_oid(kav_alg kind)
{
    switch (kind) {
    case KAV_ALG_P256: return {kOidP256, sizeof kOidP256};
    case KAV_ALG_P384: return {kOidP384, sizeof kOidP384};
    default: return {kOidP521, sizeof kOidP521};
    }
}

// Bytes of a DER length in its shortest form (up to two bytes after 0x82).
size_t len_size(size_t n)
{
    return n < 128 ? 1 : n < 256 ? 2 : 3;
}

// A forward DER writer into a buffer whose size was computed beforehand.
struct Der {
    uint8_t *p;
    void byte(uint8_t b) { *p++ = b; }
    void bytes(const uint8_t *b, size_t n)
    {
        memcpy(p, b, n);
        p += n;
    }
    void len(size_t n)
    {
        if (n >= 256) {
            byte(0x82);
            byte(static_cast<uint8_t>(n >> 8));
        } else if (n >= 128) {
            byte(0x81);
        }
        byte(static_cast<uint8_t>(n));
    }
    void head(uint8_t tag, size_t n)
    {
        byte(tag);
        len(n);
    }
};

size_t tlv_size(size_t content)
{
    return 1 + len_size(content) + content;
}

// PKCS#8 PrivateKeyInfo of an RSA key around its RSAPrivateKey material.
kav_status rsa_pkcs8(const kav_pkey *key, kav::CBlock &der, size_t *der_len)
{
    const size_t m = key->material_len;
    if (m > kMaxRsaPkcs8Material) return KAV_ERR_INTERNAL;
    const size_t content = sizeof kRsaPkcs8Head + tlv_size(m);
    const size_t total = tlv_size(content);
    if (!der.allocate(total)) return KAV_ERR_MEMORY;
    Der w{der.get()};
    w.head(0x30, content);
    w.bytes(kRsaPkcs8Head, sizeof kRsaPkcs8Head);
    w.head(0x04, m);
    w.bytes(key->material, m);
    *der_len = total;
    return KAV_OK;
}

// SEC1 ECPrivateKey (with the curve OID when stand-alone) or PKCS#8 around it.
kav_status ec_private(const kav_pkey *key, bool pkcs8, kav::CBlock &der, size_t *der_len)
{
    uint8_t *point_p = nullptr;
    size_t point_len = 0;
    kav_status st = kav_int_pkey_public_bytes(key, &point_p, &point_len);
    if (st != KAV_OK) return st;
    kav::CBlock point;
    point.adopt(point_p, point_len);

    const int with_params = pkcs8 ? 0 : 1;
    const size_t sec1 = kav_int_sec1_der(nullptr, key, point.get(), point_len, with_params);
    if (!pkcs8) {
        if (!der.allocate(sec1)) return KAV_ERR_MEMORY;
        kav_int_sec1_der(der.get(), key, point.get(), point_len, with_params);
        *der_len = sec1;
        return KAV_OK;
    }
    const Oid oid = curve_oid(key->kind);
    const size_t alg_content = sizeof kOidEcPublicKey + oid.n;
    const size_t content = sizeof kVersion0 + tlv_size(alg_content) + tlv_size(sec1);
    const size_t total = tlv_size(content);
    if (!der.allocate(total)) return KAV_ERR_MEMORY;
    Der w{der.get()};
    w.head(0x30, content);
    w.bytes(kVersion0, sizeof kVersion0);
    w.head(0x30, alg_content);
    w.bytes(kOidEcPublicKey, sizeof kOidEcPublicKey);
    w.bytes(oid.p, oid.n);
    w.head(0x04, sec1);
    kav_int_sec1_der(w.p, key, point.get(), point_len, 0);
    *der_len = total;
    return KAV_OK;
}

kav_status x25519_pkcs8(const kav_pkey *key, kav::CBlock &der, size_t *der_len)
{
    if (key->material_len != 32) return KAV_ERR_INTERNAL;
    if (!der.allocate(sizeof kX25519Pkcs8Head + 32)) return KAV_ERR_MEMORY;
    memcpy(der.get(), kX25519Pkcs8Head, sizeof kX25519Pkcs8Head);
    memcpy(der.get() + sizeof kX25519Pkcs8Head, key->material, 32);
    *der_len = der.size();
    return KAV_OK;
}

// The public forms: an RSAPublicKey (the raw public encoding of an RSA key) or a
// SubjectPublicKeyInfo, each in a C-heap buffer made by another builder.
kav_status public_der(const kav_pkey *key, bool traditional, kav::CBlock &der, size_t *der_len)
{
    uint8_t *p = nullptr;
    size_t n = 0;
    const kav_status st =
        traditional ? kav_int_pkey_public_bytes(key, &p, &n) : kav_int_pkey_spki_der(key, &p, &n);
    if (st != KAV_OK) return st;
    der.adopt(p, n);
    *der_len = n;
    return KAV_OK;
}

// The DER of the chosen form. The caller has refused invalid selectors and the combinations that
// do not exist.
kav_status build_der(const kav_pkey *key, bool traditional, bool private_form, kav::CBlock &der,
                     size_t *der_len)
{
    if (!private_form) return public_der(key, traditional, der, der_len);
    if (key->kind == KAV_ALG_RSA) {
        if (!traditional) return rsa_pkcs8(key, der, der_len);
        if (!der.allocate(key->material_len)) return KAV_ERR_MEMORY;
        memcpy(der.get(), key->material, key->material_len);
        *der_len = key->material_len;
        return KAV_OK;
    }
    if (key->kind == KAV_ALG_X25519) return x25519_pkcs8(key, der, der_len);
    return ec_private(key, !traditional, der, der_len);
}

const char *pem_label(const kav_pkey *key, bool traditional, bool private_form)
{
    if (!traditional) return private_form ? "PRIVATE KEY" : "PUBLIC KEY";
    if (key->kind == KAV_ALG_RSA) return private_form ? "RSA PRIVATE KEY" : "RSA PUBLIC KEY";
    return "EC PRIVATE KEY";
}

// PEM armour around der into out. Fails with the status to report; out is the caller's to wipe.
kav_status write_pem(const char *label, const uint8_t *der, size_t der_len, uint8_t *out,
                     size_t out_size, size_t *out_len)
{
    char header[64], footer[64];
    snprintf(header, sizeof header, "-----BEGIN %s-----\n", label);
    snprintf(footer, sizeof footer, "-----END %s-----\n", label);

    // Room for the text and the backend's terminating zero, never more than the text cap.
    const size_t text_size = (out_size < kMaxPemText ? out_size : kMaxPemText) + 1;
    kav::CBlock text;
    if (!text.allocate(text_size)) return KAV_ERR_MEMORY;
    size_t olen = 0;
    const int ret =
        kav_backend_pem_write(header, footer, der, der_len, text.get(), text_size, &olen);
    if (ret != 0) return kav_int_from_psa(ret);
    if (olen == 0 || olen > text_size) return KAV_ERR_BACKEND;
    memcpy(out, text.get(), olen - 1);
    *out_len = olen - 1;
    return KAV_OK;
}

} // namespace

extern "C" {

size_t kav_int_sec1_der(uint8_t *out, const kav_pkey *key, const uint8_t *point, size_t point_len,
                        int with_params)
{
    if (key == nullptr || !kav::is_ec_kind(key->kind)) return 0;
    const Oid oid = curve_oid(key->kind);
    const size_t n = key->material_len;
    const size_t bits = 1 + point_len; // the unused-bits byte and the point
    const size_t public_key = tlv_size(bits);
    const size_t content =
        sizeof kVersion1 + tlv_size(n) + (with_params ? tlv_size(oid.n) : 0) + tlv_size(public_key);
    const size_t total = tlv_size(content);
    if (out == nullptr) return total;

    Der w{out};
    w.head(0x30, content);
    w.bytes(kVersion1, sizeof kVersion1);
    w.head(0x04, n);
    w.bytes(key->material, n);
    if (with_params) {
        w.head(0xA0, oid.n);
        w.bytes(oid.p, oid.n);
    }
    w.head(0xA1, public_key);
    w.head(0x03, bits);
    w.byte(0x00);
    w.bytes(point, point_len);
    return total;
}

kav_status kav_int_pkey_spki_der(const kav_pkey *key, uint8_t **out, size_t *out_len)
{
    if (out == nullptr || out_len == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    *out_len = 0;

    kav::PkContext pk;
    {
        kav::VolatileKey tmp;
        kav_status st = kav_int_pkey_to_backend(key, 0, PSA_KEY_USAGE_EXPORT, &tmp.id);
        if (st != KAV_OK) return st;
        const int ret = kav_backend_pk_copy_public_from_psa(tmp.id, pk.get());
        if (ret != 0) return kav_int_from_psa(ret);
    } // the temporary key is destroyed here

    kav::CBlock buf;
    if (!buf.allocate(kSpkiBuffer)) return KAV_ERR_MEMORY;
    // The backend writes at the end of the buffer.
    const int n = mbedtls_pk_write_pubkey_der(pk.get(), buf.get(), kSpkiBuffer);
    if (n <= 0) return n == 0 ? KAV_ERR_BACKEND : kav_int_from_psa(n);
    const size_t len = static_cast<size_t>(n);
    memmove(buf.get(), buf.get() + kSpkiBuffer - len, len);
    kav_secure_zero(buf.get() + len, kSpkiBuffer - len);
    *out_len = len;
    *out = buf.release();
    return KAV_OK;
}

kav_status kav_pkey_write(const kav_pkey *key, uint32_t format, int public_only, uint8_t *out,
                          size_t out_size, size_t *out_len)
{
    kav_int_watch();
    if (key == nullptr) {
        if (out_len != nullptr) *out_len = 0;
        return kav_int_watched_or(KAV_ERR_INVALID_ARGUMENT);
    }
    if (out_len == nullptr) return kav_int_watched_or(KAV_ERR_INVALID_ARGUMENT);
    *out_len = 0;
    if (out == nullptr) return kav_int_watched_or(KAV_ERR_INVALID_ARGUMENT);
    if (!kav_int_ready()) return kav_int_watched_or(KAV_ERR_NOT_READY);

    const bool private_form = key->is_private && public_only == 0;
    if (format < 1 || format > 4) return kav_int_watched_or(KAV_ERR_INVALID_ARGUMENT);
    const bool traditional = format <= 2;
    const bool pem = format % 2 == 0;
    // Traditional forms exist for RSA keys and NIST-curve private keys only.
    if (traditional && (key->kind == KAV_ALG_X25519 || (key->kind != KAV_ALG_RSA && !private_form)))
        return kav_int_watched_or(KAV_ERR_UNSUPPORTED);

    kav::CBlock der; // wiped and released on every path
    size_t der_len = 0;
    kav_status st = build_der(key, traditional, private_form, der, &der_len);
    if (st != KAV_OK) return kav_int_watched_or(st); // the output is untouched

    if (!pem) {
        if (out_size < der_len) {
            st = KAV_ERR_BAD_LENGTH;
        } else {
            memcpy(out, der.get(), der_len);
            *out_len = der_len;
        }
    } else {
        st = write_pem(pem_label(key, traditional, private_form), der.get(), der_len, out, out_size,
                       out_len);
    }
    if (st != KAV_OK) {
        kav_secure_zero(out, out_size);
        *out_len = 0;
    }
    return kav_int_watched_or(st);
}

} // extern "C"
