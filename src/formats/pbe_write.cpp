// Password-protected private keys, written: the key's PKCS#8 PrivateKeyInfo under AES-256-CBC
// in an EncryptedPrivateKeyInfo with PBES2 and PBKDF2-HMAC-SHA256, over the backend's ASN.1
// writer; and PEM armor for any DER.
#include <string.h>

#include "../core/scope.h"
#include "keyfile.h"

#include <mbedtls/asn1write.h>

namespace
{

// These arrays hold only the content bytes of each OID, because the writer adds tag and length
// itself. The last byte picks the variant: 0x09 is the SHA-256 case of prf_of and 0x2A (42) the
// 32-byte case of aes_size_of in the reader.
constexpr uint8_t kOidPbes2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D};
constexpr uint8_t kOidPbkdf2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C};
constexpr uint8_t kOidHmacSha256[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x09};
constexpr uint8_t kOidAes256Cbc[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A};

// The ASN.1 writer works backwards from the end of the buffer; each step adds its length to
// the running total, or stops the writing at the first failure.
struct Writer {
    // Everything from p to the end of the buffer is already written; p moves down towards start.
    uint8_t *p;
    uint8_t *start;
    int err = 0;

    // The write that yields r has already run when add sees it, so later writes may still succeed
    // after a failure. Only the first error is kept, and the totals mean nothing once err is set.
    size_t add(int r)
    {
        if (err != 0) return 0;
        if (r < 0) {
            err = r;
            return 0;
        }
        return static_cast<size_t>(r);
    }
    // The length goes first because the tag must end up in front of it. The result counts the
    // header alone, so callers add it to their content length.
    size_t header(size_t len, int tag)
    {
        size_t n = add(mbedtls_asn1_write_len(&p, start, len));
        return n + add(mbedtls_asn1_write_tag(&p, start, static_cast<unsigned char>(tag)));
    }
    size_t seq(size_t len) { return header(len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE); }
    size_t oid(const uint8_t *o, size_t len)
    {
        return add(mbedtls_asn1_write_oid(&p, start, reinterpret_cast<const char *>(o), len));
    }
    size_t octets(const uint8_t *b, size_t len)
    {
        return add(mbedtls_asn1_write_octet_string(&p, start, b, len));
    }
    // A non-negative INTEGER of up to 32 bits, in minimal form.
    size_t u32(uint32_t v)
    {
        uint8_t b[5];
        size_t n = 0;
        // Leading zero bytes are skipped, but the last byte is always kept so that 0 still has
        // content: 600000 gives 09 27 C0.
        for (int shift = 24; shift >= 0; shift -= 8)
            if (n > 0 || (v >> shift) != 0 || shift == 0) b[n++] = static_cast<uint8_t>(v >> shift);
        size_t len = n;
        size_t w = add(mbedtls_asn1_write_raw_buffer(&p, start, b, n));
        // A set top bit would read as negative, so a zero byte goes in front: 200 becomes 00 C8.
        if (b[0] & 0x80) {
            const uint8_t zero = 0;
            w += add(mbedtls_asn1_write_raw_buffer(&p, start, &zero, 1));
            len++;
        }
        return w + header(len, MBEDTLS_ASN1_INTEGER);
    }
};

} // namespace

