/*
 * alias_checks.cpp - the aliasing self-check. Every operation with a single output buffer is run
 * with that output placed over an input or shifted against it; the operation must either refuse
 * with KAV_ERR_OVERLAP without changing one byte of memory, or succeed with exactly the bytes of
 * an un-aliased reference run. Failures are collected as messages "<case>: <verdict> (<status>)"
 * and returned; a correct build returns none.
 */
#include <stdio.h>
#include <string.h>

#include "checks.h"

/* ---- Failure log and counts (one run at a time) -------------------------------------------- */

#define LOG_SLOTS 64
#define LOG_WIDTH 200

// Filled by log_failure during a run and copied into R strings at the end of kavelin_test_alias.
// Text of an earlier run may remain in later slots, so only the first g_failures slots, capped at
// LOG_SLOTS, may be read.
static char g_log[LOG_SLOTS][LOG_WIDTH];
static int g_failures; /* every failure; only the first LOG_SLOTS are kept */
static int g_cases;    /* aliasing cases run (reference runs do not count) */

static void log_failure(const char *label, const char *verdict, kav_status st)
{
    // The bound guards only the write: the count goes on past 64, so a reader must cap it before
    // using it as a number of stored messages.
    if (g_failures < LOG_SLOTS)
        snprintf(g_log[g_failures], LOG_WIDTH, "%s: %s (%s)", label, verdict, kav_status_name(st));
    g_failures++;
}

/* ---- AES-GCM ------------------------------------------------------------------------------- */

#define AEAD_ARENA 384
// The fields lie apart, so an overlap exists only where a row makes one: key 0 to 15, nonce 32 to
// 43, aad 64 to 83, input 128 to 167. The rows' spare places are 256 for the output and 320 for
// the tag.
#define AEAD_KEY 0
#define AEAD_NONCE 32
#define AEAD_AAD 64
#define AEAD_IN 128
#define AEAD_KEY_LEN 16
#define AEAD_NONCE_LEN 12
#define AEAD_AAD_LEN 20
#define AEAD_LEN 40
#define AEAD_TAG_LEN 16

// One placement of output and tag in the arena. For example, out_at 256 with tag_at 288 puts the
// output at 256 to 295 and the tag at 288 to 303, so they share 8 bytes; out_at 24 covers 24 to 63
// and with it the whole nonce.
typedef struct {
    const char *name;
    int encrypt;
    int out_at;
    int tag_at;
    // Length passed to the call. For decryption the full 16-byte tag is stored at tag_at whatever
    // this says, so 15 passes a cut but otherwise right tag.
    int tag_len;
    int succeeds; /* 1: must succeed like the reference; 0: must be refused as an overlap */
} aead_row;

/* Offsets from the arena's start; the input is always the 40 bytes at 128. */
static const aead_row kAeadRows[] = {
    {"encrypt: out == in", 1, 128, 320, 16, 1},
    {"encrypt: out = in + 1", 1, 129, 320, 16, 0},
    {"encrypt: out = in - 1", 1, 127, 320, 16, 0},
    {"encrypt: tag = out", 1, 256, 256, 16, 0},
    {"encrypt: tag at out's end", 1, 256, 288, 16, 0},
    {"encrypt: tag = in", 1, 256, 128, 16, 0},
    {"encrypt: tag in the nonce", 1, 256, 32, 16, 0},
    {"encrypt: tag in the aad", 1, 256, 66, 16, 0},
    {"encrypt: tag in the key", 1, 256, 4, 16, 0},
    {"encrypt: out over the aad", 1, 64, 320, 16, 0},
    {"encrypt: out over the nonce", 1, 24, 320, 16, 0},
    {"encrypt: out over the key", 1, 0, 320, 16, 0},
    {"decrypt: out == in", 0, 128, 320, 16, 1},
    {"decrypt: out = in + 1", 0, 129, 320, 16, 0},
    {"decrypt: out over the tag", 0, 312, 320, 16, 0},
    {"decrypt: out over the aad", 0, 64, 320, 16, 0},
    {"decrypt: out over the nonce", 0, 24, 320, 16, 0},
    {"decrypt: out over the key", 0, 0, 320, 16, 0},
    /* The overlap must be reported before the tag length is judged. */
    {"decrypt: out = in + 1, short tag", 0, 129, 320, 15, 0},
};

