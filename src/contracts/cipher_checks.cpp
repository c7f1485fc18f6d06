/*
 * cipher_checks.cpp - self-checks of AES-CBC and AES-GCM: CBC over a message cut into pieces
 * (carrying the chaining value or restarting from the IV), in place, with a shifted output,
 * the AESAVS CBC Monte Carlo test, and the fixed AES-GCM contract cases. They call the C API
 * directly and hand back raw results or status names; every handle is freed before a raise.
 */
#include <string.h>

#include "checks.h"

#define AES_BLOCK 16

/* TRUE selects a branch; FALSE and NA take the other. */
static int is_true(SEXP x)
{
    // NA_LOGICAL is a nonzero int, so a bare truth test would take NA as TRUE.
    return Rf_asLogical(x) == TRUE;
}

// Works from the chaining value held in aes, so successive calls continue one message;
// kav_aes_cbc_set_state must come first.
static kav_status cbc(kav_aes *aes, int encrypt, const uint8_t *in, size_t len, uint8_t *out)
{
    return encrypt ? kav_aes_cbc_encrypt(aes, in, len, out)
                   : kav_aes_cbc_decrypt(aes, in, len, out);
}

// Encrypts or decrypts data piece by piece into one result of the same length. Without reset the
// pieces form one CBC message; with it each starts from the IV, so two equal pieces give equal
// output.
SEXP kavelin_test_aes(SEXP mode, SEXP encrypt, SEXP key, SEXP iv, SEXP data, SEXP splits,
                      SEXP reset)
{
    test_arg_raw(key, "key");
    test_arg_raw(iv, "iv");
    test_arg_raw(data, "data");
    if (TYPEOF(mode) != STRSXP || XLENGTH(mode) != 1)
        Rf_error("kavelin: mode must be a single string");
    if (strcmp(CHAR(STRING_ELT(mode, 0)), "cbc") != 0) Rf_error("kavelin: mode must be \"cbc\"");
    int enc = is_true(encrypt);
    int restart = is_true(reset);
    if (XLENGTH(iv) != AES_BLOCK) Rf_error("kavelin: a CBC iv must be %d bytes", AES_BLOCK);
    // Makes the lengths add up to the data's size, which is what keeps at + len within both
    // vectors in the loop below.
    test_check_splits(splits, XLENGTH(data));
    // Allocated before the AES handle exists: an allocation failure jumps out and would leak the
    // handle.
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, XLENGTH(data)));

    kav_aes *aes = NULL;
    kav_status st = kav_aes_new(RAW(key), (size_t)XLENGTH(key), &aes);
    if (st != KAV_OK) test_fail(st, "aes");
    st = kav_aes_cbc_set_state(aes, RAW(iv));

    /* No splits: one piece of the whole length. */
    R_xlen_t pieces = XLENGTH(splits) == 0 ? 1 : XLENGTH(splits);
    size_t at = 0;
    for (R_xlen_t i = 0; i < pieces && st == KAV_OK; i++) {
        // For 48 bytes with splits 16 and 32, the pieces are 0 to 15 and 16 to 47.
        size_t len = XLENGTH(splits) == 0 ? (size_t)XLENGTH(data) : (size_t)INTEGER(splits)[i];
        if (i > 0 && restart) {
            kav_status again = kav_aes_cbc_set_state(aes, RAW(iv));
            if (again != KAV_OK) {
                kav_aes_free(aes);
                test_fail(again, "aes");
            }
        }
        st = cbc(aes, enc, RAW(data) + at, len, RAW(out) + at);
        at += len;
    }
    kav_aes_free(aes);
    if (st != KAV_OK) test_fail(st, "aes");
    UNPROTECT(1);
    return out;
}

