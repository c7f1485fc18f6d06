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

// Writes into der backwards, as an INTEGER, a CRT exponent given as big-endian bytes in
// be[1 ...] (be[0] is free for the leading zero): its minimal content, since the length of a CRT
// exponent is in the DER anyway.
bool crt_integer(uint8_t *be, size_t len, unsigned char **p, unsigned char *start)
{
    size_t first = 1;
    while (first < len && be[first] == 0)
        first++;
    if (be[first] >= 0x80) first--; // the leading zero of a positive INTEGER
    return der_integer(p, start, be + first, len + 1 - first);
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
    kav::SecretBuf<kRsaMaxModulus + 1> dp, dq;
    st = kav_int_rsa_crt_exponents(r.d, r.d_len, r.p, r.p_len, r.q, r.q_len, dp.data + 1,
                                   dq.data + 1);
    if (st != KAV_OK) return st;
    if (!der_integer(&p, start, r.iqmp, r.iqmp_len) || !crt_integer(dq.data, r.q_len, &p, start) ||
        !crt_integer(dp.data, r.p_len, &p, start))
        return KAV_ERR_INVALID_ARGUMENT;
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

// d mod (p - 1) and d mod (q - 1): a bit-serial reduction over the whole of the numbers. Each
// step doubles the remainder, adds the next bit of d, and subtracts the modulus when the
// remainder is not below it. The subtraction is always computed and the choice made with a mask,
// so no branch and no memory access depends on d or the primes, and the work depends on their
// lengths only. (The backend's own reduction is a long division whose steps depend on the
// values.) The two reductions run side by side in one loop: their borrow chains are independent,
// so the processor overlaps them. For RSA-2048, 2048 steps over 17 limbs.
kav_status kav_int_rsa_crt_exponents(const uint8_t *d, size_t d_len, const uint8_t *p, size_t p_len,
                                     const uint8_t *q, size_t q_len, uint8_t *dp, uint8_t *dq)
{
    if ((d == nullptr && d_len > 0) || p == nullptr || q == nullptr || dp == nullptr ||
        dq == nullptr)
        return KAV_ERR_INVALID_ARGUMENT;
    if (p_len == 0 || q_len == 0 || p_len > kRsaMaxModulus || q_len > kRsaMaxModulus ||
        d_len > kRsaMaxModulus)
        return KAV_ERR_BAD_LENGTH;
    // Per limb: the modulus, the remainder r, and t = r - m, for each of the two.
    // Arrays of words rather than byte buffers, so that the compiler knows that stores to one do
    // not change the others; wiped on the way out.
    uint64_t m1[kLimbs] = {}, r1[kLimbs] = {}, t1[kLimbs] = {};
    uint64_t m2[kLimbs] = {}, r2[kLimbs] = {}, t2[kLimbs] = {};
    auto wipe = kav::on_exit([&]() {
        kav_secure_zero(m1, sizeof m1);
        kav_secure_zero(r1, sizeof r1);
        kav_secure_zero(t1, sizeof t1);
        kav_secure_zero(m2, sizeof m2);
        kav_secure_zero(r2, sizeof r2);
        kav_secure_zero(t2, sizeof t2);
    });
    const size_t len = p_len > q_len ? p_len : q_len;
    const size_t limbs = (8 * len + 1 + 63) / 64;
    for (size_t i = 0; i < p_len; i++)
        m1[(p_len - 1 - i) / 8] |= uint64_t{p[i]} << (8 * ((p_len - 1 - i) % 8));
    for (size_t i = 0; i < q_len; i++)
        m2[(q_len - 1 - i) / 8] |= uint64_t{q[i]} << (8 * ((q_len - 1 - i) % 8));
    // m = prime - 1.
    uint64_t b1 = 1, b2 = 1;
    for (size_t j = 0; j < limbs; j++) {
        const uint64_t v1 = m1[j], v2 = m2[j];
        m1[j] = v1 - b1;
        m2[j] = v2 - b2;
        b1 = static_cast<uint64_t>(v1 < b1);
        b2 = static_cast<uint64_t>(v2 < b2);
    }
    // The top bytes of d below the size of both moduli are their own remainder: a number of
    // min(p_len, q_len) - 2 bytes is below any prime of p_len or q_len bytes (an mpint has at most
    // one leading zero byte), less one. The steps that would only shift them in are skipped.
    const size_t min_len = p_len < q_len ? p_len : q_len;
    const size_t pre = min_len > 2 ? (min_len - 2 < d_len ? min_len - 2 : d_len) : 0;
    for (size_t i = 0; i < pre; i++) {
        const size_t at = pre - 1 - i;
        r1[at / 8] |= uint64_t{d[i]} << (8 * (at % 8));
    }
    for (size_t j = 0; j < limbs; j++)
        r2[j] = r1[j];
    // Each step reads the remainder the step before chose (r, or t = r - m), so that choosing
    // costs no pass of its own: keep is all ones while r is the remainder.
    uint64_t keep1 = ~uint64_t{0}, keep2 = ~uint64_t{0};
    for (size_t i = pre; i < d_len; i++) {
        for (int bit = 7; bit >= 0; bit--) {
            uint64_t c1 = (d[i] >> bit) & 1u, c2 = c1;
            b1 = 0;
            b2 = 0;
            for (size_t j = 0; j < limbs; j++) {
                const uint64_t cur1 = (r1[j] & keep1) | (t1[j] & ~keep1);
                const uint64_t cur2 = (r2[j] & keep2) | (t2[j] & ~keep2);
                const uint64_t v1 = (cur1 << 1) | c1, v2 = (cur2 << 1) | c2;
                c1 = cur1 >> 63;
                c2 = cur2 >> 63;
                r1[j] = v1;
                r2[j] = v2;
                const uint64_t e1 = v1 - m1[j], e2 = v2 - m2[j];
                t1[j] = e1 - b1;
                t2[j] = e2 - b2;
                b1 = static_cast<uint64_t>(v1 < m1[j]) | static_cast<uint64_t>(e1 < b1);
                b2 = static_cast<uint64_t>(v2 < m2[j]) | static_cast<uint64_t>(e2 < b2);
            }
            keep1 = 0 - b1; // all ones: 2r + bit < m, so it stays the remainder
            keep2 = 0 - b2;
        }
    }
    for (size_t j = 0; j < limbs; j++) {
        r1[j] = (r1[j] & keep1) | (t1[j] & ~keep1);
        r2[j] = (r2[j] & keep2) | (t2[j] & ~keep2);
    }
    for (size_t i = 0; i < p_len; i++)
        dp[p_len - 1 - i] = static_cast<uint8_t>(r1[i / 8] >> (8 * (i % 8)));
    for (size_t i = 0; i < q_len; i++)
        dq[q_len - 1 - i] = static_cast<uint8_t>(r2[i / 8] >> (8 * (i % 8)));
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

kav_status kav_int_ssh_line_parse(const uint8_t *text, size_t len, int private_key, kav_pkey **out,
                                  kav_int_fmt_fault *fault)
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
        set_name(fault->name2, reinterpret_cast<const uint8_t *>(inner->name), strlen(inner->name));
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
    // The type and the Base64 of a blob are far below 4096 bytes: the sum cannot wrap.
    if (comment_len > SIZE_MAX - 4096) return KAV_ERR_BAD_LENGTH;
    const size_t need = name_len + 1 + b64_len + (comment_len > 0 ? 1 + comment_len : 0);
    if (out_size < need) return KAV_ERR_BAD_LENGTH;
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

kav_status kav_int_openssh_parse(const uint8_t *text, size_t len, int private_key, kav_pkey **out,
                                 kav_int_fmt_fault *fault)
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
    if (private_key == 0) return blob_key(*t, pw, out, fault);
    // A private key is checked against the public blob byte for byte at the end, which checks
    // the blob as well: no key is made of it.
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