// The cast keeps the low 8 bits. With an odd mul the bytes repeat only after 256 positions, so
// shifted data differs from the original. With 13 and 5, byte 128 is 1669 mod 256 = 133.
static void fill_pattern(uint8_t *p, size_t n, unsigned mul, unsigned add)
{
    for (size_t i = 0; i < n; i++)
        p[i] = (uint8_t)(i * mul + add);
}

// Gives the reference run and each row the same key, nonce, aad and plaintext; without that,
// ref_ct and ref_tag could not be compared with a row's result.
static void fill_aead_arena(uint8_t *arena)
{
    fill_pattern(arena, AEAD_ARENA, 13, 5);
}

static void run_aead(void)
{
    uint8_t arena[AEAD_ARENA], snapshot[AEAD_ARENA];
    uint8_t plain[AEAD_LEN], ref_ct[AEAD_LEN], ref_tag[AEAD_TAG_LEN];
    const kav_alg gcm = KAV_ALG_AES_GCM;

    fill_aead_arena(arena);
    memcpy(plain, arena + AEAD_IN, AEAD_LEN);
    kav_status st = kav_aead_encrypt(gcm, arena + AEAD_KEY, AEAD_KEY_LEN, arena + AEAD_NONCE,
                                     AEAD_NONCE_LEN, arena + AEAD_AAD, AEAD_AAD_LEN, plain,
                                     AEAD_LEN, ref_ct, ref_tag, AEAD_TAG_LEN);
    // No row can be judged without the reference bytes, so the AES-GCM part ends here; the other
    // families still run.
    if (st != KAV_OK) {
        log_failure("aead reference", "failed", st);
        return;
    }

    for (size_t r = 0; r < sizeof kAeadRows / sizeof kAeadRows[0]; r++) {
        const aead_row *row = &kAeadRows[r];
        fill_aead_arena(arena);
        if (!row->encrypt) {
            memcpy(arena + AEAD_IN, ref_ct, AEAD_LEN);
            memcpy(arena + row->tag_at, ref_tag, AEAD_TAG_LEN);
        }
        // Taken after the ciphertext and tag are in place, so that a later difference can come
        // only from the call under test.
        memcpy(snapshot, arena, AEAD_ARENA);
        g_cases++;
        uint8_t *out = arena + row->out_at;
        uint8_t *tag = arena + row->tag_at;
        if (row->encrypt)
            st = kav_aead_encrypt(gcm, arena + AEAD_KEY, AEAD_KEY_LEN, arena + AEAD_NONCE,
                                  AEAD_NONCE_LEN, arena + AEAD_AAD, AEAD_AAD_LEN, arena + AEAD_IN,
                                  AEAD_LEN, out, tag, (size_t)row->tag_len);
        else
            st = kav_aead_decrypt(gcm, arena + AEAD_KEY, AEAD_KEY_LEN, arena + AEAD_NONCE,
                                  AEAD_NONCE_LEN, arena + AEAD_AAD, AEAD_AAD_LEN, arena + AEAD_IN,
                                  AEAD_LEN, tag, (size_t)row->tag_len, out);
        if (row->succeeds) {
            if (st != KAV_OK) {
                log_failure(row->name, "refused", st);
            } else {
                int same = row->encrypt ? memcmp(out, ref_ct, AEAD_LEN) == 0 &&
                                              memcmp(tag, ref_tag, AEAD_TAG_LEN) == 0
                                        : memcmp(out, plain, AEAD_LEN) == 0;
                if (!same) log_failure(row->name, "wrong result", KAV_OK);
            }
        } else if (st != KAV_ERR_OVERLAP) {
            // KAV_OK lands here as well: for these rows success counts as a failure even if the
            // bytes are right.
            log_failure(row->name, "not refused as an overlap", st);
        } else if (memcmp(arena, snapshot, AEAD_ARENA) != 0) {
            log_failure(row->name, "refused, but wrote", st);
        }
    }

    /* Buffers that are only read may overlap: a ciphertext with its tag straight after it. */
    fill_aead_arena(arena);
    uint8_t joined[AEAD_LEN + AEAD_TAG_LEN], out[AEAD_LEN];
    memcpy(joined, ref_ct, AEAD_LEN);
    memcpy(joined + AEAD_LEN, ref_tag, AEAD_TAG_LEN);
    memset(out, 0, sizeof out);
    g_cases++;
    st = kav_aead_decrypt(gcm, arena + AEAD_KEY, AEAD_KEY_LEN, arena + AEAD_NONCE, AEAD_NONCE_LEN,
                          arena + AEAD_AAD, AEAD_AAD_LEN, joined, AEAD_LEN, joined + AEAD_LEN,
                          AEAD_TAG_LEN, out);
    if (st != KAV_OK || memcmp(out, plain, AEAD_LEN) != 0)
        log_failure("decrypt: tag and ciphertext in one buffer", "wrong result", st);
}

