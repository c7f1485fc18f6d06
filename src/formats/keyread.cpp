// A key file read whole, whatever its form: the bytes are looked at once to choose the reader
// (an OpenSSH line or block, an encrypted key to hand back for its password, or the PEM and DER
// parser), and a refusal comes with what the bytes are, for the caller to word.
#include <string.h>

#include "kav_int.h"
#include "keyfile.h"

namespace
{

bool contains(const uint8_t *in, size_t n, const char *s)
{
    const size_t k = strlen(s);
    if (k == 0 || n < k) return k == 0;
    // memchr on the first byte, then a compare: linear for the short needles used here.
    for (size_t i = 0; i + k <= n;) {
        const void *hit = memchr(in + i, s[0], n - k + 1 - i);
        if (hit == nullptr) return false;
        i = static_cast<size_t>(static_cast<const uint8_t *>(hit) - in);
        if (memcmp(in + i, s, k) == 0) return true;
        i++;
    }
    return false;
}

bool blank(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// The first line of public key text that is neither blank nor a comment starts with '@' (a
// known_hosts marker such as @cert-authority or @revoked): its marker word into fault->name.
bool known_hosts_marker(const uint8_t *t, size_t n, kav_int_fmt_fault *fault)
{
    for (size_t pos = 0; pos < n;) {
        const void *lf = memchr(t + pos, '\n', n - pos);
        const size_t eol = lf != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(lf) - t) : n;
        size_t s = pos;
        pos = lf != nullptr ? eol + 1 : n;
        while (s < eol && blank(t[s]))
            s++;
        if (s == eol || t[s] == '#') continue;
        if (t[s] != '@') return false;
        size_t e = s;
        while (e < eol && !blank(t[e]))
            e++;
        size_t w = e - s < KAV_FMT_NAME_MAX - 1 ? e - s : KAV_FMT_NAME_MAX - 1;
        memcpy(fault->name, t + s, w);
        fault->name[w] = 0;
        fault->reason = KAV_FMT_MARKER;
        return true;
    }
    return false;
}

// The span of the encrypted private key in text: the first ENCRYPTED PRIVATE KEY block, else
// the first block with the header "Proc-Type: 4,ENCRYPTED". Headers only: nothing is decoded.
bool encrypted_block(const uint8_t *in, size_t n, size_t *begin, size_t *len)
{
    kav_int_pem_block block;
    if (kav_int_pem_find(in, n, 0, "ENCRYPTED PRIVATE KEY", &block, nullptr) == KAV_OK) {
        *begin = block.begin;
        *len = block.end - block.begin;
        return true;
    }
    for (size_t from = 0; kav_int_pem_find(in, n, from, nullptr, &block, nullptr) == KAV_OK;
         from = block.end) {
        if (kav_int_pem_block_encrypted(&block)) {
            *begin = block.begin;
            *len = block.end - block.begin;
            return true;
        }
    }
    return false;
}

kav_status refused(kav_status st, const uint8_t *in, size_t n, kav_int_key_read_info *info)
{
    kav_int_key_classify(in, n, &info->kind);
    // The classifier names the type of the first word; the reader's fault names the one refused.
    if (info->fault.reason == KAV_FMT_UNKNOWN_TYPE) {
        const char *alg = kav_int_ssh_alg(reinterpret_cast<const uint8_t *>(info->fault.name),
                                          strlen(info->fault.name));
        memset(info->kind.alg, 0, sizeof info->kind.alg);
        if (alg != nullptr) strncpy(info->kind.alg, alg, KAV_FMT_NAME_MAX - 1);
    }
    return st;
}

} // namespace

extern "C" {

size_t kav_int_pem_tidy(uint8_t *buf, size_t len)
{
    if (buf == nullptr || len == 0 || memchr(buf, 0, len) != nullptr ||
        !contains(buf, len, "-----BEGIN"))
        return len;
    size_t out = 0;
    for (size_t pos = 0; pos < len;) {
        const void *lf = memchr(buf + pos, '\n', len - pos);
        const size_t eol =
            lf != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(lf) - buf) : len;
        size_t stop = eol;
        if (stop > pos && buf[stop - 1] == '\r') stop--;
        while (stop > pos && (buf[stop - 1] == ' ' || buf[stop - 1] == '\t'))
            stop--;
        memmove(buf + out, buf + pos, stop - pos);
        out += stop - pos;
        if (lf != nullptr) buf[out++] = '\n';
        pos = lf != nullptr ? eol + 1 : len;
    }
    return out;
}

kav_status kav_int_key_read(uint8_t *buf, size_t *len, int private_key, kav_pkey **out,
                            kav_int_key_read_info *info)
{
    if (out != nullptr) *out = nullptr;
    if (len == nullptr || (buf == nullptr && *len > 0) || out == nullptr || info == nullptr)
        return KAV_ERR_INVALID_ARGUMENT;
    memset(info, 0, sizeof *info);
    const size_t n = kav_int_pem_tidy(buf, *len);
    *len = n;
    const bool text = n > 0 && memchr(buf, 0, n) == nullptr;
    const bool pem = text && contains(buf, n, "-----BEGIN");

    if (text && !pem && kav_int_ssh_line_present(buf, n)) {
        info->reader = KAV_KR_SSH_LINE;
        if (known_hosts_marker(buf, n, &info->fault))
            return refused(KAV_ERR_INVALID_ARGUMENT, buf, n, info);
        const kav_status st = kav_int_ssh_line_parse(buf, n, private_key, out, &info->fault);
        return st == KAV_OK ? st : refused(st, buf, n, info);
    }
    kav_int_pem_block block;
    if (pem && kav_int_pem_find(buf, n, 0, "OPENSSH PRIVATE KEY", &block, nullptr) == KAV_OK) {
        info->reader = KAV_KR_OPENSSH;
        const kav_status st = kav_int_openssh_parse(buf, n, private_key, out, &info->fault);
        return st == KAV_OK ? st : refused(st, buf, n, info);
    }
    // An encrypted key goes back to the caller, which has the password; for a public key it is
    // refused below with what it is.
    if (private_key != 0) {
        size_t begin = 0, span = 0;
        bool enc = false;
        if (pem) {
            enc = encrypted_block(buf, n, &begin, &span);
        } else {
            kav_int_key_kind kind;
            enc = kav_int_key_classify(buf, n, &kind) == KAV_OK && kind.kind == KAV_KF_ENCRYPTED;
            span = n;
        }
        if (enc) {
            info->encrypted = 1;
            info->enc_begin = begin;
            info->enc_len = span;
            info->kind.kind = KAV_KF_ENCRYPTED;
            return KAV_ERR_INVALID_ARGUMENT;
        }
    }
    kav_status st = kav_pkey_parse(buf, n, private_key, out);
    if (st == KAV_OK) return st;
    // A failed allocation is said as such, never answered by the certificate's parse.
    if (private_key != 0 || st == KAV_ERR_MEMORY) return refused(st, buf, n, info);
    const kav_status cert = kav_int_pkey_parse_cert(buf, n, out);
    if (cert == KAV_OK) return KAV_OK;
    refused(st, buf, n, info);
    // Bytes that are a certificate are refused for the certificate's reason.
    return info->kind.kind == KAV_KF_CERTIFICATE ? cert : st;
}

} // extern "C"
