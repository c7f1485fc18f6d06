/*
 * formats.h - key file formats and encodings: Base64, PEM blocks and the OpenSSH formats (the SSH
 * wire format, public key lines, openssh-key-v1 private keys), over the backend's ASN.1, bignum
 * and key code.
 *
 * Internal to kavelin: the R routines call these, nothing below them does. The conventions are
 * those of kav.h: every function returns a kav_status, checks its arguments first (a null pointer
 * with a non-zero length, a null output or length pointer is KAV_ERR_INVALID_ARGUMENT), writes
 * *out_len = 0 until success, and wipes its output buffer on every failure after the arguments
 * were accepted. Text that is refused comes with a kav_int_fmt_fault record that says why, so
 * that the caller words the message; the record never holds secret bytes (names of key types,
 * ciphers and KDFs, a count, the position and value of a byte that is not Base64).
 *
 * Every length, count and size found in a key file is checked against the key type's limits
 * before it is acted on, and no function does more than linear work in its input.
 */
#ifndef KAV_FORMATS_FORMATS_H
#define KAV_FORMATS_FORMATS_H

#include <stddef.h>
#include <stdint.h>

#include "../core/pem.h"
#include "kav.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Why text was refused ------------------------------------------------------------------ */

/* Reasons (kav_int_fmt_fault.reason). 0 for none. */
#define KAV_FMT_B64_BAD_CHAR 1       /* `at` and `byte`: a character outside the alphabet */
#define KAV_FMT_B64_LONE_CHAR 2      /* a single character after the last group of four */
#define KAV_FMT_B64_PAD_INCOMPLETE 3 /* padding that does not complete a group of four */
#define KAV_FMT_B64_NOT_PADDED 4     /* the standard alphabet without its padding */
#define KAV_FMT_B64_TRAILING_BITS 5  /* bits set after the last byte in the last character */
#define KAV_FMT_NO_BLOCK 10          /* no PEM block (of the label asked for) */
#define KAV_FMT_MALFORMED 11         /* a structure that does not parse, or lengths that disagree */
#define KAV_FMT_UNKNOWN_TYPE 12      /* `name`: an SSH key type kavelin does not have */
#define KAV_FMT_NOT_A_LINE 13        /* no OpenSSH public key line (type, Base64 key, comment) */
#define KAV_FMT_PUBLIC_ONLY 14       /* a public key line where a private key was asked for */
#define KAV_FMT_TYPE_MISMATCH 15     /* `name` names a type, the key inside is of type `name2` */
#define KAV_FMT_KEY_COUNT 16         /* `count`: an OpenSSH file of more than one key (or none) */
#define KAV_FMT_ENCRYPTED 17    /* an OpenSSH key under a passphrase: cipher `name`, KDF `name2` */
#define KAV_FMT_CHECK_WORDS 18  /* the two check words of an OpenSSH private section differ */
#define KAV_FMT_PRIVATE_TYPE 19 /* the private section names another type than the public key */
#define KAV_FMT_INVALID_KEY 20  /* the key itself is refused (the status says how) */
#define KAV_FMT_KEY_MISMATCH 21 /* the private key does not match the public key beside it */
#define KAV_FMT_TOO_LARGE 22    /* a length or size beyond what the key type allows */
#define KAV_FMT_MARKER 23       /* `name`: a known_hosts line that starts with a marker */

#define KAV_FMT_NAME_MAX 64

typedef struct kav_int_fmt_fault {
    int reason;
    size_t at;    /* KAV_FMT_B64_BAD_CHAR: 1-based position, counted without dropped line breaks */
    uint8_t byte; /* KAV_FMT_B64_BAD_CHAR: the character */
    uint32_t count;
    char name[KAV_FMT_NAME_MAX]; /* NUL-terminated, cut at KAV_FMT_NAME_MAX - 1 bytes */
    char name2[KAV_FMT_NAME_MAX];
} kav_int_fmt_fault;

/* ---- Base64 (RFC 4648) --------------------------------------------------------------------- */

/* Flags. */
#define KAV_B64_URL 1u        /* the URL- and file-name-safe alphabet ("-_" for "+/") */
#define KAV_B64_PAD 2u        /* encoding: pad with '=' to a multiple of four characters */
#define KAV_B64_LINEBREAKS 4u /* decoding: drop every LF and the CR of each CR LF pair */
#define KAV_B64_WHITESPACE 8u /* decoding: drop spaces, tabs, CRs and LFs anywhere (PEM bodies) */

/* The length of the encoding of in_len bytes; 0 when it would not fit in a size_t. */
size_t kav_int_b64_encoded_len(size_t in_len, unsigned flags);

