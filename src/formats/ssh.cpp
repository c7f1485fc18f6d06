// OpenSSH keys: the SSH wire format (RFC 4251), the public key blob (RFC 4253, RFC 5656), public
// key lines, and openssh-key-v1 private keys (PROTOCOL.key in OpenSSH's sources).
//
// Keys go to the key parser as the structures it knows (PKCS#1 DER for RSA, the raw scalar or
// point for the curves), so an OpenSSH key is checked exactly as a PEM or DER one.
#include <string.h>

#include "../pkey/pkey.h"
#include "formats.h"

extern "C" {
#include <mbedtls/asn1.h>
#include <mbedtls/asn1write.h>
}

namespace
{

struct SshType {
    const char *name;
    const char *curve; // null for RSA
    kav_alg kind;
    size_t scalar; // bytes of a private scalar (curves)
};
constexpr SshType kTypes[] = {
    {"ssh-rsa", nullptr, KAV_ALG_RSA, 0},
    {"ecdsa-sha2-nistp256", "nistp256", KAV_ALG_P256, 32},
    {"ecdsa-sha2-nistp384", "nistp384", KAV_ALG_P384, 48},
    {"ecdsa-sha2-nistp521", "nistp521", KAV_ALG_P521, 66},
};

// The limit of every number of the largest RSA key the library takes (4096 bits): an mpint of
// the modulus is at most 513 bytes (with a leading zero). The primes are held to the same limit,
// not to half of it: keys whose primes differ in size are valid and read.
constexpr size_t kRsaMaxModulus = 513;
// An openssh-key-v1 file of one RSA-4096 key is under 4 KB of binary; comments are free text.
constexpr size_t kOpensshMaxBinary = 64 * 1024;

const SshType *type_by_name(const uint8_t *name, size_t len)
{
    for (const SshType &t : kTypes) {
        if (strlen(t.name) == len && memcmp(t.name, name, len) == 0) return &t;
    }
    return nullptr;
}

const SshType *type_by_kind(kav_alg kind)
{
    for (const SshType &t : kTypes) {
        if (t.kind == kind) return &t;
    }
    return nullptr;
}

void set_name(char *dst, const uint8_t *src, size_t len)
{
    if (len > KAV_FMT_NAME_MAX - 1) len = KAV_FMT_NAME_MAX - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
}

kav_status fail(kav_int_fmt_fault *fault, int reason, kav_status st = KAV_ERR_INVALID_ARGUMENT)
{
    fault->reason = reason;
    return st;
}

// A reader over SSH wire data. Each read checks its length against what is left first.
struct Wire {
    const uint8_t *p;
    size_t left;