extern "C" {

// dk must hold 32 bytes. out doubles as the work area, and *out_len stays 0 on every failure after
// the first check.
kav_status kav_int_pkcs8_encrypt(const kav_pkey *key, const uint8_t *dk, const uint8_t *salt,
                                 size_t salt_len, uint32_t iterations, const uint8_t iv[16],
                                 uint8_t *out, size_t out_size, size_t *out_len)
{
    if (out_len == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    *out_len = 0;
    if (key == nullptr || dk == nullptr || (salt == nullptr && salt_len > 0) || iv == nullptr ||
        out == nullptr || iterations == 0)
        return KAV_ERR_INVALID_ARGUMENT;
    if (!kav_pkey_is_private(key)) return KAV_ERR_INVALID_ARGUMENT;

    // The PrivateKeyInfo, padded (PKCS#7) and encrypted in place.
    kav::SecretBuf<KAV_PBE_DER_MAX> plain;
    size_t n = 0;
    // Sixteen bytes are held back so that the longest padding still fits.
    kav_status st =
        kav_pkey_write(key, KAV_PKEY_FORMAT_PKCS8_DER, 0, plain.data, KAV_PBE_DER_MAX - 16, &n);
    // A bad length here concerns the internal buffer, and passing it on would look as if out were
    // too small.
    if (st != KAV_OK) return st == KAV_ERR_BAD_LENGTH ? KAV_ERR_INTERNAL : st;
    // Padding is 1 to 16 bytes: 138 bytes gain 6, while 144 gain a whole block, so the last byte
    // is always a pad length.
    const size_t pad = 16 - n % 16;
    memset(plain.data + n, static_cast<int>(pad), pad);
    n += pad;
    kav_aes *aes = nullptr;
    st = kav_aes_new(dk, 32, &aes);
    if (st == KAV_OK) st = kav_aes_cbc_set_state(aes, iv);
    if (st == KAV_OK) st = kav_aes_cbc_encrypt(aes, plain.data, n, plain.data);
    kav_aes_free(aes);
    if (st != KAV_OK) return st;

    Writer w{out + out_size, out};
    // Fields are written last to first, and each running sum is the content length its enclosing
    // header needs.
    size_t len = w.octets(plain.data, n); // encryptedData
    // encryptionScheme: aes256-CBC with its IV
    size_t enc = w.octets(iv, 16);
    enc += w.oid(kOidAes256Cbc, sizeof kOidAes256Cbc);
    // The content is 18 bytes of IV element plus 11 of OID, so this header encodes 29 and enc
    // becomes 31.
    enc += w.seq(enc);
    // keyDerivationFunc: PBKDF2 with salt, iterations and the PRF hmacWithSHA256 (NULL params)
    size_t prf = w.add(mbedtls_asn1_write_null(&w.p, w.start));
    // The PRF must be spelled out, since a reader takes its absence as HMAC-SHA1.
    prf += w.oid(kOidHmacSha256, sizeof kOidHmacSha256);
    prf += w.seq(prf);
    size_t kdf_params = prf + w.u32(iterations);
    kdf_params += w.octets(salt, salt_len);
    kdf_params += w.seq(kdf_params);
    size_t kdf = kdf_params + w.oid(kOidPbkdf2, sizeof kOidPbkdf2);
    kdf += w.seq(kdf);
    size_t params = enc + kdf;
    params += w.seq(params);
    size_t alg = params + w.oid(kOidPbes2, sizeof kOidPbes2);
    alg += w.seq(alg);
    len += alg;
    len += w.seq(len);
    // This one check covers all the writes above and must come before len is used.
    if (w.err != 0) {
        kav_secure_zero(out, out_size);
        return w.err == MBEDTLS_ERR_ASN1_BUF_TOO_SMALL ? KAV_ERR_BAD_LENGTH : KAV_ERR_BACKEND;
    }
    // The finished DER sits at the end of out and may overlap its destination, hence memmove.
    memmove(out, w.p, len);
    *out_len = len;
    return KAV_OK;
}

size_t kav_int_pem_armor_len(size_t der_len, size_t label_len)
{
    // These limits keep the sums below from overflowing; 0 tells the caller the input is too
    // large.
    if (der_len > SIZE_MAX / 2 || label_len > 1024) return 0;
    // For 100 bytes this is 136 characters, which take 3 newlines. No terminating zero is counted.
    const size_t b64 = (der_len + 2) / 3 * 4;
    // "-----BEGIN " label "-----\n", the lines, "-----END " label "-----\n"
    return 17 + label_len + b64 + (b64 + 63) / 64 + 15 + label_len;
}

kav_status kav_int_pem_armor(const char *label, const uint8_t *der, size_t der_len, uint8_t *out,
                             size_t out_size, size_t *out_len)
{
    if (out_len == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    *out_len = 0;
    if (label == nullptr || (der == nullptr && der_len > 0) || out == nullptr)
        return KAV_ERR_INVALID_ARGUMENT;
    const size_t label_len = strlen(label);
    const size_t total = kav_int_pem_armor_len(der_len, label_len);
    if (total == 0) return KAV_ERR_INVALID_ARGUMENT;
    if (out_size < total) return KAV_ERR_BAD_LENGTH;
    uint8_t *p = out;
    // put checks no bounds; it relies on out_size having been compared with total.
    auto put = [&p](const void *s, size_t n) {
        memcpy(p, s, n);
        p += n;
    };
    put("-----BEGIN ", 11);
    put(label, label_len);
    put("-----\n", 6);
    // Each 48 bytes make a line of 64 characters.
    for (size_t at = 0; at < der_len; at += 48) {
        // 48 is a multiple of 3, so only the last line can carry base64 padding.
        const size_t chunk = der_len - at < 48 ? der_len - at : 48;
        size_t n = 0;
        const kav_status st = kav_int_b64_encode(der + at, chunk, KAV_B64_PAD, p,
                                                 static_cast<size_t>(out + out_size - p), &n);
        if (st != KAV_OK) {
            kav_secure_zero(out, out_size);
            return st;
        }
        p += n;
        *p++ = '\n';
    }
    put("-----END ", 9);
    put(label, label_len);
    put("-----\n", 6);
    *out_len = static_cast<size_t>(p - out);
    return KAV_OK;
}

} // extern "C"