/* Encodes in_len bytes. Constant time: no branch or memory access depends on the bytes. Null
 * out_len, null in with in_len > 0, null out KAV_ERR_INVALID_ARGUMENT; out_size below
 * kav_int_b64_encoded_len KAV_ERR_BAD_LENGTH. No terminating zero is written. */
kav_status kav_int_b64_encode(const uint8_t *in, size_t in_len, unsigned flags, uint8_t *out,
                              size_t out_size, size_t *out_len);

/* The number of bytes that valid text of this layout decodes to: it looks only at the length,
 * the dropped characters and the padding, not at the other characters, so the text may still be
 * refused. */
size_t kav_int_b64_decoded_len(const uint8_t *in, size_t in_len, unsigned flags);

/* Decodes strictly: the text must be exactly what kav_int_b64_encode gives for some bytes (with
 * the padding optional in the URL alphabet, and the line breaks or whitespace the flags drop).
 * Refused text is KAV_ERR_INVALID_ARGUMENT with fault filled (KAV_FMT_B64_*), checked in the
 * order: a character outside the alphabet ('=' anywhere but the last two places included), a
 * lone last character, padding, trailing bits. Valid text is decoded in constant time (no branch
 * or memory access depends on the characters, only on the positions of dropped ones); the search
 * for the place of a bad character runs only once the text is known to be refused. Null out_len,
 * null in with in_len > 0, null out KAV_ERR_INVALID_ARGUMENT; out_size below
 * kav_int_b64_decoded_len KAV_ERR_BAD_LENGTH. fault may be null. */
kav_status kav_int_b64_decode(const uint8_t *in, size_t in_len, unsigned flags, uint8_t *out,
                              size_t out_size, size_t *out_len, kav_int_fmt_fault *fault);

/* ---- PEM blocks (RFC 7468, with RFC 1421's headers) -------------------------------------------
 */

/* kav_int_pem_block, one block as spans of the input text, is declared in core/pem.h, whose
 * line walk the functions below share with the key parser. */

/* The first complete block at or after offset `from` whose label is `label` (NUL-terminated),
 * or whose label is any when label is null. What the openssl command, OpenSSL's library and
 * Python accept is accepted: text before and after the block and between blocks, CR LF line
 * ends, blanks before the BEGIN line and at the ends of lines. A BEGIN line without its END line
 * is passed over. One pass over the text. Null in with in_len > 0 or null block
 * KAV_ERR_INVALID_ARGUMENT; no such block KAV_ERR_INVALID_ARGUMENT with fault KAV_FMT_NO_BLOCK. */
kav_status kav_int_pem_find(const uint8_t *in, size_t in_len, size_t from, const char *label,
                            kav_int_pem_block *block, kav_int_fmt_fault *fault);

/* The value of header `name` (e.g. "DEK-Info") of a block, with the blanks around it trimmed: 1
 * and the span when the block has the header, 0 otherwise. */
int kav_int_pem_header(const kav_int_pem_block *block, const char *name, const uint8_t **value,
                       size_t *value_len);

/* Decodes a block's body (standard alphabet, padded, whitespace anywhere dropped) into out, as
 * kav_int_b64_decode does, constant time for valid text. out_size must be at least
 * kav_int_b64_decoded_len(block->body, block->body_len, KAV_B64_WHITESPACE). */
kav_status kav_int_pem_decode(const kav_int_pem_block *block, uint8_t *out, size_t out_size,
                              size_t *out_len, kav_int_fmt_fault *fault);

/* ---- OpenSSH keys ---------------------------------------------------------------------------- */

/* The key kind (KAV_ALG_RSA, KAV_ALG_P256, KAV_ALG_P384, KAV_ALG_P521) of an SSH key type name
 * ("ssh-rsa", "ecdsa-sha2-nistp256", ...), 0 for any other name. */
kav_alg kav_int_ssh_kind(const uint8_t *name, size_t len);

/* The key in an SSH public key blob (RFC 4253 "ssh-rsa" e, n; RFC 5656 ECDSA curve, Q), as a
 * public handle. Null out KAV_ERR_INVALID_ARGUMENT, then *out is NULL until success;
 * KAV_ERR_NOT_READY; a type kavelin does not have KAV_ERR_UNSUPPORTED (KAV_FMT_UNKNOWN_TYPE);
 * a malformed blob or a key refused KAV_ERR_INVALID_ARGUMENT (KAV_FMT_MALFORMED,
 * KAV_FMT_TOO_LARGE or KAV_FMT_INVALID_KEY; an RSA size the library does not take
 * KAV_ERR_UNSUPPORTED). */
