// What a key file holds, for the message that says why it was refused: a PEM label, an OpenSSH
// line or block, or the outer shape of a DER structure and the algorithm it names. Only the
// outer elements are read (tags and lengths through the backend's ASN.1 reader, each length
// checked against what is left), never more than a few levels deep, so the work is linear in the
// input. A PEM body is decoded into a block of its own, wiped before it is freed: it may hold a
// private key.
#include <stdio.h>
#include <string.h>

#include "kav_int.h"
#include "keyfile.h"

#include <mbedtls/asn1.h>

namespace
{

// ---- Names -----------------------------------------------------------------------------------

struct Name {
    const char *key;
    const char *value;
};

const Name kAlgs[] = {
    {"1.2.840.113549.1.1.1", "rsa"},      {"1.2.840.113549.1.1.10", "RSA-PSS"},
    {"1.2.840.10045.2.1", "ec"},          {"1.3.132.1.12", "ECDH-only EC"},
    {"1.3.101.110", "x25519"},            {"1.3.101.111", "X448"},
    {"1.3.101.112", "Ed25519"},           {"1.3.101.113", "Ed448"},
    {"1.2.840.10040.4.1", "DSA"},         {"1.2.840.113549.1.3.1", "DH"},
    {"1.2.840.10046.2.1", "X9.42 DH"},    {"1.2.156.10197.1.301", "SM2"},
};

// Curves kavelin has by their key type name, the others as "curve NAME".
const Name kCurves[] = {
    {"1.2.840.10045.3.1.7", "p256"},
    {"1.3.132.0.34", "p384"},
    {"1.3.132.0.35", "p521"},
    {"1.3.132.0.10", "curve secp256k1"},
    {"1.3.132.0.31", "curve secp192k1"},
    {"1.3.132.0.32", "curve secp224k1"},
    {"1.3.132.0.33", "curve P-224"},
    {"1.2.840.10045.3.1.1", "curve P-192"},
    {"1.2.156.10197.1.301", "curve SM2"},
    {"1.3.36.3.3.2.8.1.1.1", "curve brainpoolP160r1"},
    {"1.3.36.3.3.2.8.1.1.2", "curve brainpoolP160t1"},
    {"1.3.36.3.3.2.8.1.1.3", "curve brainpoolP192r1"},
    {"1.3.36.3.3.2.8.1.1.4", "curve brainpoolP192t1"},
    {"1.3.36.3.3.2.8.1.1.5", "curve brainpoolP224r1"},
    {"1.3.36.3.3.2.8.1.1.6", "curve brainpoolP224t1"},
    {"1.3.36.3.3.2.8.1.1.7", "curve brainpoolP256r1"},
    {"1.3.36.3.3.2.8.1.1.8", "curve brainpoolP256t1"},
    {"1.3.36.3.3.2.8.1.1.9", "curve brainpoolP320r1"},
    {"1.3.36.3.3.2.8.1.1.10", "curve brainpoolP320t1"},
    {"1.3.36.3.3.2.8.1.1.11", "curve brainpoolP384r1"},
    {"1.3.36.3.3.2.8.1.1.12", "curve brainpoolP384t1"},
    {"1.3.36.3.3.2.8.1.1.13", "curve brainpoolP512r1"},
    {"1.3.36.3.3.2.8.1.1.14", "curve brainpoolP512t1"},
};

const Name kSshTypes[] = {
    {"ssh-rsa", "rsa"},
    {"ecdsa-sha2-nistp256", "p256"},
    {"ecdsa-sha2-nistp384", "p384"},
    {"ecdsa-sha2-nistp521", "p521"},
    {"ssh-ed25519", "Ed25519"},
    {"ssh-ed448", "Ed448"},
    {"ssh-dss", "DSA"},
    {"sk-ssh-ed25519@openssh.com", "Ed25519 security-key"},
    {"sk-ecdsa-sha2-nistp256@openssh.com", "ECDSA security-key"},
};

template <size_t N> const char *lookup(const Name (&table)[N], const char *key, size_t len)
{
    for (const Name &n : table) {
        if (strlen(n.key) == len && memcmp(n.key, key, len) == 0) return n.value;
    }
    return nullptr;
}

// A name into a field of KAV_FMT_NAME_MAX bytes, cut to fit.
void set(char *dst, const char *src)
{
    size_t n = strlen(src);
    if (n > KAV_FMT_NAME_MAX - 1) n = KAV_FMT_NAME_MAX - 1;
    memmove(dst, src, n);
    dst[n] = 0;
}

bool label_is(const kav_int_pem_block &b, const char *s)
{
    return b.label_len == strlen(s) && memcmp(b.label, s, b.label_len) == 0;
}

bool ends_with(const uint8_t *p, size_t len, const char *s)
{
    const size_t n = strlen(s);
    return len >= n && memcmp(p + len - n, s, n) == 0;
}

// ---- DER -------------------------------------------------------------------------------------

// One element: its tag and its content [p, p + len).
struct El {
    int tag = -1;
    const unsigned char *p = nullptr;
    size_t len = 0;
    bool ok() const { return tag >= 0; }
    bool constructed() const { return ok() && (tag & MBEDTLS_ASN1_CONSTRUCTED) != 0; }
};

// The element whose header starts at *p, within end (a length that runs past end, a long form
// of more than four bytes, an indefinite length or a multi-byte tag: none). Advances *p past it.
El element(const unsigned char **p, const unsigned char *end)
{
    El el;
    if (end - *p < 2 || ((**p) & 0x1F) == 0x1F) return el;
    unsigned char *q = const_cast<unsigned char *>(*p) + 1;
    size_t len = 0;
    if (mbedtls_asn1_get_len(&q, end, &len) != 0) return el;
    el.tag = **p;
    el.p = q;
    el.len = len;
    *p = q + len;
    return el;
}

El top_sequence(const uint8_t *b, size_t n)
{
    const unsigned char *p = b;
    if (n < 2 || b[0] != 0x30) return El{};
    return element(&p, b + n);
}

// The first elements (at most max) inside a constructed element; the count, or -1 when one of
// them does not parse.
int children(const El &el, El *kids, int max)
{
    if (!el.constructed()) return -1;
    const unsigned char *p = el.p;
    const unsigned char *end = el.p + el.len;
    int n = 0;
    while (p < end && n < max) {
        kids[n] = element(&p, end);
        if (!kids[n].ok()) return -1;
        n++;
    }
    return n;
}

bool int_is(const El &el, unsigned value)
{
    return el.tag == MBEDTLS_ASN1_INTEGER && el.len == 1 && el.p[0] == value;
}

// An OBJECT IDENTIFIER in dotted form into out (size KAV_FMT_NAME_MAX), or false. An arc of
// more than 63 bits is refused, and text beyond the buffer is cut.
bool oid_text(const El &el, char *out)
{
    if (el.tag != MBEDTLS_ASN1_OID || el.len == 0 || el.len > 41 || el.p[el.len - 1] >= 0x80)
        return false;
    size_t at = 0;
    uint64_t acc = 0;
    bool first = true;
    out[0] = 0;
    for (size_t i = 0; i < el.len; i++) {
        if (acc >> 57 != 0) return false;
        acc = (acc << 7) | (el.p[i] & 0x7F);
        if (el.p[i] & 0x80) continue;
        char part[48];
        if (first) {
            const uint64_t top = acc / 40 < 2 ? acc / 40 : 2;
            snprintf(part, sizeof part, "%llu.%llu", (unsigned long long)top,
                     (unsigned long long)(acc - 40 * top));
            first = false;
        } else {
            snprintf(part, sizeof part, ".%llu", (unsigned long long)acc);
        }
        const int w = snprintf(out + at, KAV_FMT_NAME_MAX - at, "%s", part);
        at += (size_t)w;
        if (at >= KAV_FMT_NAME_MAX) at = KAV_FMT_NAME_MAX - 1;
        acc = 0;
    }
    return true;
}

// The curve of EC parameters: a named curve, "explicit" parameters, or "ec" when unreadable.
void curve_name(const El &el, char *alg)
{
    if (el.tag == 0x30) return set(alg, "explicit");
    char oid[KAV_FMT_NAME_MAX];
    if (!oid_text(el, oid)) return set(alg, "ec");
    const char *known = lookup(kCurves, oid, strlen(oid));
    if (known != nullptr) return set(alg, known);
    char text[KAV_FMT_NAME_MAX + 16];
    snprintf(text, sizeof text, "curve with OID %s", oid);
    set(alg, text);
}

// The algorithm of an AlgorithmIdentifier, with the curve of an EC key; false when there is no
// OID to read.
bool alg_name(const El &el, char *alg)
{
    El kids[2];
    const int n = children(el, kids, 2);
    char oid[KAV_FMT_NAME_MAX];
    if (n < 1 || !oid_text(kids[0], oid)) return false;
    const char *known = lookup(kAlgs, oid, strlen(oid));
    if (known == nullptr) {
        char text[KAV_FMT_NAME_MAX + 8];
        snprintf(text, sizeof text, "OID %s", oid);
        set(alg, text);
    } else {
        set(alg, known);
    }
    if (known != nullptr && strcmp(known, "ec") == 0 && n == 2) curve_name(kids[1], alg);
    return true;
}

// What a DER structure is, from its outer shape.
void der_kind(const uint8_t *b, size_t n, kav_int_key_kind *out)
{
    out->kind = KAV_KF_UNKNOWN;
    El kids[10];
    const int k = children(top_sequence(b, n), kids, 10);
    if (k < 2) return;
    char alg[KAV_FMT_NAME_MAX] = "";
    if (kids[0].tag == 2 && kids[1].tag == 0x30 && k >= 3 && kids[2].tag == 4) { // PKCS#8
        out->kind = KAV_KF_KEY;
        out->part = KAV_KF_PART_PRIVATE;
        if (alg_name(kids[1], alg)) set(out->alg, alg);
        return;
    }
    if (k == 2 && kids[0].tag == 0x30 && kids[1].tag == 4 && alg_name(kids[0], alg)) {
        out->kind = KAV_KF_ENCRYPTED; // EncryptedPrivateKeyInfo
        return;
    }
    if (k == 2 && kids[0].tag == 0x30 && kids[1].tag == 3) { // SubjectPublicKeyInfo
        if (!alg_name(kids[0], alg)) return;
        out->kind = KAV_KF_KEY;
        out->part = KAV_KF_PART_PUBLIC;
        set(out->alg, alg);
        return;
    }
    if (k == 3 && kids[0].tag == 0x30 && kids[1].tag == 0x30 && kids[2].tag == 3) {
        // A Certificate or a CertificationRequest: told apart by the shape of what is signed.
        El tbs[10];
        const int t = children(kids[0], tbs, 10);
        if (t >= 6 && (tbs[0].tag == 0xA0 || tbs[0].tag == 2)) {
            out->kind = KAV_KF_CERTIFICATE;
            const int at = tbs[0].tag == 0xA0 ? 6 : 5; // the SubjectPublicKeyInfo
            El spki[2];
            if (t > at && children(tbs[at], spki, 2) >= 1 && alg_name(spki[0], alg))
                set(out->alg, alg);
            return;
        }
        if (t >= 3 && tbs[0].tag == 2) out->kind = KAV_KF_REQUEST;
        return;
    }
    if (int_is(kids[0], 1) && kids[1].tag == 4) { // ECPrivateKey: the curve in its [0]
        out->kind = KAV_KF_KEY;
        out->part = KAV_KF_PART_PRIVATE;
        set(out->alg, "ec");
        for (int i = 2; i < k; i++) {
            if (kids[i].tag != 0xA0) continue;
            const unsigned char *p = kids[i].p;
            const El inner = element(&p, kids[i].p + kids[i].len);
            if (inner.ok()) curve_name(inner, out->alg);
        }
        return;
    }
    for (int i = 0; i < k; i++) {
        if (kids[i].tag != 2) return;
    }
    if (k >= 9 && int_is(kids[0], 0)) {
        out->kind = KAV_KF_KEY;
        out->part = KAV_KF_PART_PRIVATE;
        set(out->alg, "rsa");
    } else if (k == 6 && int_is(kids[0], 0)) {
        out->kind = KAV_KF_KEY;
        out->part = KAV_KF_PART_PRIVATE;
        set(out->alg, "DSA");
    } else if (k == 2) {
        out->kind = KAV_KF_KEY;
        out->part = KAV_KF_PART_PUBLIC;
        set(out->alg, "rsa");
    }
}

// The RSA modulus of PKCS#8, SubjectPublicKeyInfo, RSAPrivateKey or RSAPublicKey DER: its
// size in bits, 0 when there is none. *from_private says which kind of structure held it.
size_t modulus_bits(const uint8_t *b, size_t n, int depth, int *from_private)
{
    El kids[3];
    const int k = children(top_sequence(b, n), kids, 3);
    if (k < 2 || depth > 1) return 0;
    const El *mod = nullptr;
    if (k == 3 && kids[0].tag == 2 && kids[1].tag == 0x30 && kids[2].tag == 4)
        return modulus_bits(kids[2].p, kids[2].len, depth + 1, from_private); // PKCS#8
    if (kids[0].tag == 0x30 && kids[1].tag == 3) {                           // SPKI
        if (kids[1].len < 2) return 0;
        return modulus_bits(kids[1].p + 1, kids[1].len - 1, depth + 1, from_private);
    }
    for (int i = 0; i < k; i++) {
        if (kids[i].tag != 2) return 0;
    }
    if (k == 2) {
        mod = &kids[0];
        *from_private = 0;
    } else if (int_is(kids[0], 0)) {
        mod = &kids[1];
        *from_private = 1;
    } else {
        return 0;
    }
    size_t i = 0;
    while (i < mod->len && mod->p[i] == 0)
        i++;
    if (i == mod->len) return 0;
    size_t bits = (mod->len - i) * 8;
    for (uint8_t top = mod->p[i]; (top & 0x80) == 0; top <<= 1)
        bits--;
    return bits;
}

// ---- Text ------------------------------------------------------------------------------------

inline bool space(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whether the text holds an OpenSSH public key line: a key type word ("ssh-...",
// "ecdsa-sha2-...", "sk-...") at the start or after a blank, then blanks and "AAAA" (the Base64
// of a type name's length). Each type word starts after a blank and holds none, so the words
// looked at do not overlap: one pass.
bool has_ssh_line(const uint8_t *t, size_t n)
{
    static const char *const prefixes[] = {"ssh-", "ecdsa-sha2-", "sk-"};
    for (size_t i = 0; i < n; i++) {
        if (i > 0 && !space(t[i - 1])) continue;
        for (int k = 0; k < 3; k++) {
            const size_t pl = strlen(prefixes[k]);
            if (n - i < pl || memcmp(t + i, prefixes[k], pl) != 0) continue;
            size_t j = i + pl;
            const size_t word = j;
            while (j < n && ((t[j] >= 'a' && t[j] <= 'z') || (t[j] >= '0' && t[j] <= '9') ||
                             (k == 2 && (t[j] == '@' || t[j] == '.' || t[j] == '-'))))
                j++;
            if (j == word) continue;
            const size_t gap = j;
            while (j < n && space(t[j]))
                j++;
            if (j > gap && n - j >= 4 && memcmp(t + j, "AAAA", 4) == 0) return true;
        }
    }
    return false;
}

// The key type named in an openssh-key-v1 blob: the type of its first public key.
const char *openssh_alg(const uint8_t *b, size_t n)
{
    static const uint8_t magic[] = "openssh-key-v1"; // with its NUL: 15 bytes
    if (n < 15 || memcmp(b, magic, 15) != 0) return nullptr;
    size_t pos = 15;
    auto string = [&](const uint8_t *buf, size_t len, size_t *at, size_t *s_len) -> const uint8_t * {
        if (len - *at < 4) return nullptr;
        const uint32_t l = (uint32_t)buf[*at] << 24 | (uint32_t)buf[*at + 1] << 16 |
                           (uint32_t)buf[*at + 2] << 8 | buf[*at + 3];
        if (len - *at - 4 < l) return nullptr;
        const uint8_t *s = buf + *at + 4;
        *at += 4 + (size_t)l;
        *s_len = l;
        return s;
    };
    size_t l = 0;
    for (int i = 0; i < 3; i++) {
        if (string(b, n, &pos, &l) == nullptr) return nullptr;
    }
    if (n - pos < 4) return nullptr;
    pos += 4; // the number of keys
    const uint8_t *key = string(b, n, &pos, &l);
    if (key == nullptr || l < 4) return nullptr;
    size_t at = 0, t_len = 0;
    const uint8_t *type = string(key, l, &at, &t_len);
    if (type == nullptr || memchr(type, 0, t_len) != nullptr) return nullptr;
    return lookup(kSshTypes, reinterpret_cast<const char *>(type), t_len);
}

// A PEM block's body decoded into a wiped block of the allocator's; freed by the destructor.
struct Body {
    uint8_t *der = nullptr;
    size_t size = 0;
    size_t len = 0;
    bool ok = false;
    explicit Body(const kav_int_pem_block &block)
    {
        size = kav_int_b64_decoded_len(block.body, block.body_len, KAV_B64_WHITESPACE);
        der = static_cast<uint8_t *>(kav_int_calloc(1, size + 1));
        ok = der != nullptr && kav_int_pem_decode(&block, der, size, &len, nullptr) == KAV_OK;
    }
    ~Body()
    {
        if (der == nullptr) return;
        kav_secure_zero(der, size + 1);
        kav_int_free(der);
    }
    Body(const Body &) = delete;
    Body &operator=(const Body &) = delete;
};

bool proc_type_encrypted(const kav_int_pem_block &b)
{
    const uint8_t *v = nullptr;
    size_t len = 0;
    if (!kav_int_pem_header(&b, "Proc-Type", &v, &len)) return false;
    // Begins "4,ENCRYPTED", blanks allowed around the comma: a header that goes on after it is
    // still an encrypted key's, which the encrypted key reader then refuses by name.
    static const char want[] = "4,ENCRYPTED";
    size_t w = 0;
    for (size_t i = 0; i < len && w < sizeof want - 1; i++) {
        if (space(v[i])) continue;
        if (v[i] != (uint8_t)want[w]) return false;
        w++;
    }
    return w == sizeof want - 1;
}

// The label of a BEGIN line for text with no complete block, so that a block cut short is
// still named by its label.
bool cut_label(const uint8_t *in, size_t n, kav_int_pem_block *block)
{
    static const char begin[] = "-----BEGIN ";
    for (size_t i = 0; i + 11 <= n; i++) {
        if (memcmp(in + i, begin, 11) != 0) continue;
        size_t j = i + 11;
        while (j < n && ((in[j] >= 'A' && in[j] <= 'Z') || (in[j] >= '0' && in[j] <= '9') ||
                         in[j] == ' '))
            j++;
        if (j > i + 11 && n - j >= 5 && memcmp(in + j, "-----", 5) == 0) {
            memset(block, 0, sizeof *block);
            block->label = in + i + 11;
            block->label_len = j - i - 11;
            return true;
        }
        i = j > i ? j - 1 : i;
    }
    return false;
}

bool keyish_label(const kav_int_pem_block &b)
{
    return ends_with(b.label, b.label_len, "PRIVATE KEY") ||
           ends_with(b.label, b.label_len, "PUBLIC KEY") ||
           ends_with(b.label, b.label_len, "PRIVATE KEY BLOCK") ||
           ends_with(b.label, b.label_len, "PUBLIC KEY BLOCK");
}

void classify_pem(const uint8_t *in, size_t n, kav_int_key_kind *out)
{
    // Every complete block is looked at once: an encrypted one decides, else the first with a
    // key label is the one to describe, else the first of all.
    kav_int_pem_block block, chosen;
    bool have = false, keyish = false;
    for (size_t from = 0;
         kav_int_pem_find(in, n, from, nullptr, &block, nullptr) == KAV_OK; from = block.end) {
        if (kav_int_pem_block_encrypted(&block)) {
            out->kind = KAV_KF_ENCRYPTED;
            snprintf(out->label, KAV_FMT_NAME_MAX, "%.*s", (int)block.label_len, block.label);
            return;
        }
        if (!keyish && keyish_label(block)) {
            chosen = block;
            have = keyish = true;
        } else if (!have) {
            chosen = block;
            have = true;
        }
    }
    if (!have && !cut_label(in, n, &chosen)) return der_kind(in, n, out);
    snprintf(out->label, KAV_FMT_NAME_MAX, "%.*s", (int)chosen.label_len, chosen.label);
    if (label_is(chosen, "OPENSSH PRIVATE KEY") || label_is(chosen, "SSH2 PUBLIC KEY") ||
        label_is(chosen, "SSH2 ENCRYPTED PRIVATE KEY")) {
        out->kind = KAV_KF_OPENSSH;
        Body body(chosen);
        const char *alg = body.ok ? openssh_alg(body.der, body.len) : nullptr;
        if (alg != nullptr) set(out->alg, alg);
        return;
    }
    if (chosen.label_len >= 4 && memcmp(chosen.label, "PGP ", 4) == 0) {
        out->kind = KAV_KF_OPENPGP;
        return;
    }
    if (label_is(chosen, "CERTIFICATE") || label_is(chosen, "X509 CERTIFICATE") ||
        label_is(chosen, "TRUSTED CERTIFICATE")) {
        Body body(chosen);
        kav_int_key_kind inner;
        memset(&inner, 0, sizeof inner);
        if (body.ok) der_kind(body.der, body.len, &inner);
        out->kind = KAV_KF_CERTIFICATE;
        if (inner.kind == KAV_KF_CERTIFICATE) set(out->alg, inner.alg);
        return;
    }
    if (label_is(chosen, "CERTIFICATE REQUEST") || label_is(chosen, "NEW CERTIFICATE REQUEST")) {
        out->kind = KAV_KF_REQUEST;
        return;
    }
    const char *from_label = nullptr;
    if (label_is(chosen, "DSA PRIVATE KEY")) {
        from_label = "DSA";
    } else if (label_is(chosen, "RSA PRIVATE KEY") || label_is(chosen, "RSA PUBLIC KEY")) {
        from_label = "rsa";
    } else if (!label_is(chosen, "EC PRIVATE KEY") && !label_is(chosen, "PRIVATE KEY") &&
               !label_is(chosen, "PUBLIC KEY")) {
        out->kind = KAV_KF_OTHER;
        return;
    }
    {
        Body body(chosen);
        if (body.ok) der_kind(body.der, body.len, out);
    }
    if (out->kind == KAV_KF_UNKNOWN) {
        out->kind = KAV_KF_KEY;
        if (from_label != nullptr) set(out->alg, from_label);
    }
    if (out->kind == KAV_KF_KEY && out->part == KAV_KF_PART_UNKNOWN) {
        out->part = ends_with(chosen.label, chosen.label_len, "PUBLIC KEY") ? KAV_KF_PART_PUBLIC
                                                                           : KAV_KF_PART_PRIVATE;
    }
}

// The RSA modulus size, from the first block of the RSA-capable labels (in this order) or the
// bytes as DER.
void rsa_size(const uint8_t *in, size_t n, bool text, kav_int_key_kind *out)
{
    static const char *const labels[] = {"PRIVATE KEY", "RSA PRIVATE KEY", "PUBLIC KEY",
                                         "RSA PUBLIC KEY"};
    if (text) {
        for (const char *label : labels) {
            kav_int_pem_block block;
            if (kav_int_pem_find(in, n, 0, label, &block, nullptr) != KAV_OK) continue;
            Body body(block);
            if (body.ok) out->rsa_bits = modulus_bits(body.der, body.len, 0, &out->rsa_private);
            return;
        }
    }
    out->rsa_bits = modulus_bits(in, n, 0, &out->rsa_private);
}

} // namespace

extern "C" int kav_int_pem_block_encrypted(const kav_int_pem_block *block)
{
    return block != nullptr &&
                   (label_is(*block, "ENCRYPTED PRIVATE KEY") || proc_type_encrypted(*block))
               ? 1
               : 0;
}

extern "C" const char *kav_int_ssh_alg(const uint8_t *type, size_t len)
{
    if (type == nullptr) return nullptr;
    return lookup(kSshTypes, reinterpret_cast<const char *>(type), len);
}

extern "C" int kav_int_ssh_line_present(const uint8_t *text, size_t len)
{
    return text != nullptr && has_ssh_line(text, len) ? 1 : 0;
}

extern "C" kav_status kav_int_key_classify(const uint8_t *in, size_t in_len, kav_int_key_kind *out)
{
    if ((in == nullptr && in_len > 0) || out == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    memset(out, 0, sizeof *out);
    // Text is what holds no zero byte; DER keys always do (a length's high byte, a version 0).
    const bool text = in_len > 0 && memchr(in, 0, in_len) == nullptr;
    // A complete PEM block is what the text is, whatever else it holds (a header or the text
    // around a block may hold words of an OpenSSH line); the reader takes it the same way.
    kav_int_pem_block any;
    const bool block = text && kav_int_pem_find(in, in_len, 0, nullptr, &any, nullptr) == KAV_OK;
    if (text && !block && has_ssh_line(in, in_len)) {
        out->kind = KAV_KF_OPENSSH;
        out->part = KAV_KF_PART_PUBLIC;
        size_t i = 0;
        while (i < in_len && space(in[i]))
            i++;
        size_t j = i;
        while (j < in_len && !space(in[j]))
            j++;
        const char *alg = lookup(kSshTypes, reinterpret_cast<const char *>(in + i), j - i);
        if (alg != nullptr) set(out->alg, alg);
    } else if (text) {
        classify_pem(in, in_len, out);
    } else {
        der_kind(in, in_len, out);
    }
    rsa_size(in, in_len, text, out);
    return KAV_OK;
}