SEXP kavelin_test_aes_inplace(SEXP encrypt, SEXP key, SEXP iv, SEXP data)
{
    test_arg_raw(key, "key");
    test_arg_raw(iv, "iv");
    test_arg_raw(data, "data");
    int enc = is_true(encrypt);
    SEXP buf = PROTECT(Rf_allocVector(RAWSXP, XLENGTH(data)));
    if (XLENGTH(iv) != AES_BLOCK) Rf_error("kavelin: iv must be %d bytes", AES_BLOCK);
    size_t len = (size_t)XLENGTH(data);
    if (len != 0) memcpy(RAW(buf), RAW(data), len);

    kav_aes *aes = NULL;
    kav_status st = kav_aes_new(RAW(key), (size_t)XLENGTH(key), &aes);
    if (st == KAV_OK) st = kav_aes_cbc_set_state(aes, RAW(iv));
    // One pointer serves as input and output. In CBC decryption each block needs the ciphertext
    // block before it, which the output has already replaced, so the result is right only if the
    // cipher kept a copy.
    if (st == KAV_OK) st = cbc(aes, enc, RAW(buf), len, RAW(buf));
    kav_aes_free(aes);
    if (st != KAV_OK) test_fail(st, "aes in place");
    UNPROTECT(1);
    return buf;
}

// Encrypts with the output off bytes after the input and returns the status name instead of
// raising, so a refusal is a result the caller can compare. A failed key setup comes back the same
// way.
SEXP kavelin_test_aes_overlap(SEXP key, SEXP iv, SEXP data, SEXP offset)
{
    test_arg_raw(key, "key");
    test_arg_raw(iv, "iv");
    test_arg_raw(data, "data");
    int off = Rf_asInteger(offset);
    // An offset below the length guarantees that the two ranges share at least one byte, and it
    // also refuses empty data. Offset 0 is the exact alias.
    if (off == NA_INTEGER || off < 0 || (R_xlen_t)off >= XLENGTH(data))
        Rf_error("kavelin: offset must be inside the buffer");
    /* The chaining value is read as 16 bytes: a shorter iv would be read past its end. */
    if (XLENGTH(iv) < AES_BLOCK) Rf_error("kavelin: iv must be at least %d bytes", AES_BLOCK);
    size_t len = (size_t)XLENGTH(data);
    // Sized to hold the shifted output to its end: 32 bytes at offset 8 need 40.
    SEXP buf = PROTECT(Rf_allocVector(RAWSXP, XLENGTH(data) + off));
    memcpy(RAW(buf), RAW(data), len);

    kav_aes *aes = NULL;
    kav_status st = kav_aes_new(RAW(key), (size_t)XLENGTH(key), &aes);
    if (st == KAV_OK) st = kav_aes_cbc_set_state(aes, RAW(iv));
    if (st == KAV_OK) st = kav_aes_cbc_encrypt(aes, RAW(buf), len, RAW(buf) + off);
    kav_aes_free(aes);
    UNPROTECT(1);
    return Rf_mkString(kav_status_name(st));
}