kav_status kav_int_ssh_blob_parse(const uint8_t *blob, size_t blob_len, kav_pkey **out,
                                  kav_int_fmt_fault *fault);

/* The SSH public key blob of a key (its public part). Null key, out_len or out
 * KAV_ERR_INVALID_ARGUMENT; KAV_ERR_NOT_READY; an X25519 key KAV_ERR_UNSUPPORTED; out_size too
 * small KAV_ERR_BAD_LENGTH. KAV_SSH_BLOB_MAX bytes always suffice. */
#define KAV_SSH_BLOB_MAX 1100
kav_status kav_int_ssh_blob_write(const kav_pkey *key, uint8_t *out, size_t out_size,
                                  size_t *out_len);

/* The first key of OpenSSH public key text (a .pub file or authorized_keys): each line is
 * [options] type base64 [comment]; blank lines and lines that start with '#' are skipped; the
 * options (e.g. no-pty,command="a b") run to the first blank outside double quotes. The type
 * before the Base64 must be the type inside it. Null out KAV_ERR_INVALID_ARGUMENT, *out NULL
 * until success; KAV_ERR_NOT_READY; an unknown type KAV_ERR_UNSUPPORTED (KAV_FMT_UNKNOWN_TYPE,
 * its name); no key line KAV_ERR_INVALID_ARGUMENT (KAV_FMT_NOT_A_LINE); Base64 refused
 * (KAV_FMT_B64_*); types that differ (KAV_FMT_TYPE_MISMATCH); then as kav_int_ssh_blob_parse.
 * With private_key non-zero a line with a known type is refused as KAV_FMT_PUBLIC_ONLY
 * (KAV_ERR_INVALID_ARGUMENT) before its key is decoded. */
kav_status kav_int_ssh_line_parse(const uint8_t *text, size_t len, int private_key, kav_pkey **out,
                                  kav_int_fmt_fault *fault);

/* The public key line "type base64[ comment]" of a key, without a line feed. comment may be
 * null or empty (no comment) and must not hold a CR, LF or zero byte (KAV_ERR_INVALID_ARGUMENT).
 * Errors as kav_int_ssh_blob_write; out_size too small KAV_ERR_BAD_LENGTH. */
kav_status kav_int_ssh_line_write(const kav_pkey *key, const uint8_t *comment, size_t comment_len,
                                  uint8_t *out, size_t out_size, size_t *out_len);

/* The key of an "OPENSSH PRIVATE KEY" block (openssh-key-v1: the magic, cipher, KDF and its
 * options, the count of keys, the public key, the private section): with private_key non-zero
 * the private key, else the public key beside it (which needs no passphrase). Only unencrypted
 * files ("none" cipher and KDF) give their private key. For RSA the CRT exponents, which the file
 * does not hold, are computed with the reduction's input blinded by a random multiple of the
 * modulus, and the key goes through kav_pkey_parse as PKCS#1 DER, so every check on a parsed key
 * applies (iqmp and the primes against n included). The public key must match the private one.
 * Null out KAV_ERR_INVALID_ARGUMENT, *out NULL until success; KAV_ERR_NOT_READY; a key type
 * kavelin does not have (ssh-ed25519 among them) KAV_ERR_UNSUPPORTED (KAV_FMT_UNKNOWN_TYPE);
 * an encrypted key KAV_ERR_UNSUPPORTED (KAV_FMT_ENCRYPTED); otherwise refused text
 * KAV_ERR_INVALID_ARGUMENT with the reason; KAV_ERR_MEMORY; KAV_ERR_ENTROPY. Every copy of the
 * private section is wiped. */
kav_status kav_int_openssh_parse(const uint8_t *text, size_t len, int private_key, kav_pkey **out,
                                 kav_int_fmt_fault *fault);

/* d mod (p - 1) and d mod (q - 1), the CRT exponents of an RSA key that OpenSSH files do not
 * hold, as exactly p_len bytes into dp and q_len bytes into dq, big-endian (d, p and q big-endian,
 * at most 513 bytes each). No branch and no memory access depends on the values, only on the
 * lengths. Null d with d_len > 0, null p, q, dp or dq KAV_ERR_INVALID_ARGUMENT; an empty prime, or
 * a number longer than 513 bytes, KAV_ERR_BAD_LENGTH. */
kav_status kav_int_rsa_crt_exponents(const uint8_t *d, size_t d_len, const uint8_t *p, size_t p_len,
                                     const uint8_t *q, size_t q_len, uint8_t *dp, uint8_t *dq);

#ifdef __cplusplus
}
#endif

#endif /* KAV_FORMATS_FORMATS_H */
