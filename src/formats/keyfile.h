/*
 * keyfile.h - what a key file holds, and password-protected private keys: PKCS#8
 * EncryptedPrivateKeyInfo with PBES2 (PBKDF2-HMAC, AES-CBC) and the traditional encrypted PEM of
 * OpenSSL (Proc-Type and DEK-Info headers, EVP_BytesToKey with MD5).
 *
 * Internal to kavelin, in the conventions of formats.h. Reading an encrypted key takes three
 * steps, so that the caller runs the expensive derivation in slices between which it may stop:
 * parse the structure (nothing secret), derive the AES key from the password (PBKDF2 through
 * kav_int_pbkdf2_*, or kav_int_pem_derive_key), then decrypt and parse the key. The last step
 * gives one answer for a wrong password whether the padding or the key structure is what fails,
 * decided after both were looked at.
 */
#ifndef KAV_FORMATS_KEYFILE_H
#define KAV_FORMATS_KEYFILE_H

#include <stddef.h>
#include <stdint.h>

#include "formats.h"
#include "kav.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- What the bytes are -------------------------------------------------------------------- */

#define KAV_KF_UNKNOWN 0     /* neither a PEM key block nor a DER key structure */
#define KAV_KF_KEY 1         /* a key (alg and part say more) */
#define KAV_KF_ENCRYPTED 2   /* a password-protected private key (PKCS#8 or traditional PEM) */
#define KAV_KF_CERTIFICATE 3 /* an X.509 certificate; alg is its subject key's */
#define KAV_KF_REQUEST 4     /* a certificate signing request */
#define KAV_KF_OPENSSH 5     /* an OpenSSH key: a public key line or an OpenSSH/SSH2 block */
#define KAV_KF_OPENPGP 6     /* an OpenPGP armored block */
#define KAV_KF_OTHER 7       /* a PEM block of another label (label) */

#define KAV_KF_PART_UNKNOWN 0
#define KAV_KF_PART_PRIVATE 1
#define KAV_KF_PART_PUBLIC 2

typedef struct kav_int_key_kind {
    int kind;
    /* The algorithm: "rsa", "p256", "p384", "p521" or "x25519" for what kavelin has; else a
     * common name ("Ed25519", "DSA", "RSA-PSS", "curve secp256k1", "explicit" for explicit EC
     * parameters, "ec" when the curve is not given, "OID 1.2.3"); "" when not known.
     * NUL-terminated. */
    char alg[KAV_FMT_NAME_MAX];
    int part;                     /* KAV_KF_PART_* */
    char label[KAV_FMT_NAME_MAX]; /* the PEM label of the block looked at, "" for DER */
    size_t rsa_bits;              /* the modulus size of an RSA key found, 0 when none */
    int rsa_private;              /* 1 when rsa_bits came from a private key structure */
} kav_int_key_kind;

/* What in_len bytes are: a PEM text (KAV_KF_ENCRYPTED when any block is an encrypted key, else
 * the first block with a key label, else the first block; a BEGIN line without its END still
 * gives the label), an OpenSSH public key line (in text without a complete PEM block), or DER.
 * Reads headers, labels and the outer DER elements only (a PEM body is decoded into a wiped
 * block for that), never trusts a length, and does linear work. rsa_bits comes from the first
 * block labelled "PRIVATE KEY", "RSA PRIVATE KEY", "PUBLIC KEY" or "RSA PUBLIC KEY" (in this
 * order), or from the bytes as DER. Null in with in_len > 0 or null out
 * KAV_ERR_INVALID_ARGUMENT; otherwise KAV_OK with out filled (KAV_KF_UNKNOWN for anything it does
 * not recognise). */
kav_status kav_int_key_classify(const uint8_t *in, size_t in_len, kav_int_key_kind *out);

/* The name kavelin gives the algorithm of an SSH key type ("ssh-rsa" "rsa", "ssh-ed25519"
 * "Ed25519", ...), or null for a type it does not know. */