// Each of the n outer steps chains 1000 one-block operations, records its key, IV, text and last
// result, and derives the next step's three inputs from the last two results.
SEXP kavelin_test_cbc_mct(SEXP encrypt, SEXP key, SEXP iv, SEXP text, SEXP n)
{
    test_arg_raw(key, "key");
    test_arg_raw(iv, "iv");
    test_arg_raw(text, "text");
    int count = Rf_asInteger(n);
    int enc = Rf_asLogical(encrypt);
    if (enc == NA_LOGICAL) Rf_error("kavelin: encrypt must be TRUE or FALSE");
    if (count == NA_INTEGER || count < 1 || count > 100) Rf_error("kavelin: n must be 1 to 100");
    size_t k = (size_t)XLENGTH(key);
    // These sizes keep the fixed buffers and the copies below in bounds: k at most 32 fits K and
    // leaves 2 * AES_BLOCK - k at zero or more.
    if ((k != 16 && k != 24 && k != 32) || XLENGTH(iv) != AES_BLOCK || XLENGTH(text) != AES_BLOCK)
        Rf_error("kavelin: a 16, 24 or 32-byte key and 16-byte iv and text");
    // Key, V, X and result in this order. With k = 16 a record is 64 bytes and the result starts
    // at 48.
    size_t record = k + 3 * AES_BLOCK;
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)(count * record)));

    /* K, V and X of the current outer step; y holds Y(998) then Y(999), the 32 bytes whose last
     * k bytes update the key. */
    uint8_t K[32], V[AES_BLOCK], X[AES_BLOCK], y[2 * AES_BLOCK], prev[AES_BLOCK], in[AES_BLOCK];
    memcpy(K, RAW(key), k);
    memcpy(V, RAW(iv), AES_BLOCK);
    memcpy(X, RAW(text), AES_BLOCK);
    memset(y, 0, sizeof y);
    kav_status st = KAV_OK;
    for (int i = 0; i < count && st == KAV_OK; i++) {
        uint8_t *rec = RAW(out) + (size_t)i * record;
        // Written before the step changes K, V and X, so the record shows the values it started
        // from.
        memcpy(rec, K, k);
        memcpy(rec + k, V, AES_BLOCK);
        memcpy(rec + k + AES_BLOCK, X, AES_BLOCK);

        kav_aes *aes = NULL;
        st = kav_aes_new(K, k, &aes);
        if (st == KAV_OK) st = kav_aes_cbc_set_state(aes, V);
        uint8_t *cur = y + AES_BLOCK; /* Y(j) */
        memcpy(in, X, AES_BLOCK);
        for (int j = 0; j < 1000 && st == KAV_OK; j++) {
            /* prev keeps Y(j - 1): the input of block j + 1 from j = 1 on. */
            memcpy(prev, cur, AES_BLOCK);
            // Input order: block 0 takes X, block 1 takes V, and block j from 2 on takes Y(j - 2).
            // At j = 1, prev is Y(0), which then becomes the input of block 2.
            st = cbc(aes, enc, in, AES_BLOCK, cur);
            // Block 999 overwrites cur, so Y(998) has to be saved now.
            if (j == 998) memcpy(y, cur, AES_BLOCK);
            memcpy(in, j == 0 ? V : prev, AES_BLOCK);
        }
        kav_aes_free(aes);
        if (st != KAV_OK) break;
        memcpy(rec + k + 2 * AES_BLOCK, cur, AES_BLOCK);
        // A 16-byte key takes y[16] to y[31], all of Y(999); a 24-byte key starts at y[8] and so
        // adds the last 8 bytes of Y(998); a 32-byte key takes both.
        for (size_t b = 0; b < k; b++)
            K[b] ^= y[2 * AES_BLOCK - k + b];
        memcpy(V, y + AES_BLOCK, AES_BLOCK);
        memcpy(X, y, AES_BLOCK);
    }
    // Placed before test_fail, which would jump past it. K by now can hold a derived key.
    kav_secure_zero(K, sizeof K);
    if (st != KAV_OK) test_fail(st, "cbc mct");
    UNPROTECT(1);
    return out;
}

/* ---- AES-GCM contract cases ---------------------------------------------------------------- */

static const uint8_t kGcmKey[32] = {
    0xfe, 0xff, 0xe9, 0x92, 0x86, 0x65, 0x73, 0x1c, 0x6d, 0x6a, 0x8f, 0x94, 0x67, 0x30, 0x83, 0x08,
    0xfe, 0xff, 0xe9, 0x92, 0x86, 0x65, 0x73, 0x1c, 0x6d, 0x6a, 0x8f, 0x94, 0x67, 0x30, 0x83, 0x08};
static const uint8_t kGcmNonce[12] = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce,
                                      0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};
static const uint8_t kGcmAad[13] = {0xfe, 0xed, 0xfa, 0xce, 0xde, 0xad, 0xbe,
                                    0xef, 0xfe, 0xed, 0xfa, 0xce, 0xde};
// 40 bytes are two AES blocks and 8 more, and the 13-byte aad is less than one, so the cases cover
// partial blocks.
static const uint8_t kGcmPlain[40] = {0xd9, 0x31, 0x32, 0x25, 0xf8, 0x84, 0x06, 0xe5, 0xa5, 0x59,
                                      0x09, 0xc5, 0xaf, 0xf5, 0x26, 0x9a, 0x86, 0xa7, 0xa9, 0x53,
                                      0x15, 0x34, 0xf7, 0xda, 0x2e, 0x4c, 0x30, 0x3d, 0x8a, 0x31,
                                      0x8a, 0x72, 0x1c, 0x3c, 0x0c, 0x95, 0x95, 0x68, 0x09, 0x53};

