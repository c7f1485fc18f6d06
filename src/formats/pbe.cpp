// Password-protected private keys, read: the EncryptedPrivateKeyInfo of PKCS#8 with PBES2, and
// OpenSSL's traditional encrypted PEM. The structure is read over the backend's ASN.1 reader
// with every length and count checked before use; nothing here is worse than linear in the
// input. Decryption decides one answer for a wrong password after both the padding and the key
// structure were looked at, so that the two ways a wrong password shows cost the same path.
#include <string.h>

#include "../core/scope.h"
#include "keyfile.h"

#include <mbedtls/asn1.h>
#include <mbedtls/oid.h>

namespace
{

// One DER element: its tag (single-byte tags only, as every structure here uses) and the span
// of its content.
struct Der {
    int tag;
    const uint8_t *p;
    size_t len;
};

// Reads the element at *p (before end) and moves *p past it.
bool der_next(const uint8_t **p, const uint8_t *end, Der *el)
{
    if (*p >= end || end - *p < 2) return false;
    uint8_t *q = const_cast<uint8_t *>(*p);
    el->tag = *q++;
    if ((el->tag & 0x1F) == 0x1F) return false;
    size_t len = 0;
    if (mbedtls_asn1_get_len(&q, end, &len) != 0) return false;
    el->p = q;
    el->len = len;
    *p = q + len;
    return true;
}

// The children of a constructed element, at most max of them: the count, or -1 when its
// content is not a whole number of elements or holds more than max.
int der_kids(const Der &el, Der *kids, int max)
{
    const uint8_t *p = el.p, *end = el.p + el.len;
    int n = 0;
    while (p < end) {
        if (n == max || !der_next(&p, end, &kids[n])) return -1;
        n++;
    }
    return n;
}

// The whole of buf as one element of tag `tag`.
bool der_whole(const uint8_t *buf, size_t len, int tag, Der *el)
{
    const uint8_t *p = buf;
    return len > 0 && der_next(&p, buf + len, el) && el->tag == tag && p == buf + len;
}

bool oid_is(const Der &el, const uint8_t *oid, size_t len)
{
    return el.tag == MBEDTLS_ASN1_OID && el.len == len && memcmp(el.p, oid, len) == 0;
}

// The dotted form of an OID into buf ("" when it does not read as one).
void oid_text(const Der &el, char *buf, size_t size)
{
    buf[0] = 0;
    if (el.tag != MBEDTLS_ASN1_OID || el.len == 0 || el.len > 40) return;
    mbedtls_asn1_buf oid{};
    oid.tag = MBEDTLS_ASN1_OID;
    oid.len = el.len;
    oid.p = const_cast<uint8_t *>(el.p);
    if (mbedtls_oid_get_numeric_string(buf, size, &oid) < 0) buf[0] = 0;
}

void set_name(char *dst, const char *src)
{
    size_t n = strlen(src);
    if (n > KAV_FMT_NAME_MAX - 1) n = KAV_FMT_NAME_MAX - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

struct Named {
    const char *oid;
    const char *name;
};

// Password-based schemes, KDFs and ciphers that are not read, named when refused.
constexpr Named kOtherPbe[] = {
    {"1.2.840.113549.1.5.3", "PBES1 with MD5 and DES"},
    {"1.2.840.113549.1.5.10", "PBES1 with SHA-1 and DES"},
    {"1.2.840.113549.1.5.6", "PBES1 with MD5 and RC2"},
    {"1.2.840.113549.1.5.11", "PBES1 with SHA-1 and RC2"},
    {"1.2.840.113549.1.12.1.3", "PKCS#12 PBE with SHA-1 and 3-key triple DES"},
    {"1.2.840.113549.1.12.1.4", "PKCS#12 PBE with SHA-1 and 2-key triple DES"},
    {"1.2.840.113549.1.12.1.1", "PKCS#12 PBE with SHA-1 and RC4"},
    {"1.2.840.113549.1.12.1.6", "PKCS#12 PBE with SHA-1 and RC2"},
    {"1.2.840.113549.3.7", "triple DES in CBC mode"},
    {"1.3.14.3.2.7", "DES in CBC mode"},
    {"1.2.840.113549.3.2", "RC2 in CBC mode"},
    {"1.3.6.1.4.1.11591.4.11", "scrypt"},
    {"1.2.392.200011.61.1.1.1.2", "Camellia-128 in CBC mode"},
    {"1.2.392.200011.61.1.1.1.4", "Camellia-256 in CBC mode"},
};

// The name of an OID from a table, or "OID a.b.c" (prefix for the table miss).
template <size_t N>
void name_of(const Der &el, const Named (&table)[N], const char *prefix, char *out)
{
    char dotted[KAV_FMT_NAME_MAX];
    oid_text(el, dotted, sizeof dotted);
    for (const Named &n : table) {
        if (strcmp(n.oid, dotted) == 0) {
            set_name(out, n.name);
            return;
        }
    }
    char buf[KAV_FMT_NAME_MAX * 2];
    size_t a = strlen(prefix), b = strlen(dotted);
    memcpy(buf, prefix, a);
    memcpy(buf + a, dotted, b + 1);
    set_name(out, buf);
}

constexpr uint8_t kOidPbes2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D};
constexpr uint8_t kOidPbkdf2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C};
// hmacWithSHA1, 256, 384, 512: 1.2.840.113549.2.{7,9,10,11}
constexpr uint8_t kOidHmacPrefix[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02};
// aes{128,192,256}-CBC: 2.16.840.1.101.3.4.1.{2,22,42}
constexpr uint8_t kOidAesPrefix[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01};