const char *kav_int_ssh_alg(const uint8_t *type, size_t len);

/* 1 when a PEM block holds a password-protected private key: its label is "ENCRYPTED PRIVATE
 * KEY", or it has the header "Proc-Type: 4,ENCRYPTED" (blanks allowed around the comma). */
int kav_int_pem_block_encrypted(const kav_int_pem_block *block);

/* 1 when text holds an OpenSSH public key line: a type word ("ssh-...", "ecdsa-sha2-...",
 * "sk-...") at its start or after a blank, then blanks and "AAAA". One pass. */
int kav_int_ssh_line_present(const uint8_t *text, size_t len);

/* ---- Reading a key file ----------------------------------------------------------------------- */

/* Which reader answered kav_int_key_read. */
#define KAV_KR_PARSE 0    /* the PEM and DER parser (and, for a public key, the certificate's) */
#define KAV_KR_SSH_LINE 1 /* an OpenSSH public key line */
#define KAV_KR_OPENSSH 2  /* an OPENSSH PRIVATE KEY block */

typedef struct kav_int_key_read_info {
    int reader;                /* KAV_KR_* */
    int encrypted;             /* 1: an encrypted private key, at [enc_begin, enc_begin + enc_len) */
    size_t enc_begin, enc_len; /* its PEM block (BEGIN to END line) or its DER, in the buffer */
    kav_int_fmt_fault fault;   /* why an OpenSSH reader refused the text; reason 0 otherwise */
    kav_int_key_kind kind;     /* what the bytes are, filled when the key was refused */
} kav_int_key_read_info;

/* PEM text as the openssl command and Python take it: for text (no zero byte) that holds a
 * BEGIN line, blanks at the end of each line and the CR of a CR LF line end are dropped, in
 * place. The new length; other bytes are left as they are. One pass. */
size_t kav_int_pem_tidy(uint8_t *buf, size_t len);

/* The key in a key file's bytes, whatever its form: an OpenSSH public key line, an OPENSSH
 * PRIVATE KEY block, or PEM or DER that kav_pkey_parse reads (with private_key 0 also an X.509
 * certificate, for its subject's key). buf is tidied in place first (kav_int_pem_tidy; *len is
 * updated). An encrypted private key (PKCS#8 EncryptedPrivateKeyInfo as PEM or DER, a PEM block
 * with "Proc-Type: 4,ENCRYPTED") asked for with private_key non-zero is not decrypted here:
 * KAV_ERR_INVALID_ARGUMENT with info->encrypted 1 and its span. Any refusal fills info->kind
 * (kav_int_key_classify), info->reader and, for the OpenSSH readers, info->fault (a known_hosts
 * line with a marker is KAV_FMT_MARKER, the marker in name); the status is the reader's. Null
 * buf with *len > 0, null len, out or info KAV_ERR_INVALID_ARGUMENT; *out is NULL until success. */
kav_status kav_int_key_read(uint8_t *buf, size_t *len, int private_key, kav_pkey **out,
                            kav_int_key_read_info *info);

/* ---- Password-protected private keys -------------------------------------------------------- */

#define KAV_PBE_PKCS8 1 /* EncryptedPrivateKeyInfo with PBES2 */
#define KAV_PBE_PEM 2   /* traditional PEM: DEK-Info AES-128/192/256-CBC */

/* Further reasons (kav_int_fmt_fault.reason) for these formats. */
#define KAV_FMT_SCHEME 30   /* `name`: a password-based scheme other than PBES2 (PBES1, PKCS#12) */
#define KAV_FMT_KDF 31      /* `name`: a key derivation other than PBKDF2 */
#define KAV_FMT_CIPHER 32   /* `name`: a cipher other than AES-128/192/256-CBC */
#define KAV_FMT_PRF 33      /* `name`: a PBKDF2 PRF other than HMAC-SHA-1/256/384/512 */
#define KAV_FMT_PASSWORD 34 /* wrong password, or altered bytes: no private key decrypted */
#define KAV_FMT_DECRYPTED_UNSUPPORTED 35 /* `name`: decrypted to a key of a kind kavelin lacks */
#define KAV_FMT_HEADERS 36 /* traditional PEM: headers missing or malformed (name says which) */