// The index is the link: kAeadCases[i] names v[i] in kavelin_test_aead_contract, so a case must be
// added or moved in both.
static const char *const kAeadCases[29] = {"encrypt",
                                           "decrypt",
                                           "roundtrip",
                                           "tampered_ciphertext",
                                           "tampered_tag",
                                           "tampered_aad",
                                           "tampered_nonce",
                                           "truncated_tag",
                                           "wrong_key",
                                           "wiped_on_failure",
                                           "inplace_encrypt",
                                           "inplace_decrypt",
                                           "inplace_matches",
                                           "partial_overlap",
                                           "overlap_untouched",
                                           "null_key",
                                           "null_data_0",
                                           "null_aad_0",
                                           "bad_key_length",
                                           "bad_nonce_length",
                                           "short_tag_encrypt",
                                           "not_an_aead",
                                           "hash_refuses_gcm",
                                           "hmac_refuses_gcm",
                                           "pbkdf2_refuses_gcm",
                                           "pbkdf2_zero_iterations",
                                           "long_tag",
                                           "doubled_tag",
                                           "long_tag_wiped"};

/* The working state of the contract cases: local copies of the fixed inputs, which some cases
 * change and the next case restores. */
typedef struct {
    uint8_t K[32], K2[32], N[12], A[13], P[40];
    // C and T keep the first encryption's result as the reference. X has 48 bytes so that a
    // 40-byte output shifted by 8 still fits, and L holds the tag twice.
    uint8_t C[40], T[16], D[40], X[48], T2[16], L[32];
} aead_work;

/* Decryption into D primed with 0xA5; *wiped is cleared unless D is all zero afterwards. */
static kav_status primed_decrypt(aead_work *w, const uint8_t *key, const uint8_t *tag,
                                 size_t tag_len, int *wiped)
{
    // Without the priming, a D left untouched could already be zero and would pass as wiped.
    memset(w->D, 0xA5, sizeof w->D);
    kav_status st = kav_aead_decrypt(KAV_ALG_AES_GCM, key, 32, w->N, sizeof w->N, w->A, sizeof w->A,
                                     w->C, sizeof w->C, tag, tag_len, w->D);
    // Only ever cleared, so one flag passed to several calls tells whether all of them wiped.
    if (!test_all_zero(w->D, sizeof w->D)) *wiped = 0;
    return st;
}

static const char *tf(int b)
{
    return b ? "TRUE" : "FALSE";
}