kav_alg prf_of(const Der &oid)
{
    if (oid.tag != MBEDTLS_ASN1_OID || oid.len != sizeof kOidHmacPrefix + 1 ||
        memcmp(oid.p, kOidHmacPrefix, sizeof kOidHmacPrefix) != 0)
        return 0;
    switch (oid.p[sizeof kOidHmacPrefix]) {
    case 7: return KAV_ALG_SHA1;
    case 9: return KAV_ALG_SHA256;
    case 10: return KAV_ALG_SHA384;
    case 11: return KAV_ALG_SHA512;
    default: return 0;
    }
}

size_t aes_size_of(const Der &oid)
{
    if (oid.tag != MBEDTLS_ASN1_OID || oid.len != sizeof kOidAesPrefix + 1 ||
        memcmp(oid.p, kOidAesPrefix, sizeof kOidAesPrefix) != 0)
        return 0;
    switch (oid.p[sizeof kOidAesPrefix]) {
    case 2: return 16;
    case 22: return 24;
    case 42: return 32;
    default: return 0;
    }
}

// A non-negative DER INTEGER of at most 32 bits, in minimal form.
bool der_u32(const Der &el, uint32_t *v)
{
    if (el.tag != MBEDTLS_ASN1_INTEGER || el.len == 0 || el.len > 5) return false;
    if (el.p[0] & 0x80) return false;
    if (el.len > 1 && el.p[0] == 0 && !(el.p[1] & 0x80)) return false;
    if (el.len == 5 && el.p[0] != 0) return false;
    uint64_t x = 0;
    for (size_t i = 0; i < el.len; i++)
        x = x << 8 | el.p[i];
    *v = static_cast<uint32_t>(x);
    return true;
}

kav_status fail(kav_int_fmt_fault *fault, kav_status st, int reason, const char *name = nullptr)
{
    fault->reason = reason;
    if (name != nullptr) set_name(fault->name, name);
    return st;
}

// Salts beyond this are refused before any work: no writer uses more than 64 bytes.
constexpr size_t kSaltMax = 1024;

// ---- Constant-time helpers ---------------------------------------------------------------------

// All ones when a == b, else zero, without a branch.
inline uint32_t ct_eq(uint32_t a, uint32_t b)
{
    uint32_t x = a ^ b;
    return static_cast<uint32_t>((static_cast<uint64_t>(x) - 1) >> 32);
}
// All ones when a < b (both below 2^31), else zero.
inline uint32_t ct_lt(uint32_t a, uint32_t b)
{
    return static_cast<uint32_t>(0) - ((a - b) >> 31);
}

// The PKCS#7 padding of the last block, checked without a branch or an index that depends on
// the bytes: all ones when valid, with *pad its length. When it is not valid *pad is 1, the
// length that random bytes have most often when their padding happens to be valid, so that the
// parse that follows takes as many bytes either way.
uint32_t ct_padding(const uint8_t *buf, size_t len, size_t *pad)
{
    const uint32_t last = buf[len - 1];
    uint32_t good = ~ct_eq(last, 0) & ct_lt(last, 17);
    for (uint32_t i = 1; i <= 16; i++) {
        const uint32_t in_pad = ct_lt(i - 1, last); // i <= last
        good &= ~in_pad | ct_eq(buf[len - i], last);
    }
    *pad = (last & good) | (1u & ~good);
    return good;
}

