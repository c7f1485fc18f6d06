// The subject's public key of an X.509 certificate. Only the structure is read: no signature,
// chain, date or extension is looked at, so a certificate gives its key whoever issued it. The
// walk goes down Certificate and TBSCertificate with the backend's bounded ASN.1 readers, checks
// every element up to the SubjectPublicKeyInfo by its tag and that each SEQUENCE ends where its
// length says, and hands the SubjectPublicKeyInfo bytes to the ordinary public-key parse. It
// allocates nothing itself; a PEM certificate costs the NUL-terminated copy of its block (from
// the backend's allocator hook, as for keys) and the backend's decoding of it.
#include <string.h>

#include "../core/pem.h"
#include "pkey.h"

extern "C" {
#include <mbedtls/asn1.h>
}

namespace
{

constexpr char kLabel[] = "CERTIFICATE";
constexpr char kHeader[] = "-----BEGIN CERTIFICATE-----";
constexpr char kFooter[] = "-----END CERTIFICATE-----";

constexpr int kSequence = MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE;
// [0] EXPLICIT, the version of a v2 or v3 certificate.
constexpr int kVersionTag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED | 0;

// Reads one element with this tag at *p (before end): *p moves past it, and its content is
// [*content, *content + *n).
bool element(unsigned char **p, const unsigned char *end, int tag, unsigned char **content,
             size_t *n)
{
    if (mbedtls_asn1_get_tag(p, end, n, tag) != 0) return false;
    *content = *p;
    *p += *n;
    return true;
}

// A SubjectPublicKeyInfo shape: SEQUENCE { AlgorithmIdentifier SEQUENCE, BIT STRING }, nothing
// after the BIT STRING. Anything else in that place (a private key structure, say) is refused
// here rather than left to a parser that reads more than public keys.
bool spki_shape(unsigned char *p, const unsigned char *end)
{
    unsigned char *c = nullptr;
    size_t n = 0;
    if (!element(&p, end, kSequence, &c, &n)) return false;
    if (!element(&p, end, MBEDTLS_ASN1_BIT_STRING, &c, &n)) return false;
    return p == end;
}

// kav_int_pkey_parse_cert without the failure watch.
kav_status parse_cert(const uint8_t *in, size_t in_len, kav_pkey **out)
{
    if (out == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (!kav_int_ready()) return KAV_ERR_NOT_READY;
    if (in == nullptr || in_len == 0) return KAV_ERR_INVALID_ARGUMENT;

    // The first BEGIN line with exactly the label CERTIFICATE, to the END line of the same label
    // or, when there is none, to the end of the input; other blocks are passed over.
    const char *const labels[] = {kLabel};
    const kav::pem::Choice block = kav::pem::choose(in, in_len, labels, 1, false);
    const uint8_t *der = in;
    size_t der_len = in_len;
    kav::BackendBlock copy;
    kav::PemContext pem;
    if (block.found) {
        const size_t start = block.start;
        const size_t n = block.end - start;
        // The backend reads the block as a C string: a zero byte would end it early.
        if (memchr(in + start, 0, n) != nullptr) return KAV_ERR_INVALID_ARGUMENT;
        if (!copy.allocate(n + 1)) return KAV_ERR_MEMORY;
        memcpy(copy.get(), in + start, n);
        const int ret =
            kav_backend_pem_read(pem.get(), kHeader, kFooter, copy.get(), &der, &der_len);
        if (ret == PSA_ERROR_INSUFFICIENT_MEMORY) return KAV_ERR_MEMORY;
        if (ret != 0) return KAV_ERR_INVALID_ARGUMENT;
    } else if (block.any_begin) {
        // PEM text without a certificate block (a key, a request) is not taken for DER.
        return KAV_ERR_INVALID_ARGUMENT;
    }

    const uint8_t *spki = nullptr;
    size_t spki_len = 0;
    if (!kav_int_cert_spki(der, der_len, &spki, &spki_len)) return KAV_ERR_INVALID_ARGUMENT;
    return kav_int_pkey_parse(spki, spki_len, 0, out);
}

} // namespace

extern "C" {

int kav_int_cert_spki(const uint8_t *der, size_t len, const uint8_t **spki, size_t *spki_len)
{
    if (spki == nullptr || spki_len == nullptr) return 0;
    *spki = nullptr;
    *spki_len = 0;
    if (der == nullptr) return 0;

    // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }, and
    // nothing after it.
    unsigned char *p = const_cast<unsigned char *>(der);
    const unsigned char *const input_end = der + len;
    unsigned char *cert = nullptr;
    size_t n = 0;
    if (!element(&p, input_end, kSequence, &cert, &n) || p != input_end) return 0;
    const unsigned char *const cert_end = p;
    p = cert;
    unsigned char *tbs = nullptr;
    size_t tbs_len = 0;
    unsigned char *c = nullptr;
    if (!element(&p, cert_end, kSequence, &tbs, &tbs_len)) return 0;
    if (!element(&p, cert_end, kSequence, &c, &n)) return 0;
    if (!element(&p, cert_end, MBEDTLS_ASN1_BIT_STRING, &c, &n) || p != cert_end) return 0;

    // TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber, signature, issuer,
    // validity, subject, subjectPublicKeyInfo, [1] [2] [3] OPTIONAL }
    const unsigned char *const tbs_end = tbs + tbs_len;
    p = tbs;
    if (p < tbs_end && *p == kVersionTag) {
        unsigned char *v = nullptr;
        if (!element(&p, tbs_end, kVersionTag, &v, &n)) return 0;
        unsigned char *q = v;
        int version = -1;
        if (mbedtls_asn1_get_int(&q, v + n, &version) != 0 || q != v + n) return 0;
        if (version < 0 || version > 2) return 0;
    }
    if (!element(&p, tbs_end, MBEDTLS_ASN1_INTEGER, &c, &n) || n == 0) return 0; // serial
    for (int i = 0; i < 4; i++) { // signature, issuer, validity, subject
        if (!element(&p, tbs_end, kSequence, &c, &n)) return 0;
    }
    const unsigned char *const key_start = p;
    unsigned char *key = nullptr;
    if (!element(&p, tbs_end, kSequence, &key, &n) || !spki_shape(key, key + n)) return 0;
    const unsigned char *const key_end = p;

    // What follows must be the optional unique identifiers and extensions, each a
    // context-specific element that lies inside the TBSCertificate.
    while (p < tbs_end) {
        const int tag = *p;
        if ((tag & 0xC0) != MBEDTLS_ASN1_CONTEXT_SPECIFIC || (tag & 0x1F) < 1 || (tag & 0x1F) > 3)
            return 0;
        if (!element(&p, tbs_end, tag, &c, &n)) return 0;
    }

    *spki = key_start;
    *spki_len = static_cast<size_t>(key_end - key_start);
    return 1;
}

kav_status kav_int_pkey_parse_cert(const uint8_t *in, size_t in_len, kav_pkey **out)
{
    kav_int_watch();
    return kav_int_watched_or(parse_cert(in, in_len, out));
}

} // extern "C"