SEXP kavelin_test_aead_contract(void)
{
    const char *v[29];
    aead_work w;
    memcpy(w.K, kGcmKey, 32);
    memcpy(w.K2, kGcmKey, 32);
    w.K2[0] ^= 0x01;
    memcpy(w.N, kGcmNonce, sizeof w.N);
    memcpy(w.A, kGcmAad, sizeof w.A);
    memcpy(w.P, kGcmPlain, sizeof w.P);
    memset(w.C, 0, sizeof w.C);
    memset(w.T, 0, sizeof w.T);
    memset(w.D, 0, sizeof w.D);
    memset(w.X, 0, sizeof w.X);
    memset(w.T2, 0, sizeof w.T2);
    memset(w.L, 0, sizeof w.L);
    const kav_alg gcm = KAV_ALG_AES_GCM;
    uint8_t out[64];
    size_t out_len = 0;

    v[0] = kav_status_name(kav_aead_encrypt(gcm, w.K, 32, w.N, 12, w.A, 13, w.P, 40, w.C, w.T, 16));
    v[1] = kav_status_name(kav_aead_decrypt(gcm, w.K, 32, w.N, 12, w.A, 13, w.C, 40, w.T, 16, w.D));
    v[2] = tf(memcmp(w.D, w.P, 40) == 0);

    int wiped = 1;
    // Each change to C, A or N flips one bit, and the same XOR after the call restores it, so that
    // the next case fails for its own reason alone.
    w.C[5] ^= 0x80;
    v[3] = kav_status_name(primed_decrypt(&w, w.K, w.T, 16, &wiped));
    w.C[5] ^= 0x80;
    memcpy(w.T2, w.T, 16);
    w.T2[15] ^= 0x01;
    v[4] = kav_status_name(primed_decrypt(&w, w.K, w.T2, 16, &wiped));
    w.A[0] ^= 0x01;
    v[5] = kav_status_name(primed_decrypt(&w, w.K, w.T, 16, &wiped));
    w.A[0] ^= 0x01;
    w.N[11] ^= 0x01;
    v[6] = kav_status_name(primed_decrypt(&w, w.K, w.T, 16, &wiped));
    w.N[11] ^= 0x01;
    v[7] = kav_status_name(primed_decrypt(&w, w.K, w.T, 15, &wiped));
    v[8] = kav_status_name(primed_decrypt(&w, w.K2, w.T, 16, &wiped));
    // Covers the six decryptions above, v[3] to v[8].
    v[9] = tf(wiped);

    /* In place: the exact alias in == out is allowed and gives the separate-buffer bytes. */
    memcpy(w.X, w.P, 40);
    // The tag goes to T2 to leave T as the reference; the decryption below then uses T.
    kav_status enc = kav_aead_encrypt(gcm, w.K, 32, w.N, 12, w.A, 13, w.X, 40, w.X, w.T2, 16);
    v[10] = kav_status_name(enc);
    int same = enc == KAV_OK && memcmp(w.X, w.C, 40) == 0 && memcmp(w.T2, w.T, 16) == 0;
    kav_status dec = kav_aead_decrypt(gcm, w.K, 32, w.N, 12, w.A, 13, w.X, 40, w.T, 16, w.X);
    v[11] = kav_status_name(dec);
    v[12] = tf(same && dec == KAV_OK && memcmp(w.X, w.P, 40) == 0);

    memcpy(w.X, w.P, 40);
    // The input is bytes 0 to 39 of X and the output 8 to 47, so they share 32. v[14] then checks
    // that the input still holds the plaintext.
    v[13] = kav_status_name(
        kav_aead_encrypt(gcm, w.K, 32, w.N, 12, NULL, 0, w.X, 40, w.X + 8, w.T2, 16));
    v[14] = tf(memcmp(w.X, w.P, 40) == 0);

    v[15] =
        kav_status_name(kav_aead_encrypt(gcm, NULL, 32, w.N, 12, NULL, 0, w.P, 40, w.D, w.T2, 16));
    // A NULL pointer with length 0: only a tag can result, and the next case uses it with the same
    // key and nonce, so these two must stay in order.
    v[16] =
        kav_status_name(kav_aead_encrypt(gcm, w.K, 32, w.N, 12, NULL, 0, NULL, 0, NULL, w.T2, 16));
    v[17] =
        kav_status_name(kav_aead_decrypt(gcm, w.K, 32, w.N, 12, NULL, 0, NULL, 0, w.T2, 16, NULL));
    v[18] =
        kav_status_name(kav_aead_encrypt(gcm, w.K, 20, w.N, 12, NULL, 0, w.P, 40, w.D, w.T2, 16));
    v[19] =
        kav_status_name(kav_aead_encrypt(gcm, w.K, 32, w.N, 16, NULL, 0, w.P, 40, w.D, w.T2, 16));
    v[20] =
        kav_status_name(kav_aead_encrypt(gcm, w.K, 32, w.N, 12, NULL, 0, w.P, 40, w.D, w.T2, 12));
    v[21] = kav_status_name(
        kav_aead_encrypt(KAV_ALG_SHA256, w.K, 32, w.N, 12, NULL, 0, w.P, 40, w.D, w.T2, 16));

    v[22] = kav_status_name(kav_hash_compute(gcm, w.P, 40, out, sizeof out, &out_len));
    v[23] = kav_status_name(kav_hmac_compute(gcm, w.K, 32, w.P, 40, out, sizeof out, &out_len));
    v[24] = kav_status_name(kav_pbkdf2_hmac(gcm, w.K, 32, w.P, 16, 1, out, 32));
    v[25] = kav_status_name(kav_pbkdf2_hmac(KAV_ALG_SHA256, w.K, 32, w.P, 16, 0, out, 32));

    /* A tag longer than 16 bytes that starts with the right tag must still fail, and wipe. */
    memcpy(w.L, w.T, 16);
    memcpy(w.L + 16, w.T, 16);
    int long_wiped = 1;
    // 17 bytes: the right tag and then its first byte again, which a comparison of only 16 bytes
    // would accept.
    v[26] = kav_status_name(primed_decrypt(&w, w.K, w.L, 17, &long_wiped));
    v[27] = kav_status_name(primed_decrypt(&w, w.K, w.L, 32, &long_wiped));
    v[28] = tf(long_wiped);

    // Done before test_named_strings, whose R allocations can jump out. v stays usable: it points
    // to names, not into w.
    kav_secure_zero(w.D, sizeof w.D);
    kav_secure_zero(w.X, sizeof w.X);
    kav_secure_zero(out, sizeof out);
    return test_named_strings(kAeadCases, v, 29);
}