// ---- The decrypted key ---------------------------------------------------------------------

enum Shape { kNone, kPkcs8, kPkcs1, kSec1 };

// The shape of a private key structure that spans the whole of buf: PKCS#8 PrivateKeyInfo
// (INTEGER, SEQUENCE, OCTET STRING, ...), PKCS#1 RSAPrivateKey (nine INTEGERs, version 0) or
// SEC1 ECPrivateKey (INTEGER 1, OCTET STRING, ...).
Shape shape_of(const uint8_t *buf, size_t len, Der *kids, int *n)
{
    Der top;
    if (!der_whole(buf, len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE, &top)) return kNone;
    *n = der_kids(top, kids, 10);
    if (*n < 2 || kids[0].tag != MBEDTLS_ASN1_INTEGER) return kNone;
    const int seq = MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE;
    if (*n >= 3 && kids[1].tag == seq && kids[2].tag == MBEDTLS_ASN1_OCTET_STRING) return kPkcs8;
    const bool v1 = kids[0].len == 1 && kids[0].p[0] == 1;
    if (v1 && kids[1].tag == MBEDTLS_ASN1_OCTET_STRING) return kSec1;
    if (*n >= 9) {
        for (int i = 0; i < *n; i++)
            if (kids[i].tag != MBEDTLS_ASN1_INTEGER) return kNone;
        return kPkcs1;
    }
    return kNone;
}

// The public point stored in an ECPrivateKey (its optional [1] BIT STRING), also inside a
// PKCS#8 PrivateKeyInfo: 1 with the span, 0 when there is none, -1 when the structure is not
// exactly one of these forms (elements out of order or of other tags, a BIT STRING with unused
// bits).
int stored_point(const uint8_t *buf, size_t len, int depth, const uint8_t **pt, size_t *pt_len)
{
    Der top, kids[8];
    if (!der_whole(buf, len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE, &top)) return -1;
    const int n = der_kids(top, kids, 8);
    if (n < 2) return -1;
    const int seq = MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE;
    if (depth == 0 && n >= 3 && kids[0].tag == MBEDTLS_ASN1_INTEGER && kids[1].tag == seq &&
        kids[2].tag == MBEDTLS_ASN1_OCTET_STRING) {
        // PKCS#8: only the v2 public key [1] may follow.
        if (n > 4 || (n == 4 && kids[3].tag != 0x81)) return -1;
        return stored_point(kids[2].p, kids[2].len, 1, pt, pt_len);
    }
    if (kids[0].tag != MBEDTLS_ASN1_INTEGER || kids[1].tag != MBEDTLS_ASN1_OCTET_STRING) return -1;
    int prev = 0;
    int found = 0;
    for (int i = 2; i < n; i++) {
        if ((kids[i].tag != 0xA0 && kids[i].tag != 0xA1) || kids[i].tag <= prev) return -1;
        prev = kids[i].tag;
        if (kids[i].tag == 0xA1) {
            Der bits;
            if (!der_whole(kids[i].p, kids[i].len, MBEDTLS_ASN1_BIT_STRING, &bits) ||
                bits.len < 2 || bits.p[0] != 0)
                return -1;
            *pt = bits.p + 1;
            *pt_len = bits.len - 1;
            found = 1;
        }
    }
    return found;
}

// Whether an EC key matches the point stored beside it (true when none is stored).
bool point_matches(const uint8_t *buf, size_t len, const kav_pkey *key)
{
    const uint8_t *pt = nullptr;
    size_t pt_len = 0;
    const int r = stored_point(buf, len, 0, &pt, &pt_len);
    if (r < 0) return false;
    if (r == 0) return true;
    uint8_t pub[140];
    size_t pub_len = 0;
    if (kav_pkey_export(key, 1, pub, sizeof pub, &pub_len) != KAV_OK) return false;
    return pub_len == pt_len && memcmp(pub, pt, pt_len) == 0;
}