    bool u32(uint32_t *v)
    {
        if (left < 4) return false;
        *v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        p += 4;
        left -= 4;
        return true;
    }
    bool string(const uint8_t **s, size_t *len)
    {
        uint32_t n = 0;
        if (!u32(&n) || n > left) return false;
        *s = p;
        *len = n;
        p += n;
        left -= n;
        return true;
    }
    // A string that is text: no zero byte.
    bool text(const uint8_t **s, size_t *len)
    {
        return string(s, len) && memchr(*s, 0, *len) == nullptr;
    }
    // A positive mpint in its one minimal form, which is also a DER INTEGER's content; at most
    // max bytes.
    bool mpint(const uint8_t **s, size_t *len, size_t max, bool *too_large)
    {
        if (!string(s, len) || *len == 0 || (*s)[0] >= 0x80) return false;
        if (*len > 1 && (*s)[0] == 0 && (*s)[1] < 0x80) return false;
        if (*len > max) {
            *too_large = true;
            return false;
        }
        return true;
    }
    bool done() const { return left == 0; }
};

bool same(const uint8_t *a, size_t a_len, const char *b)
{
    return strlen(b) == a_len && memcmp(a, b, a_len) == 0;
}

// Writes DER backwards from *p down to start: an INTEGER with this minimal positive content.
bool der_integer(unsigned char **p, unsigned char *start, const uint8_t *v, size_t len)
{
    return mbedtls_asn1_write_raw_buffer(p, start, v, len) >= 0 &&
           mbedtls_asn1_write_len(p, start, len) >= 0 &&
           mbedtls_asn1_write_tag(p, start, MBEDTLS_ASN1_INTEGER) >= 0;
}

bool der_sequence(unsigned char **p, unsigned char *start, size_t len)
{
    return mbedtls_asn1_write_len(p, start, len) >= 0 &&
           mbedtls_asn1_write_tag(p, start, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) >= 0;
}

void put_u32(uint8_t *o, size_t v)
{
    o[0] = static_cast<uint8_t>(v >> 24);
    o[1] = static_cast<uint8_t>(v >> 16);
    o[2] = static_cast<uint8_t>(v >> 8);
    o[3] = static_cast<uint8_t>(v);
}

// Appends an SSH string to out[*at ...], within cap.
bool put_string(uint8_t *out, size_t cap, size_t *at, const uint8_t *s, size_t len)
{
    if (cap - *at < 4 || cap - *at - 4 < len) return false;
    put_u32(out + *at, len);
    if (len > 0) memcpy(out + *at + 4, s, len);
    *at += 4 + len;
    return true;
}

bool put_text(uint8_t *out, size_t cap, size_t *at, const char *s)
{
    return put_string(out, cap, at, reinterpret_cast<const uint8_t *>(s), strlen(s));
}

// d mod (prime - 1), written into der backwards as an INTEGER (its minimal content: the length
// of a CRT exponent is in the DER anyway).
kav_status crt_exponent(const uint8_t *d, size_t d_len, const uint8_t *prime, size_t prime_len,
                        unsigned char **p, unsigned char *start)
{
    kav::SecretBuf<kRsaMaxModulus + 1> be;
    const kav_status st =
        kav_int_rsa_crt_exponent(d, d_len, prime, prime_len, be.data + 1, prime_len);
    if (st != KAV_OK) return st;
    size_t first = 1;
    while (first < prime_len && be.data[first] == 0)
        first++;
    if (be.data[first] >= 0x80) first--; // the leading zero of a positive INTEGER
    return der_integer(p, start, be.data + first, prime_len + 1 - first)
               ? KAV_OK
               : KAV_ERR_INVALID_ARGUMENT;
}

// The parts of an OpenSSH RSA private key, in file order, as mpint spans.
struct RsaParts {
    const uint8_t *n, *e, *d, *iqmp, *p, *q;
    size_t n_len, e_len, d_len, iqmp_len, p_len, q_len;
};

// PKCS#1 RSAPrivateKey of the parts, the CRT exponents computed, handed to the key parser.
kav_status rsa_private(const RsaParts &r, kav_pkey **out)
{
    kav::SecretBuf<6144> der;
    unsigned char *start = der.data;
    // The structure is written from its end: qInv, dQ, dP, q, p, d, e, n, version.
    unsigned char *p = der.data + der.size;
    kav_status st = KAV_OK;
    if (!der_integer(&p, start, r.iqmp, r.iqmp_len)) return KAV_ERR_INVALID_ARGUMENT;
    if ((st = crt_exponent(r.d, r.d_len, r.q, r.q_len, &p, start)) != KAV_OK) return st;
    if ((st = crt_exponent(r.d, r.d_len, r.p, r.p_len, &p, start)) != KAV_OK) return st;
    if (!der_integer(&p, start, r.q, r.q_len) || !der_integer(&p, start, r.p, r.p_len) ||
        !der_integer(&p, start, r.d, r.d_len) || !der_integer(&p, start, r.e, r.e_len) ||
        !der_integer(&p, start, r.n, r.n_len))
        return KAV_ERR_INVALID_ARGUMENT;
    const uint8_t zero = 0;
    if (!der_integer(&p, start, &zero, 1)) return KAV_ERR_INVALID_ARGUMENT;
    const size_t body = static_cast<size_t>(der.data + der.size - p);
    if (!der_sequence(&p, start, body)) return KAV_ERR_INVALID_ARGUMENT;
    return kav_pkey_parse(p, static_cast<size_t>(der.data + der.size - p), 1, out);
}

// The key of a blob already known to be of type t, read from w after the type.
kav_status blob_key(const SshType &t, Wire &w, kav_pkey **out, kav_int_fmt_fault *fault)
{
    if (t.kind == KAV_ALG_RSA) {
        const uint8_t *e = nullptr, *n = nullptr;
        size_t e_len = 0, n_len = 0;
        bool large = false;
        if (!w.mpint(&e, &e_len, kRsaMaxModulus, &large) ||
            !w.mpint(&n, &n_len, kRsaMaxModulus, &large) || !w.done())
            return fail(fault, large ? KAV_FMT_TOO_LARGE : KAV_FMT_MALFORMED);
        uint8_t der[2 * kRsaMaxModulus + 16];
        unsigned char *p = der + sizeof der;
        if (!der_integer(&p, der, e, e_len) || !der_integer(&p, der, n, n_len) ||
            !der_sequence(&p, der, static_cast<size_t>(der + sizeof der - p)))
            return fail(fault, KAV_FMT_MALFORMED);
        const kav_status st =
            kav_pkey_import(KAV_ALG_RSA, 0, p, static_cast<size_t>(der + sizeof der - p), out);
        return st == KAV_OK ? st : fail(fault, KAV_FMT_INVALID_KEY, st);
    }
    const uint8_t *curve = nullptr, *point = nullptr;
    size_t curve_len = 0, point_len = 0;
    if (!w.text(&curve, &curve_len) || !w.string(&point, &point_len) || !w.done() ||
        !same(curve, curve_len, t.curve))
        return fail(fault, KAV_FMT_MALFORMED);
    if (point_len > 1 + 2 * t.scalar) return fail(fault, KAV_FMT_TOO_LARGE);
    const kav_status st = kav_pkey_import(t.kind, 0, point, point_len, out);
    return st == KAV_OK ? st : fail(fault, KAV_FMT_INVALID_KEY, st);
}

// Reads the type of a blob: known, or refused with its name.
kav_status blob_type(Wire &w, const SshType **t, kav_int_fmt_fault *fault)
{
    const uint8_t *name = nullptr;
    size_t len = 0;
    if (!w.text(&name, &len)) return fail(fault, KAV_FMT_MALFORMED);
    *t = type_by_name(name, len);
    if (*t != nullptr) return KAV_OK;
    set_name(fault->name, name, len);
    return fail(fault, KAV_FMT_UNKNOWN_TYPE, KAV_ERR_UNSUPPORTED);
}

kav_status parse_blob(const uint8_t *blob, size_t blob_len, kav_pkey **out,
                      kav_int_fmt_fault *fault)
{
    Wire w{blob, blob_len};
    const SshType *t = nullptr;
    const kav_status st = blob_type(w, &t, fault);
    if (st != KAV_OK) return st;
    return blob_key(*t, w, out, fault);
}

// A word of a key line: the characters up to the next blank.
struct Word {
    const uint8_t *p;
    size_t len;
};

inline bool line_blank(uint8_t c)
{
    return c == ' ' || c == '\t';
}

// The next word of [*pos, stop), blanks before it skipped; false when there is none.
bool next_word(const uint8_t *s, size_t *pos, size_t stop, Word *w)
{
    size_t i = *pos;
    while (i < stop && line_blank(s[i]))
        i++;
    if (i == stop) return false;
    const size_t from = i;
    while (i < stop && !line_blank(s[i]))
        i++;
    *w = Word{s + from, i - from};
    *pos = i;
    return true;
}

bool in_set(uint8_t c, const char *extra)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || strchr(extra, c) != nullptr;
}