/* ---- The one-output harness ---------------------------------------------------------------- */

#define HARNESS_ARENA 2048
// Leaves room on both sides of the input: an output of 512 bytes at offset -511 starts at 189, and
// a 600-byte ciphertext ends at 1300, inside the 2048.
#define HARNESS_IN 700
#define MAX_OUT 512

/* One operation over the harness's input (n bytes) into an output of capacity c; *len is the
 * length written. ctx carries the operation's other, fixed arguments. */
typedef kav_status (*one_output)(const void *ctx, const uint8_t *in, size_t n, uint8_t *out,
                                 size_t c, size_t *len);

// Runs op once on separate buffers, then once per offset on overlapping ones, and accepts either a
// matching result or a refusal that wrote nothing. op must give the same bytes for the same input,
// c must not exceed MAX_OUT, and input and outputs must fit the arena at each offset, since
// nothing here checks this.
static void harness(const char *label, one_output op, const void *ctx, const uint8_t *input,
                    size_t n, size_t c, const long *offsets, int count)
{
    uint8_t ref[MAX_OUT];
    size_t ref_len = 0;
    kav_status st = op(ctx, input, n, ref, c, &ref_len);
    if (st != KAV_OK) {
        log_failure(label, "reference failed", st);
        return;
    }
    static uint8_t arena[HARNESS_ARENA], snapshot[HARNESS_ARENA];
    for (int i = 0; i < count; i++) {
        long k = offsets[i];
        fill_pattern(arena, HARNESS_ARENA, 7, 1);
        memcpy(arena + HARNESS_IN, input, n);
        memcpy(snapshot, arena, HARNESS_ARENA);
        char name[120];
        snprintf(name, sizeof name, "%s: out = in %+ld", label, k);
        g_cases++;
        // k may be negative. With c = 32 and k = -31 the output takes 669 to 700 and touches only
        // the input's first byte.
        uint8_t *out = arena + HARNESS_IN + k;
        size_t len = 0;
        st = op(ctx, arena + HARNESS_IN, n, out, c, &len);
        if (st == KAV_OK) {
            // The lengths are tested first, so memcmp never reads more of ref than the reference
            // run reported.
            if (len != ref_len || len > c || memcmp(out, ref, len) != 0)
                log_failure(name, "wrong result", KAV_OK);
        } else if (st == KAV_ERR_OVERLAP) {
            if (memcmp(arena, snapshot, HARNESS_ARENA) != 0)
                log_failure(name, "refused, but wrote", st);
        } else {
            log_failure(name, "unexpected status", st);
        }
    }
    kav_secure_zero(ref, sizeof ref);
}

/* The five standard placements: at the input, one byte after it, in its middle, ending on its
 * first byte, and starting on its last byte. */
static void standard_offsets(size_t n, size_t c, long out[5])
{
    out[0] = 0;
    out[1] = 1;
    out[2] = (long)(n / 2);
    // The output's last byte falls on the input's first: c = 48 gives -47, covering -47 to 0.
    out[3] = 1 - (long)c;
    out[4] = (long)n - 1;
}

/* ---- Operation adapters -------------------------------------------------------------------- */

typedef struct {
    kav_alg alg;
} hash_ctx;

static kav_status op_hash(const void *ctx, const uint8_t *in, size_t n, uint8_t *out, size_t c,
                          size_t *len)
{
    return kav_hash_compute(((const hash_ctx *)ctx)->alg, in, n, out, c, len);
}

/* The fixed other input of an HMAC or PBKDF2 run. */
typedef struct {
    const uint8_t *p;
    size_t n;
} fixed_bytes;