// The name of the key algorithm of a private key structure of another kind, as the key file
// classifier gives it (with the curve of an EC key); the shape's own kind when it names none.
void unsupported_name(Shape shape, const uint8_t *der, size_t len, char *out)
{
    kav_int_key_kind kind;
    if (kav_int_key_classify(der, len, &kind) == KAV_OK && kind.alg[0] != '\0')
        set_name(out, kind.alg);
    else
        set_name(out, shape == kPkcs1 ? "rsa" : "ec");
    kav_secure_zero(&kind, sizeof kind);
}

bool label_is(const uint8_t *label, size_t len, const char *s)
{
    return label != nullptr && strlen(s) == len && memcmp(label, s, len) == 0;
}

// The shape the container calls for: PKCS#8 inside an EncryptedPrivateKeyInfo, the label's own
// form in traditional PEM (any form under another label).
Shape wanted_shape(const kav_int_pbe *pbe, const uint8_t *label, size_t label_len)
{
    if (pbe->form == KAV_PBE_PKCS8 || label_is(label, label_len, "PRIVATE KEY")) return kPkcs8;
    if (label_is(label, label_len, "RSA PRIVATE KEY")) return kPkcs1;
    if (label_is(label, label_len, "EC PRIVATE KEY")) return kSec1;
    return kNone;
}

bool is_ec(const kav_pkey *key)
{
    const kav_alg t = kav_pkey_type(key);
    return t == KAV_ALG_P256 || t == KAV_ALG_P384 || t == KAV_ALG_P521;
}

// Trims blanks at both ends of [*p, *p + *n).
void trim(const uint8_t **p, size_t *n)
{
    while (*n > 0 && (**p == ' ' || **p == '\t')) {
        (*p)++;
        (*n)--;
    }
    while (*n > 0 && ((*p)[*n - 1] == ' ' || (*p)[*n - 1] == '\t' || (*p)[*n - 1] == '\r'))
        (*n)--;
}