/* The parameters of an encrypted key; the spans point into the caller's buffers. */
typedef struct kav_int_pbe {
    int form;            /* KAV_PBE_PKCS8 or KAV_PBE_PEM */
    kav_alg prf;         /* PKCS#8: KAV_ALG_SHA1, KAV_ALG_SHA256, KAV_ALG_SHA384, KAV_ALG_SHA512 */
    uint32_t iterations; /* PKCS#8: at least 1 */
    const uint8_t *salt; /* PKCS#8: the salt; PEM: the first 8 bytes of iv */
    size_t salt_len;
    size_t key_size; /* the AES key size: 16, 24 or 32 */
    uint8_t iv[16];
    const uint8_t *data; /* the ciphertext: whole blocks, at least one */
    size_t data_len;
} kav_int_pbe;

/* An EncryptedPrivateKeyInfo (DER). Malformed KAV_ERR_INVALID_ARGUMENT (KAV_FMT_MALFORMED: also
 * an iteration count outside 1..2^32-1, a salt beyond 1024 bytes, an IV other than 16 bytes, a
 * ciphertext that is not whole blocks, bytes after the structure); a ciphertext beyond
 * KAV_PBE_DER_MAX KAV_FMT_TOO_LARGE; another scheme, KDF, cipher or PRF KAV_ERR_UNSUPPORTED
 * (KAV_FMT_SCHEME, _KDF, _CIPHER, _PRF, with its common name or "OID a.b.c" in name). The
 * optional key length must be the cipher's; the PRF defaults to HMAC-SHA-1. */
kav_status kav_int_pkcs8_encrypted_parse(const uint8_t *der, size_t der_len, kav_int_pbe *out,
                                         kav_int_fmt_fault *fault);

/* A traditional encrypted PEM block (kav_int_pem_find): its headers are checked and its body
 * decoded into body (the ciphertext, which out->data then points to; body_size at least
 * kav_int_b64_decoded_len of the body). Headers missing or malformed KAV_ERR_INVALID_ARGUMENT
 * (KAV_FMT_HEADERS, name "Proc-Type", "DEK-Info" or "IV"); another cipher KAV_ERR_UNSUPPORTED
 * (KAV_FMT_CIPHER, its name in capitals); Base64 refused (KAV_FMT_B64_*); a body that is not
 * whole blocks KAV_FMT_MALFORMED, beyond KAV_PBE_DER_MAX KAV_FMT_TOO_LARGE. */
kav_status kav_int_pem_encrypted_parse(const kav_int_pem_block *block, uint8_t *body,
                                       size_t body_size, kav_int_pbe *out,
                                       kav_int_fmt_fault *fault);

/* Where kav_int_pbe_read found the encrypted key. */
#define KAV_PBE_AT_DER 0       /* the bytes as DER (an EncryptedPrivateKeyInfo or not) */
#define KAV_PBE_AT_PKCS8_PEM 1 /* an ENCRYPTED PRIVATE KEY block */
#define KAV_PBE_AT_PEM 2       /* a block with a Proc-Type header (traditional) */

/* The encrypted key in the content of a key file: the first ENCRYPTED PRIVATE KEY block, else
 * the first PEM block with a Proc-Type header, else the bytes as a DER EncryptedPrivateKeyInfo;
 * *where says which was taken (also on failure), *label and *label_len span the block's label
 * (null and 0 for DER). A PEM body is decoded into body, which must hold at least in_len bytes
 * (KAV_ERR_BAD_LENGTH otherwise); out's spans point into in or body. Null in with in_len > 0,
 * null out, label, label_len or where KAV_ERR_INVALID_ARGUMENT; then the statuses and faults of
 * kav_int_pem_decode, kav_int_pkcs8_encrypted_parse and kav_int_pem_encrypted_parse. Nothing
 * secret is touched, and the work is linear in in_len. */