static kav_status op_hmac_over_data(const void *ctx, const uint8_t *in, size_t n, uint8_t *out,
                                    size_t c, size_t *len)
{
    // ctx is the key here, and the data is what the output may overlap; op_hmac_over_key swaps the
    // two roles.
    const fixed_bytes *key = (const fixed_bytes *)ctx;
    return kav_hmac_compute(KAV_ALG_SHA256, key->p, key->n, in, n, out, c, len);
}

static kav_status op_hmac_over_key(const void *ctx, const uint8_t *in, size_t n, uint8_t *out,
                                   size_t c, size_t *len)
{
    const fixed_bytes *data = (const fixed_bytes *)ctx;
    return kav_hmac_compute(KAV_ALG_SHA256, in, n, data->p, data->n, out, c, len);
}

static kav_status op_pbkdf2_over_password(const void *ctx, const uint8_t *in, size_t n,
                                          uint8_t *out, size_t c, size_t *len)
{
    // kav_pbkdf2_hmac reports no length and is asked for exactly c bytes, so c is given as the
    // length. It is set before the outcome is known; the harness reads it only after KAV_OK.
    const fixed_bytes *salt = (const fixed_bytes *)ctx;
    *len = c;
    return kav_pbkdf2_hmac(KAV_ALG_SHA256, in, n, salt->p, salt->n, 3, out, c);
}

static kav_status op_pbkdf2_over_salt(const void *ctx, const uint8_t *in, size_t n, uint8_t *out,
                                      size_t c, size_t *len)
{
    const fixed_bytes *password = (const fixed_bytes *)ctx;
    *len = c;
    return kav_pbkdf2_hmac(KAV_ALG_SHA256, password->p, password->n, in, n, 3, out, c);
}

// Borrows the key: the handle must stay alive until the harness returns, and kavelin_test_alias
// frees it.
typedef struct {
    const kav_pkey *key;
    kav_alg scheme;
    kav_alg hash;
} pkey_ctx;

static kav_status op_sign(const void *ctx, const uint8_t *in, size_t n, uint8_t *out, size_t c,
                          size_t *len)
{
    const pkey_ctx *p = (const pkey_ctx *)ctx;
    return kav_pkey_sign_hash(p->key, p->scheme, p->hash, in, n, out, c, len);
}

static kav_status op_decrypt(const void *ctx, const uint8_t *in, size_t n, uint8_t *out, size_t c,
                             size_t *len)
{
    const pkey_ctx *p = (const pkey_ctx *)ctx;
    return kav_pkey_decrypt(p->key, p->scheme, p->hash, in, n, out, c, len);
}

/* ---- Fixed inputs --------------------------------------------------------------------------- */

static const uint8_t kHmacKey20[20] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                       0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
static const uint8_t kHmacData33[33] = {0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c,
                                        0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c,
                                        0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c,
                                        0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c};
static const uint8_t kSalt16[16] = {0x73, 0x61, 0x6c, 0x74, 0x53, 0x41, 0x4c, 0x54,
                                    0x73, 0x61, 0x6c, 0x74, 0x53, 0x41, 0x4c, 0x54};
static const uint8_t kPassword8[8] = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
/* The message of the decryption runs, with its terminating zero byte: 31 bytes. */
static const char kDecryptMessage[] = "aliasing the decryption output";

/* ---- Runs ----------------------------------------------------------------------------------- */

static void run_standard(const char *label, one_output op, const void *ctx, size_t n, size_t c)
{
    // n must not exceed 200; the digest runs use all of it.
    uint8_t input[200];
    long offsets[5];
    fill_pattern(input, n, 31, 3);
    standard_offsets(n, c, offsets);
    harness(label, op, ctx, input, n, c, offsets, 5);
}

static void run_decryption(const kav_pkey *key, kav_alg scheme, kav_alg hash, const char *label)
{
    uint8_t ct[600];
    size_t ct_len = 0;
    // Both RSA encryption paddings are randomised, so the message is encrypted once and that same
    // ciphertext serves the reference and each placement.
    kav_status st = kav_pkey_encrypt(key, scheme, hash, (const uint8_t *)kDecryptMessage,
                                     sizeof kDecryptMessage, ct, sizeof ct, &ct_len);
    if (st != KAV_OK) {
        log_failure(label, "encrypt failed", st);
        return;
    }
    // At 40 the output starts beyond the message's length of 31 but still inside an RSA
    // ciphertext, which is as long as the modulus.
    static const long offsets[3] = {0, 1, 40};
    const pkey_ctx ctx = {key, scheme, hash};
    harness(label, op_decrypt, &ctx, ct, ct_len, MAX_OUT, offsets, 3);
}