// Whether a word has the shape of an SSH key type: ssh-*, ecdsa-sha2-*, sk-*. Options never
// have it, so a line that starts with one has no options.
bool type_shaped(const Word &w)
{
    struct Shape {
        const char *prefix;
        const char *extra;
    };
    static const Shape shapes[] = {{"ssh-", ""}, {"ecdsa-sha2-", ""}, {"sk-", "@.-"}};
    for (const Shape &s : shapes) {
        const size_t n = strlen(s.prefix);
        if (w.len <= n || memcmp(w.p, s.prefix, n) != 0) continue;
        size_t i = n;
        while (i < w.len && in_set(w.p[i], s.extra))
            i++;
        if (i == w.len) return true;
    }
    return false;
}

// The type and Base64 words of a key line [start, stop), after any options.
bool line_fields(const uint8_t *s, size_t start, size_t stop, Word *type, Word *b64)
{
    size_t pos = start;
    if (next_word(s, &pos, stop, type) && type_shaped(*type) && next_word(s, &pos, stop, b64))
        return true;
    // Options: up to the first blank outside double quotes.
    bool quoted = false;
    size_t i = start;
    for (; i < stop; i++) {
        if (s[i] == '"') quoted = !quoted;
        if (!quoted && line_blank(s[i])) break;
    }
    if (i == stop) return false;
    pos = i;
    return next_word(s, &pos, stop, type) && next_word(s, &pos, stop, b64);
}