int hex_val(uint8_t c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

extern "C" {

kav_status kav_int_pkcs8_encrypted_parse(const uint8_t *der, size_t der_len, kav_int_pbe *out,
                                         kav_int_fmt_fault *fault)
{
    kav_int_fmt_fault scratch;
    if (fault == nullptr) fault = &scratch;
    memset(fault, 0, sizeof *fault);
    if ((der == nullptr && der_len > 0) || out == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    memset(out, 0, sizeof *out);
    const int seq = MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE;

    Der top, kids[2], alg[2], params[2], kdf[2], enc[2], kp[4];
    if (!der_whole(der, der_len, seq, &top) || der_kids(top, kids, 2) != 2 || kids[0].tag != seq ||
        kids[1].tag != MBEDTLS_ASN1_OCTET_STRING)
        return fail(fault, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_MALFORMED);
    const int n_alg = der_kids(kids[0], alg, 2);
    if (n_alg < 1 || alg[0].tag != MBEDTLS_ASN1_OID)
        return fail(fault, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_MALFORMED);
    if (!oid_is(alg[0], kOidPbes2, sizeof kOidPbes2)) {
        name_of(alg[0], kOtherPbe, "OID ", fault->name);
        return fail(fault, KAV_ERR_UNSUPPORTED, KAV_FMT_SCHEME);
    }
    if (n_alg != 2 || alg[1].tag != seq || der_kids(alg[1], params, 2) != 2 ||
        params[0].tag != seq || params[1].tag != seq)
        return fail(fault, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_MALFORMED);
    const int n_kdf = der_kids(params[0], kdf, 2);
    const int n_enc = der_kids(params[1], enc, 2);
    if (n_kdf < 1 || n_enc < 1 || kdf[0].tag != MBEDTLS_ASN1_OID || enc[0].tag != MBEDTLS_ASN1_OID)
        return fail(fault, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_MALFORMED);
    if (!oid_is(kdf[0], kOidPbkdf2, sizeof kOidPbkdf2)) {
        name_of(kdf[0], kOtherPbe, "OID ", fault->name);
        return fail(fault, KAV_ERR_UNSUPPORTED, KAV_FMT_KDF);
    }
    const size_t key_size = aes_size_of(enc[0]);
    if (key_size == 0) {
        name_of(enc[0], kOtherPbe, "OID ", fault->name);
        return fail(fault, KAV_ERR_UNSUPPORTED, KAV_FMT_CIPHER);
    }
    // PBKDF2-params: salt, iteration count, then the optional key length and PRF in that order.
    const int n_kp = n_kdf == 2 && kdf[1].tag == seq ? der_kids(kdf[1], kp, 4) : -1;
    uint32_t iterations = 0;
    if (n_kp < 2 || kp[0].tag != MBEDTLS_ASN1_OCTET_STRING || kp[0].len > kSaltMax ||
        !der_u32(kp[1], &iterations) || iterations == 0)
        return fail(fault, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_MALFORMED);
    kav_alg prf = KAV_ALG_SHA1; // the default of RFC 8018
    int at = 2;
    if (at < n_kp && kp[at].tag == MBEDTLS_ASN1_INTEGER) {
        uint32_t len = 0;
        if (!der_u32(kp[at], &len) || len != key_size)
            return fail(fault, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_MALFORMED);
        at++;
    }
    if (at < n_kp && kp[at].tag == seq) {
        Der p[2];
        const int n_p = der_kids(kp[at], p, 2);
        // An HMAC's parameters are NULL or absent.
        if (n_p < 1 || p[0].tag != MBEDTLS_ASN1_OID ||
            (n_p == 2 && (p[1].tag != MBEDTLS_ASN1_NULL || p[1].len != 0)))
            return fail(fault, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_MALFORMED);
        prf = prf_of(p[0]);
        if (prf == 0) {
            char dotted[KAV_FMT_NAME_MAX - 4];
            oid_text(p[0], dotted, sizeof dotted);
            memcpy(fault->name, "OID ", 4);
            set_name(fault->name + 4, dotted);
            return fail(fault, KAV_ERR_UNSUPPORTED, KAV_FMT_PRF);
        }
        at++;
    }
    if (at != n_kp) return fail(fault, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_MALFORMED);
    if (n_enc != 2 || enc[1].tag != MBEDTLS_ASN1_OCTET_STRING || enc[1].len != 16 ||
        kids[1].len == 0 || kids[1].len % 16 != 0)
        return fail(fault, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_MALFORMED);
    if (kids[1].len > KAV_PBE_DER_MAX)
        return fail(fault, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_TOO_LARGE);

    out->form = KAV_PBE_PKCS8;
    out->prf = prf;
    out->iterations = iterations;
    out->salt = kp[0].p;
    out->salt_len = kp[0].len;
    out->key_size = key_size;
    memcpy(out->iv, enc[1].p, 16);
    out->data = kids[1].p;
    out->data_len = kids[1].len;
    return KAV_OK;
}

kav_status kav_int_pem_encrypted_parse(const kav_int_pem_block *block, uint8_t *body,
                                       size_t body_size, kav_int_pbe *out, kav_int_fmt_fault *fault)
{
    kav_int_fmt_fault scratch;
    if (fault == nullptr) fault = &scratch;
    memset(fault, 0, sizeof *fault);
    if (block == nullptr || out == nullptr || (body == nullptr && body_size > 0))
        return KAV_ERR_INVALID_ARGUMENT;
    memset(out, 0, sizeof *out);

    const uint8_t *v = nullptr;
    size_t n = 0;
    // "Proc-Type: 4,ENCRYPTED", blanks anywhere in the value allowed.
    bool proc = kav_int_pem_header(block, "Proc-Type", &v, &n) != 0;
    if (proc) {
        static const char want[] = "4,ENCRYPTED";
        size_t k = 0;
        for (size_t i = 0; i < n && proc; i++) {
            if (v[i] == ' ' || v[i] == '\t') continue;
            proc = k < 11 && v[i] == static_cast<uint8_t>(want[k++]);
        }
        proc = proc && k == 11;
    }
    if (!proc) return fail(fault, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_HEADERS, "Proc-Type");
    // "DEK-Info: cipher,IV in hex".
    if (kav_int_pem_header(block, "DEK-Info", &v, &n) == 0)
        return fail(fault, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_HEADERS, "DEK-Info");
    const uint8_t *comma = static_cast<const uint8_t *>(memchr(v, ',', n));
    if (comma == nullptr ||
        memchr(comma + 1, ',', n - static_cast<size_t>(comma + 1 - v)) != nullptr)
        return fail(fault, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_HEADERS, "DEK-Info");
    const uint8_t *cipher = v;
    size_t cipher_len = static_cast<size_t>(comma - v);
    trim(&cipher, &cipher_len);
    char name[KAV_FMT_NAME_MAX];
    const size_t name_len = cipher_len < sizeof name - 1 ? cipher_len : sizeof name - 1;
    for (size_t i = 0; i < name_len; i++) {
        const uint8_t c = cipher[i];
        name[i] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    name[name_len] = 0;
    size_t key_size = 0;
    if (cipher_len == name_len) {
        if (strcmp(name, "AES-128-CBC") == 0) key_size = 16;
        if (strcmp(name, "AES-192-CBC") == 0) key_size = 24;
        if (strcmp(name, "AES-256-CBC") == 0) key_size = 32;
    }
    if (key_size == 0) return fail(fault, KAV_ERR_UNSUPPORTED, KAV_FMT_CIPHER, name);
    const uint8_t *iv = comma + 1;
    size_t iv_len = n - static_cast<size_t>(iv - v);
    trim(&iv, &iv_len);
    if (iv_len != 32) return fail(fault, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_HEADERS, "IV");
    for (size_t i = 0; i < 16; i++) {
        const int hi = hex_val(iv[2 * i]), lo = hex_val(iv[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            memset(out, 0, sizeof *out);
            return fail(fault, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_HEADERS, "IV");
        }
        out->iv[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    size_t body_len = 0;
    const kav_status st = kav_int_pem_decode(block, body, body_size, &body_len, fault);
    if (st != KAV_OK) {
        memset(out, 0, sizeof *out);
        return st;
    }
    if (body_len == 0 || body_len % 16 != 0) {
        memset(out, 0, sizeof *out);
        return fail(fault, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_MALFORMED);
    }
    if (body_len > KAV_PBE_DER_MAX) {
        memset(out, 0, sizeof *out);
        return fail(fault, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_TOO_LARGE);
    }
    out->form = KAV_PBE_PEM;
    out->salt = out->iv;
    out->salt_len = 8;
    out->key_size = key_size;
    out->data = body;
    out->data_len = body_len;
    return KAV_OK;
}

kav_status kav_int_pbe_read(const uint8_t *in, size_t in_len, uint8_t *body, size_t body_size,
                            kav_int_pbe *out, const uint8_t **label, size_t *label_len, int *where,
                            kav_int_fmt_fault *fault)
{
    kav_int_fmt_fault scratch;
    if (fault == nullptr) fault = &scratch;
    memset(fault, 0, sizeof *fault);
    if ((in == nullptr && in_len > 0) || out == nullptr || label == nullptr ||
        label_len == nullptr || where == nullptr || (body == nullptr && body_size > 0))
        return KAV_ERR_INVALID_ARGUMENT;
    memset(out, 0, sizeof *out);
    *label = nullptr;
    *label_len = 0;
    *where = KAV_PBE_AT_DER;
    if (body_size < in_len) return KAV_ERR_BAD_LENGTH;

    kav_int_pem_block block;
    if (kav_int_pem_find(in, in_len, 0, "ENCRYPTED PRIVATE KEY", &block, nullptr) == KAV_OK) {
        *where = KAV_PBE_AT_PKCS8_PEM;
        *label = block.label;
        *label_len = block.label_len;
        size_t der_len = 0;
        const kav_status st = kav_int_pem_decode(&block, body, body_size, &der_len, fault);
        if (st != KAV_OK) return st;
        return kav_int_pkcs8_encrypted_parse(body, der_len, out, fault);
    }
    // The first block with a Proc-Type header: traditional encrypted PEM.
    for (size_t from = 0; kav_int_pem_find(in, in_len, from, nullptr, &block, nullptr) == KAV_OK;
         from = block.end) {
        const uint8_t *v = nullptr;
        size_t n = 0;
        if (kav_int_pem_header(&block, "Proc-Type", &v, &n) == 0) continue;
        *where = KAV_PBE_AT_PEM;
        *label = block.label;
        *label_len = block.label_len;
        return kav_int_pem_encrypted_parse(&block, body, body_size, out, fault);
    }
    return kav_int_pkcs8_encrypted_parse(in, in_len, out, fault);
}

kav_status kav_int_pem_derive_key(const uint8_t *password, size_t password_len,
                                  const kav_int_pbe *pbe, uint8_t *key, size_t key_size)
{
    if ((password == nullptr && password_len > 0) || pbe == nullptr || key == nullptr)
        return KAV_ERR_INVALID_ARGUMENT;
    if (key_size == 0 || key_size > 32) return KAV_ERR_BAD_LENGTH;
    // D_1 = MD5(password || salt), D_i = MD5(D_(i-1) || password || salt); the key is the first
    // key_size bytes of D_1 || D_2.
    kav::SecretBuf<32> d;
    kav_hash *h = nullptr;
    kav_status st = kav_hash_new(KAV_ALG_MD5, &h);
    for (size_t i = 0; st == KAV_OK && i * 16 < key_size; i++) {
        if (i > 0) st = kav_hash_update(h, d.data + 16 * (i - 1), 16);
        if (st == KAV_OK && password_len > 0) st = kav_hash_update(h, password, password_len);
        if (st == KAV_OK) st = kav_hash_update(h, pbe->iv, 8);
        size_t n = 0;
        if (st == KAV_OK) st = kav_hash_finish(h, d.data + 16 * i, 16, &n);
        if (st == KAV_OK) st = kav_hash_reset(h);
    }
    kav_hash_free(h);
    if (st == KAV_OK)
        memcpy(key, d.data, key_size);
    else
        kav_secure_zero(key, key_size);
    return st;
}

kav_status kav_int_pbe_decrypt(const kav_int_pbe *pbe, const uint8_t *label, size_t label_len,
                               const uint8_t *aes_key, int private_key, kav_pkey **out,
                               kav_int_fmt_fault *fault)
{
    kav_int_fmt_fault scratch;
    if (fault == nullptr) fault = &scratch;
    memset(fault, 0, sizeof *fault);
    if (out == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (pbe == nullptr || aes_key == nullptr || (label == nullptr && label_len > 0) ||
        pbe->data == nullptr)
        return KAV_ERR_INVALID_ARGUMENT;
    if (pbe->data_len == 0 || pbe->data_len % 16 != 0 || pbe->data_len > KAV_PBE_DER_MAX)
        return KAV_ERR_BAD_LENGTH;

    kav::SecretBuf<KAV_PBE_DER_MAX> plain;
    kav_aes *aes = nullptr;
    kav_status st = kav_aes_new(aes_key, pbe->key_size, &aes);
    if (st == KAV_OK) st = kav_aes_cbc_set_state(aes, pbe->iv);
    if (st == KAV_OK) st = kav_aes_cbc_decrypt(aes, pbe->data, pbe->data_len, plain.data);
    kav_aes_free(aes);
    if (st != KAV_OK) return st;

    // The padding is checked without branching on it, and the parse runs whatever its outcome.
    // Only then are the two looked at together.
    size_t pad = 0;
    const uint32_t pad_ok = ct_padding(plain.data, pbe->data_len, &pad);
    const size_t len = pbe->data_len - pad;
    Der kids[10];
    int n = 0;
    const Shape shape = shape_of(plain.data, len, kids, &n);
    const Shape want = wanted_shape(pbe, label, label_len);
    kav_pkey *key = nullptr;
    const kav_status parsed = kav_pkey_parse(plain.data, len, 1, &key);
    bool ok = parsed == KAV_OK && shape != kNone && (want == kNone || shape == want);
    if (parsed == KAV_OK && is_ec(key) && !point_matches(plain.data, len, key)) ok = false;

    if (parsed == KAV_ERR_MEMORY || parsed == KAV_ERR_NOT_READY || parsed == KAV_ERR_ENTROPY) {
        kav_pkey_free(key);
        return parsed;
    }
    if (pad_ok != 0 && ok) {
        if (private_key) {
            *out = key;
            return KAV_OK;
        }
        st = kav_pkey_public(key, out);
        kav_pkey_free(key);
        return st;
    }
    kav_pkey_free(key);
    if (pad_ok != 0 && parsed == KAV_ERR_UNSUPPORTED && shape != kNone &&
        (want == kNone || shape == want)) {
        unsupported_name(shape, plain.data, len, fault->name);
        return fail(fault, KAV_ERR_UNSUPPORTED, KAV_FMT_DECRYPTED_UNSUPPORTED);
    }
    return fail(fault, KAV_ERR_AUTH, KAV_FMT_PASSWORD);
}

} // extern "C"