SEXP kavelin_test_alias(SEXP rsa)
{
    test_arg_raw(rsa, "rsa");
    // The counters outlive a call, so without this reset a second run would add to the first and
    // return its old messages.
    g_failures = 0;
    g_cases = 0;

    run_aead();

    // Needs the values from KAV_ALG_SHA1 to KAV_ALG_SHA512 to be consecutive digests. Each gets an
    // output of exactly its own size, such as 32 bytes for SHA-256.
    for (kav_alg d = KAV_ALG_SHA1; d <= KAV_ALG_SHA512; d++) {
        const hash_ctx ctx = {d};
        const char *name = kav_alg_name(d);
        run_standard(name != NULL ? name : "digest", op_hash, &ctx, 200, kav_alg_size(d));
    }

    const fixed_bytes key20 = {kHmacKey20, sizeof kHmacKey20};
    const fixed_bytes data33 = {kHmacData33, sizeof kHmacData33};
    const fixed_bytes salt16 = {kSalt16, sizeof kSalt16};
    const fixed_bytes password8 = {kPassword8, sizeof kPassword8};
    run_standard("hmac: out over data", op_hmac_over_data, &key20, 150, 32);
    /* 100 bytes: longer than the block, so the key is hashed before it is imported. */
    run_standard("hmac: out over key", op_hmac_over_key, &data33, 100, 32);
    // 48 bytes need two SHA-256 blocks of 32, so the password is used again after the first block
    // is known; an output written too early over it would change the second block.
    run_standard("pbkdf2: out over password", op_pbkdf2_over_password, &salt16, 40, 48);
    run_standard("pbkdf2: out over salt", op_pbkdf2_over_salt, &password8, 40, 48);

    kav_pkey *rsa_key = NULL, *ec_key = NULL;
    kav_status st = kav_pkey_parse(RAW(rsa), (size_t)XLENGTH(rsa), 1, &rsa_key);
    if (st != KAV_OK) {
        log_failure("rsa key", "parse failed", st);
    } else {
        const pkey_ctx sign = {rsa_key, KAV_ALG_RSA_PKCS1V15_SIGN, KAV_ALG_SHA256};
        // The capacity can exceed the signature: at offset -511 a 256-byte one ends at arena byte
        // 444, before the input at 700. The harness takes either a refusal judged by capacity or a
        // matching success.
        run_standard("rsa pkcs1v15 sign: sig over digest", op_sign, &sign, 32, MAX_OUT);
        run_decryption(rsa_key, KAV_ALG_RSA_OAEP, KAV_ALG_SHA256, "rsa oaep decrypt");
        run_decryption(rsa_key, KAV_ALG_RSA_PKCS1V15_CRYPT, KAV_ALG_NONE, "rsa pkcs1v15 decrypt");
    }
    st = kav_pkey_generate(KAV_ALG_P256, 0, &ec_key);
    if (st != KAV_OK) {
        log_failure("p256 key", "generate failed", st);
    } else {
        // The deterministic scheme is needed: with a random nonce two signatures of one digest
        // differ, and no placement would match the reference.
        const pkey_ctx sign = {ec_key, KAV_ALG_ECDSA_DETERMINISTIC, KAV_ALG_SHA256};
        run_standard("ecdsa: sig over digest", op_sign, &sign, 32, 64);
    }
    // Freed before the R allocations below, since those can jump out and would leak the handles.
    kav_pkey_free(rsa_key);
    kav_pkey_free(ec_key);

    int kept = g_failures < LOG_SLOTS ? g_failures : LOG_SLOTS;
    SEXP out = PROTECT(Rf_allocVector(STRSXP, kept));
    for (int i = 0; i < kept; i++)
        SET_STRING_ELT(out, i, Rf_mkChar(g_log[i]));
    // The number of cases goes out as an attribute, so that an empty result can be told from a run
    // that tested little. run_aead alone adds 20: 19 rows and the joined buffer.
    Rf_setAttrib(out, Rf_install("cases"), Rf_ScalarInteger(g_cases));
    UNPROTECT(1);
    return out;
}