kav_status kav_int_pbe_read(const uint8_t *in, size_t in_len, uint8_t *body, size_t body_size,
                            kav_int_pbe *out, const uint8_t **label, size_t *label_len, int *where,
                            kav_int_fmt_fault *fault);

/* EVP_BytesToKey with MD5 and one iteration over the password and the salt of a KAV_PBE_PEM key:
 * key_size bytes into key. Null password with password_len > 0, null pbe or key
 * KAV_ERR_INVALID_ARGUMENT; key_size 0 or above 32 KAV_ERR_BAD_LENGTH; a digest failure wipes
 * key and gives its status. */
kav_status kav_int_pem_derive_key(const uint8_t *password, size_t password_len,
                                  const kav_int_pbe *pbe, uint8_t *key, size_t key_size);

/* Decrypts with the derived AES key (pbe->key_size bytes) and parses the private key inside:
 * PKCS#8 PrivateKeyInfo for KAV_PBE_PKCS8, the block's own form for KAV_PBE_PEM (label: "RSA
 * PRIVATE KEY", "EC PRIVATE KEY" or "PRIVATE KEY"; any of the three under another label). The
 * structure must be exactly one of these forms with nothing after it, an RSA key's parts
 * consistent and an EC key match the public point stored with it. The padding is checked in
 * constant time and the structure parsed whatever its outcome (without the last byte when it
 * is bad, as most often with a valid padding of random bytes). Null out KAV_ERR_INVALID_ARGUMENT,
 * *out NULL until success; null pbe, data or aes_key KAV_ERR_INVALID_ARGUMENT; data_len 0, not
 * whole blocks or beyond KAV_PBE_DER_MAX KAV_ERR_BAD_LENGTH; KAV_ERR_MEMORY and KAV_ERR_NOT_READY
 * as the parser gives them. A wrong password (bad padding, or bytes that are not such a key) is
 * KAV_ERR_AUTH with KAV_FMT_PASSWORD, decided after both the padding and the parse were done; a key
 * of a kind kavelin lacks KAV_ERR_UNSUPPORTED (KAV_FMT_DECRYPTED_UNSUPPORTED). With private_key 0
 * the handle is the public part. The plaintext is wiped on every path. */
kav_status kav_int_pbe_decrypt(const kav_int_pbe *pbe, const uint8_t *label, size_t label_len,
                               const uint8_t *aes_key, int private_key, kav_pkey **out,
                               kav_int_fmt_fault *fault);

/* The EncryptedPrivateKeyInfo DER of a private key: its PKCS#8 PrivateKeyInfo under AES-256-CBC
 * with the derived key dk (32 bytes, PBKDF2-HMAC-SHA256 of the password, salt and iterations,
 * which are written into the structure) and iv. A public key KAV_ERR_INVALID_ARGUMENT; out_size
 * too small KAV_ERR_BAD_LENGTH (KAV_PBE_DER_MAX always suffices). */
#define KAV_PBE_DER_MAX 8192
kav_status kav_int_pkcs8_encrypt(const kav_pkey *key, const uint8_t *dk, const uint8_t *salt,
                                 size_t salt_len, uint32_t iterations, const uint8_t iv[16],
                                 uint8_t *out, size_t out_size, size_t *out_len);

/* PEM text (RFC 7468): the BEGIN line, Base64 in lines of 64 characters, the END line, each
 * ended by a line feed. out_size too small KAV_ERR_BAD_LENGTH. */
size_t kav_int_pem_armor_len(size_t der_len, size_t label_len);
kav_status kav_int_pem_armor(const char *label, const uint8_t *der, size_t der_len, uint8_t *out,
                             size_t out_size, size_t *out_len);

#ifdef __cplusplus
}
#endif

#endif /* KAV_FORMATS_KEYFILE_H */