// The checks every key reader starts with, in their order; *fault is made to point at scratch
// when the caller gave none, and cleared.
kav_status reader_start(const uint8_t *in, size_t len, kav_pkey **out, kav_int_fmt_fault **fault,
                        kav_int_fmt_fault *scratch)
{
    if (*fault == nullptr) *fault = scratch;
    memset(*fault, 0, sizeof **fault);
    if (out == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (!kav_int_ready()) return KAV_ERR_NOT_READY;
    if (in == nullptr && len > 0) return KAV_ERR_INVALID_ARGUMENT;
    return KAV_OK;
}

} // namespace

extern "C" {

// Limbs of the reduction: 64 bits, enough for a 513-byte modulus and the bit doubling adds.
constexpr size_t kLimbs = (8 * kRsaMaxModulus + 1 + 63) / 64;

// d mod (prime - 1): a bit-serial reduction over the
// whole of both numbers: each step doubles the remainder, adds the next bit of d, and subtracts
// the modulus when the remainder is not below it. The subtraction is always computed and the
// choice made with a mask, so no branch and no memory access depends on d or the prime, and the
// work depends on their lengths only. (The backend's own reduction is a long division whose
// steps depend on the values.) For RSA-2048, 2048 steps over 17 limbs.
kav_status kav_int_rsa_crt_exponent(const uint8_t *d, size_t d_len, const uint8_t *prime,
                                    size_t prime_len, uint8_t *out, size_t out_len)
{
    if ((d == nullptr && d_len > 0) || prime == nullptr || out == nullptr)
        return KAV_ERR_INVALID_ARGUMENT;
    if (prime_len == 0 || prime_len > kRsaMaxModulus || d_len > kRsaMaxModulus ||
        out_len != prime_len)
        return KAV_ERR_BAD_LENGTH;
    kav::SecretBuf<kLimbs * 8> m_buf, r_buf, t_buf;
    uint64_t *m = reinterpret_cast<uint64_t *>(m_buf.data);
    uint64_t *r = reinterpret_cast<uint64_t *>(r_buf.data);
    uint64_t *t = reinterpret_cast<uint64_t *>(t_buf.data);
    const size_t limbs = (8 * prime_len + 1 + 63) / 64;
    for (size_t i = 0; i < prime_len; i++) {
        const size_t bit = 8 * (prime_len - 1 - i);
        m[bit / 64] |= uint64_t{prime[i]} << (bit % 64);
    }
    // m = prime - 1.
    uint64_t borrow = 1;
    for (size_t i = 0; i < limbs; i++) {
        const uint64_t v = m[i];
        m[i] = v - borrow;
        borrow = static_cast<uint64_t>(v < borrow);
    }
    for (size_t i = 0; i < d_len; i++) {
        for (int b = 7; b >= 0; b--) {
            // t = 2r + bit - m, r = 2r + bit, in one pass.
            uint64_t carry = (d[i] >> b) & 1u;
            borrow = 0;
            for (size_t j = 0; j < limbs; j++) {
                const uint64_t v = (r[j] << 1) | carry;
                carry = r[j] >> 63;
                r[j] = v;
                const uint64_t diff = v - m[j];
                t[j] = diff - borrow;
                borrow = static_cast<uint64_t>(v < m[j]) | static_cast<uint64_t>(diff < borrow);
            }
            const uint64_t keep_r = 0 - borrow; // all ones: 2r + bit < m
            for (size_t j = 0; j < limbs; j++)
                r[j] = (r[j] & keep_r) | (t[j] & ~keep_r);
        }
    }
    for (size_t i = 0; i < out_len; i++)
        out[out_len - 1 - i] = static_cast<uint8_t>(r[i / 8] >> (8 * (i % 8)));
    return KAV_OK;
}

kav_alg kav_int_ssh_kind(const uint8_t *name, size_t len)
{
    if (name == nullptr) return 0;
    const SshType *t = type_by_name(name, len);
    return t != nullptr ? t->kind : 0;
}

kav_status kav_int_ssh_blob_parse(const uint8_t *blob, size_t blob_len, kav_pkey **out,
                                  kav_int_fmt_fault *fault)
{
    kav_int_fmt_fault scratch;
    const kav_status first = reader_start(blob, blob_len, out, &fault, &scratch);
    if (first != KAV_OK) return first;
    return parse_blob(blob, blob_len, out, fault);
}

kav_status kav_int_ssh_blob_write(const kav_pkey *key, uint8_t *out, size_t out_size,
                                  size_t *out_len)
{
    if (out_len != nullptr) *out_len = 0;
    if (key == nullptr || out_len == nullptr || out == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    if (!kav_int_ready()) return KAV_ERR_NOT_READY;
    const SshType *t = type_by_kind(kav_pkey_type(key));
    if (t == nullptr) return KAV_ERR_UNSUPPORTED;

    uint8_t pub[1100];
    size_t pub_len = 0;
    kav_status st = kav_pkey_export(key, 1, pub, sizeof pub, &pub_len);
    if (st != KAV_OK) return st;
    uint8_t blob[KAV_SSH_BLOB_MAX];
    size_t at = 0;
    bool ok = put_text(blob, sizeof blob, &at, t->name);
    if (t->kind == KAV_ALG_RSA) {
        // RSAPublicKey: SEQUENCE { n, e }; each INTEGER's content is the mpint.
        unsigned char *p = pub;
        const unsigned char *end = pub + pub_len;
        size_t len = 0, n_len = 0, e_len = 0;
        const uint8_t *n = nullptr, *e = nullptr;
        ok = ok &&
             mbedtls_asn1_get_tag(&p, end, &len,
                                  MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) == 0 &&
             mbedtls_asn1_get_tag(&p, end, &n_len, MBEDTLS_ASN1_INTEGER) == 0;
        if (ok) {
            n = p;
            p += n_len;
            ok = mbedtls_asn1_get_tag(&p, end, &e_len, MBEDTLS_ASN1_INTEGER) == 0;
            e = p;
        }
        ok = ok && put_string(blob, sizeof blob, &at, e, e_len) &&
             put_string(blob, sizeof blob, &at, n, n_len);
    } else {
        ok = ok && put_text(blob, sizeof blob, &at, t->curve) &&
             put_string(blob, sizeof blob, &at, pub, pub_len);
    }
    if (!ok) return KAV_ERR_INTERNAL;
    if (out_size < at) return KAV_ERR_BAD_LENGTH;
    memcpy(out, blob, at);
    *out_len = at;
    return KAV_OK;
}

kav_status kav_int_ssh_line_parse(const uint8_t *text, size_t len, int private_key,
                                  kav_pkey **out, kav_int_fmt_fault *fault)
{
    kav_int_fmt_fault scratch;
    const kav_status first = reader_start(text, len, out, &fault, &scratch);
    if (first != KAV_OK) return first;

    // The first line that is neither blank nor a comment, its ends trimmed.
    size_t start = 0, stop = 0;
    bool found = false;
    for (size_t pos = 0; pos < len && !found;) {
        const void *lf = memchr(text + pos, '\n', len - pos);
        const size_t eol =
            lf != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(lf) - text) : len;
        start = pos;
        stop = eol;
        pos = lf != nullptr ? eol + 1 : len;
        while (start < stop && (line_blank(text[start]) || text[start] == '\r'))
            start++;
        while (stop > start && (line_blank(text[stop - 1]) || text[stop - 1] == '\r'))
            stop--;
        found = start < stop && text[start] != '#';
    }
    Word type{}, b64{};
    if (!found || !line_fields(text, start, stop, &type, &b64))
        return fail(fault, KAV_FMT_NOT_A_LINE);
    const SshType *t = type_by_name(type.p, type.len);
    if (t == nullptr) {
        set_name(fault->name, type.p, type.len);
        return fail(fault, KAV_FMT_UNKNOWN_TYPE, KAV_ERR_UNSUPPORTED);
    }
    if (private_key != 0) return fail(fault, KAV_FMT_PUBLIC_ONLY);

    // The blob's size is checked before it is decoded: no key kavelin reads has a larger one.
    uint8_t blob[KAV_SSH_BLOB_MAX];
    size_t blob_len = 0;
    if (kav_int_b64_decoded_len(b64.p, b64.len, 0) > sizeof blob)
        return fail(fault, KAV_FMT_TOO_LARGE);
    if (kav_int_b64_decode(b64.p, b64.len, 0, blob, sizeof blob, &blob_len, nullptr) != KAV_OK)
        return fail(fault, KAV_FMT_NOT_A_LINE);

    Wire w{blob, blob_len};
    const SshType *inner = nullptr;
    kav_status st = blob_type(w, &inner, fault);
    if (st != KAV_OK) return st;
    kav::OwnedKey key;
    st = blob_key(*inner, w, &key.key, fault);
    if (st != KAV_OK) return st;
    if (inner != t) {
        set_name(fault->name, type.p, type.len);
        set_name(fault->name2, reinterpret_cast<const uint8_t *>(inner->name),
                 strlen(inner->name));
        return fail(fault, KAV_FMT_TYPE_MISMATCH);
    }
    *out = key.release();
    return KAV_OK;
}

kav_status kav_int_ssh_line_write(const kav_pkey *key, const uint8_t *comment, size_t comment_len,
                                  uint8_t *out, size_t out_size, size_t *out_len)
{
    if (out_len != nullptr) *out_len = 0;
    if (key == nullptr || out_len == nullptr || out == nullptr ||
        (comment == nullptr && comment_len > 0))
        return KAV_ERR_INVALID_ARGUMENT;
    for (size_t i = 0; i < comment_len; i++) {
        if (comment[i] == '\n' || comment[i] == '\r' || comment[i] == 0)
            return KAV_ERR_INVALID_ARGUMENT;
    }
    uint8_t blob[KAV_SSH_BLOB_MAX];
    size_t blob_len = 0;
    kav_status st = kav_int_ssh_blob_write(key, blob, sizeof blob, &blob_len);
    if (st != KAV_OK) return st;
    const char *name = type_by_kind(kav_pkey_type(key))->name;
    const size_t name_len = strlen(name);
    const size_t b64_len = kav_int_b64_encoded_len(blob_len, KAV_B64_PAD);
    const size_t need = name_len + 1 + b64_len + (comment_len > 0 ? 1 + comment_len : 0);
    if (comment_len > SIZE_MAX - 4096 || out_size < need) return KAV_ERR_BAD_LENGTH;
    memcpy(out, name, name_len);
    out[name_len] = ' ';
    size_t written = 0;
    st = kav_int_b64_encode(blob, blob_len, KAV_B64_PAD, out + name_len + 1, b64_len, &written);
    if (st != KAV_OK) return st;
    if (comment_len > 0) {
        out[name_len + 1 + b64_len] = ' ';
        memcpy(out + name_len + 2 + b64_len, comment, comment_len);
    }
    *out_len = need;
    return KAV_OK;
}

kav_status kav_int_openssh_parse(const uint8_t *text, size_t len, int private_key,
                                 kav_pkey **out, kav_int_fmt_fault *fault)
{
    kav_int_fmt_fault scratch;
    const kav_status first = reader_start(text, len, out, &fault, &scratch);
    if (first != KAV_OK) return first;

    kav_int_pem_block block;
    kav_status st = kav_int_pem_find(text, len, 0, "OPENSSH PRIVATE KEY", &block, fault);
    if (st != KAV_OK) return fail(fault, KAV_FMT_MALFORMED);
    const size_t bin_len = kav_int_b64_decoded_len(block.body, block.body_len, KAV_B64_WHITESPACE);
    if (bin_len > kOpensshMaxBinary) return fail(fault, KAV_FMT_TOO_LARGE);
    if (bin_len < 15) return fail(fault, KAV_FMT_MALFORMED);
    kav::BackendBlock bin;
    if (!bin.allocate(bin_len)) return KAV_ERR_MEMORY;
    size_t got = 0;
    if (kav_int_pem_decode(&block, bin.get(), bin.size(), &got, nullptr) != KAV_OK) {
        memset(fault, 0, sizeof *fault);
        return fail(fault, KAV_FMT_MALFORMED);
    }

    static const uint8_t magic[15] = {'o', 'p', 'e', 'n', 's', 's', 'h', '-',
                                      'k', 'e', 'y', '-', 'v', '1', 0};
    if (got < 15 || memcmp(bin.get(), magic, 15) != 0) return fail(fault, KAV_FMT_MALFORMED);
    Wire w{bin.get() + 15, got - 15};
    const uint8_t *cipher = nullptr, *kdf = nullptr, *kdf_opts = nullptr, *pub = nullptr,
                  *secret = nullptr;
    size_t cipher_len = 0, kdf_len = 0, kdf_opts_len = 0, pub_len = 0, secret_len = 0;
    uint32_t count = 0;
    if (!w.text(&cipher, &cipher_len) || !w.text(&kdf, &kdf_len) ||
        !w.string(&kdf_opts, &kdf_opts_len) || !w.u32(&count))
        return fail(fault, KAV_FMT_MALFORMED);
    if (count != 1) {
        fault->count = count;
        return fail(fault, KAV_FMT_KEY_COUNT);
    }
    if (!w.string(&pub, &pub_len) || !w.string(&secret, &secret_len) || !w.done())
        return fail(fault, KAV_FMT_MALFORMED);

    // The public key is stored in the clear, also in an encrypted file.
    Wire pw{pub, pub_len};
    const SshType *t = nullptr;
    if ((st = blob_type(pw, &t, fault)) != KAV_OK) return st;
    kav::OwnedKey public_key;
    if ((st = blob_key(*t, pw, &public_key.key, fault)) != KAV_OK) return st;
    if (private_key == 0) {
        *out = public_key.release();
        return KAV_OK;
    }
    if (!same(cipher, cipher_len, "none") || !same(kdf, kdf_len, "none")) {
        set_name(fault->name, cipher, cipher_len);
        set_name(fault->name2, kdf, kdf_len);
        return fail(fault, KAV_FMT_ENCRYPTED, KAV_ERR_UNSUPPORTED);
    }

    // The private section: two equal check words, the key, its comment, and the padding 1, 2,
    // 3, ... up to a multiple of 8 bytes.
    if (secret_len % 8 != 0) return fail(fault, KAV_FMT_MALFORMED);
    Wire sw{secret, secret_len};
    uint32_t check1 = 0, check2 = 0;
    if (!sw.u32(&check1) || !sw.u32(&check2)) return fail(fault, KAV_FMT_MALFORMED);
    if (check1 != check2) return fail(fault, KAV_FMT_CHECK_WORDS);
    const uint8_t *type = nullptr;
    size_t type_len = 0;
    if (!sw.text(&type, &type_len)) return fail(fault, KAV_FMT_MALFORMED);
    if (!same(type, type_len, t->name)) return fail(fault, KAV_FMT_PRIVATE_TYPE);

    bool large = false;
    RsaParts r{};
    const uint8_t *curve = nullptr, *point = nullptr, *d = nullptr;
    size_t curve_len = 0, point_len = 0, d_len = 0;
    bool ok;
    if (t->kind == KAV_ALG_RSA) {
        ok = sw.mpint(&r.n, &r.n_len, kRsaMaxModulus, &large) &&
             sw.mpint(&r.e, &r.e_len, kRsaMaxModulus, &large) &&
             sw.mpint(&r.d, &r.d_len, kRsaMaxModulus, &large) &&
             sw.mpint(&r.iqmp, &r.iqmp_len, kRsaMaxModulus, &large) &&
             sw.mpint(&r.p, &r.p_len, kRsaMaxModulus, &large) &&
             sw.mpint(&r.q, &r.q_len, kRsaMaxModulus, &large);
    } else {
        ok = sw.string(&curve, &curve_len) && sw.string(&point, &point_len) &&
             sw.mpint(&d, &d_len, t->scalar + 1, &large);
    }
    const uint8_t *comment = nullptr;
    size_t comment_len = 0;
    ok = ok && sw.string(&comment, &comment_len);
    if (!ok) return fail(fault, large ? KAV_FMT_TOO_LARGE : KAV_FMT_MALFORMED);
    for (size_t i = 0; i < sw.left; i++) {
        if (sw.p[i] != static_cast<uint8_t>(i + 1)) return fail(fault, KAV_FMT_MALFORMED);
    }

    kav::OwnedKey key;
    if (t->kind == KAV_ALG_RSA) {
        st = rsa_private(r, &key.key);
    } else {
        if (!same(curve, curve_len, t->curve)) return fail(fault, KAV_FMT_MALFORMED);
        if (d[0] == 0) {
            d++;
            d_len--;
        }
        if (d_len > t->scalar) return fail(fault, KAV_FMT_TOO_LARGE);
        kav::SecretBuf<66> scalar;
        memcpy(scalar.data + t->scalar - d_len, d, d_len);
        st = kav_pkey_import(t->kind, 1, scalar.data, t->scalar, &key.key);
    }
    if (st == KAV_ERR_MEMORY || st == KAV_ERR_ENTROPY || st == KAV_ERR_NOT_READY) return st;
    if (st != KAV_OK) return fail(fault, KAV_FMT_INVALID_KEY, st);

    // The private key must be the one whose public key the file shows, and (for the curves) the
    // one whose point the private section repeats.
    uint8_t blob[KAV_SSH_BLOB_MAX];
    size_t blob_len = 0;
    if ((st = kav_int_ssh_blob_write(key.key, blob, sizeof blob, &blob_len)) != KAV_OK) return st;
    if (blob_len != pub_len || memcmp(blob, pub, pub_len) != 0)
        return fail(fault, KAV_FMT_KEY_MISMATCH);
    if (point != nullptr) {
        uint8_t q[1 + 2 * 66];
        size_t q_len = 0;
        if ((st = kav_pkey_export(key.key, 1, q, sizeof q, &q_len)) != KAV_OK) return st;
        if (q_len != point_len || memcmp(q, point, q_len) != 0)
            return fail(fault, KAV_FMT_KEY_MISMATCH);
    }
    *out = key.release();
    return KAV_OK;
}

} // extern "C"
