/*
 * key_checks.cpp - self-checks of the public-key contracts: fixed cases on an RSA key the
 * caller supplies, fixed cases on elliptic-curve keys made here, and one parse or write under
 * the residue watch. The contract routines report a status name (or TRUE/FALSE) per case and
 * judge nothing; they raise only when their setup fails, after freeing what they made.
 */
#include <string.h>

#include "checks.h"

/* The digest signed by the RSA cases: byte i is i. */
static const uint8_t kDigestD[32] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
/* The digest signed by the EC cases: byte i is 3 * i. */
static const uint8_t kDigestE[32] = {
    0x00, 0x03, 0x06, 0x09, 0x0c, 0x0f, 0x12, 0x15, 0x18, 0x1b, 0x1e, 0x21, 0x24, 0x27, 0x2a, 0x2d,
    0x30, 0x33, 0x36, 0x39, 0x3c, 0x3f, 0x42, 0x45, 0x48, 0x4b, 0x4e, 0x51, 0x54, 0x57, 0x5a, 0x5d};
/* A P-256 private scalar of zero and the all-zero X25519 public key. */
static const uint8_t kZero[32] = {0};

// The result is a string literal, so its pointer stays valid in the result arrays until
// test_named_strings reads them.
static const char *tf(int b)
{
    return b ? "TRUE" : "FALSE";
}

// Entry i names v[i] in kavelin_test_pkey_contract. A new case must go into both arrays at the
// same index, and the count 16 must change with it.
static const char *const kRsaCases[16] = {
    "parse",          "sign",         "verify",           "sig_flipped",
    "sig_short",      "pss_as_pkcs1", "sign_with_public", "digest_length",
    "sign_gcm",       "encrypt",      "decrypt_garbage",  "decrypt_wiped",
    "decrypt_public", "write_small",  "write_wiped",      "free_null"};

// Runs the sixteen cases in a fixed order on the parsed key P and on U, its public half. The order
// matters because the cases share buffers: S holds the signature through v[5] and later the
// ciphertext, and s and c carry lengths from one call to the next.
SEXP kavelin_test_pkey_contract(SEXP key)
{
    test_arg_raw(key, "key");
    const char *v[16];
    // A slot that no case fills still holds a readable string rather than an indeterminate
    // pointer.
    for (int i = 0; i < 16; i++)
        v[i] = "unset";

    kav_pkey *P = NULL, *U = NULL;
    kav_status st = kav_pkey_parse(RAW(key), (size_t)XLENGTH(key), 1, &P);
    v[0] = kav_status_name(st);
    // P is tested before it is used to derive U. The error leaves the function for good, so P is
    // freed first.
    if (P == NULL || kav_pkey_public(P, &U) != KAV_OK) {
        kav_pkey_free(P);
        Rf_error("kavelin: the contract test needs a readable private key");
    }

    // S and T take 600 bytes, which covers the 512-byte signature or ciphertext of a 4096-bit RSA
    // key. The calls below repeat that capacity as a literal, so the two must change together.
    uint8_t S[600], T[600], W[16];
    size_t s = 0, c = 0, t = 0, w = 0;
    memset(S, 0, sizeof S);
    const kav_alg pkcs1 = KAV_ALG_RSA_PKCS1V15_SIGN, sha256 = KAV_ALG_SHA256;

    v[1] = kav_status_name(kav_pkey_sign_hash(P, pkcs1, sha256, kDigestD, 32, S, 600, &s));
    v[2] = kav_status_name(kav_pkey_verify_hash(U, pkcs1, sha256, kDigestD, 32, S, s));
    // Flipping one bit keeps the length right and spoils only the content. The same XOR after the
    // check restores the byte, because the short-length and PSS cases need the genuine signature.
    S[0] ^= 0x01;
    v[3] = kav_status_name(kav_pkey_verify_hash(U, pkcs1, sha256, kDigestD, 32, S, s));
    S[0] ^= 0x01;
    /* s - 1 of an unset s (a failed signature) would wrap; then the short length is 0. */
    v[4] =
        kav_status_name(kav_pkey_verify_hash(U, pkcs1, sha256, kDigestD, 32, S, s > 0 ? s - 1 : 0));
    v[5] = kav_status_name(kav_pkey_verify_hash(U, KAV_ALG_RSA_PSS, sha256, kDigestD, 32, S, s));
    size_t ignored = 0;
    // This call and the next two each change one argument of the signing call of v[1]: the public
    // key instead of the private one, 31 digest bytes instead of 32, and a cipher in place of the
    // hash.
    v[6] = kav_status_name(kav_pkey_sign_hash(U, pkcs1, sha256, kDigestD, 32, S, 600, &ignored));
    v[7] = kav_status_name(kav_pkey_sign_hash(P, pkcs1, sha256, kDigestD, 31, S, 600, &ignored));
    v[8] = kav_status_name(
        kav_pkey_sign_hash(P, pkcs1, KAV_ALG_AES_GCM, kDigestD, 32, S, 600, &ignored));

    v[9] = kav_status_name(kav_pkey_encrypt(U, KAV_ALG_RSA_OAEP, sha256, kDigestD, 32, S, 600, &c));
    // The bound keeps the memset below inside S whatever length was reported. The ciphertext is
    // then overwritten at its own length, so with a 2048-bit key decryption gets 256 bytes of
    // 0x55: the right size, but not an encrypted message.
    if (c > sizeof S) c = sizeof S;
    memset(S, 0x55, c);
    memset(T, 0xA5, sizeof T);
    // T and t start non-zero, so v[11] can be TRUE only if the failing call itself cleared all 600
    // bytes and the length.
    t = 12345;
    v[10] = kav_status_name(kav_pkey_decrypt(P, KAV_ALG_RSA_OAEP, sha256, S, c, T, 600, &t));
    v[11] = tf(test_all_zero(T, sizeof T) && t == 0);
    v[12] = kav_status_name(kav_pkey_decrypt(U, KAV_ALG_RSA_OAEP, sha256, S, c, T, 600, &t));

    // Sixteen bytes cannot hold even the 27-character BEGIN PRIVATE KEY line, so the write must
    // run out of room. The fill shows whether W was cleared.
    memset(W, 0xA5, sizeof W);
    v[13] = kav_status_name(kav_pkey_write(P, KAV_PKEY_FORMAT_PKCS8_PEM, 0, W, sizeof W, &w));
    v[14] = tf(test_all_zero(W, sizeof W));
    kav_pkey_free(NULL);
    // Reached only if freeing NULL returned.
    v[15] = "TRUE";

    kav_pkey_free(U);
    kav_pkey_free(P);
    kav_secure_zero(T, sizeof T);
    kav_secure_zero(W, sizeof W);
    return test_named_strings(kRsaCases, v, 16);
}

// Entry i names v[i] in kavelin_test_ec_contract, under the same index rule as kRsaCases.
static const char *const kEcCases[18] = {"generate",        "export_point",
                                         "import_point",    "off_curve",
                                         "scalar_zero",     "sign",
                                         "verify",          "verify_short",
                                         "sign_x25519",     "pss_on_ec",
                                         "encrypt_ec",      "agree",
                                         "agree_symmetric", "agree_other_curve",
                                         "x25519_zero",     "x25519_zero_wiped",
                                         "pkcs1_public_ec", "pkcs1_x25519"};

// Generates A and B on P-256, C on P-384 and X on X25519, then tries export, import, signing,
// agreement and writing on them. V is A's public point after an export and import, so the verify
// cases also depend on that round trip.
SEXP kavelin_test_ec_contract(void)
{
    const char *v[18];
    for (int i = 0; i < 18; i++)
        v[i] = "unset";

    kav_pkey *A = NULL, *B = NULL, *C = NULL, *X = NULL, *V = NULL, *Y = NULL, *tmp = NULL;
    kav_status st = kav_pkey_generate(KAV_ALG_P256, 0, &A);
    v[0] = kav_status_name(st);
    // Generation stops at the first failure. Keys not yet made are still NULL, which kav_pkey_free
    // accepts.
    if (A == NULL || kav_pkey_generate(KAV_ALG_P256, 256, &B) != KAV_OK ||
        kav_pkey_generate(KAV_ALG_P384, 0, &C) != KAV_OK ||
        kav_pkey_generate(KAV_ALG_X25519, 0, &X) != KAV_OK) {
        kav_pkey_free(A);
        kav_pkey_free(B);
        kav_pkey_free(C);
        kav_pkey_free(X);
        Rf_error("kavelin: the EC contract test could not generate keys");
    }

    uint8_t Q[133], S[132], O[1024], K1[66], K2[66];
    size_t q = 0, s = 0, k1 = 0, k2 = 0, o = 0;
    memset(Q, 0, sizeof Q);
    memset(S, 0, sizeof S);
    memset(K1, 0, sizeof K1);
    memset(K2, 0, sizeof K2);
    const kav_alg sha256 = KAV_ALG_SHA256;

    st = kav_pkey_export(A, 1, Q, sizeof Q, &q);
    // An uncompressed P-256 point is the byte 0x04 followed by two 32-byte coordinates: 1 + 32 +
    // 32 = 65.
    v[1] = tf(st == KAV_OK && q == 65 && Q[0] == 0x04);
    v[2] = kav_status_name(kav_pkey_import(KAV_ALG_P256, 0, Q, q, &V));
    // Index 64 is the last byte of y, so x stays the same while y no longer matches it.
    Q[64] ^= 0x01;
    v[3] = kav_status_name(kav_pkey_import(KAV_ALG_P256, 0, Q, q, &tmp));
    Q[64] ^= 0x01;
    // Should an import succeed after all, its key is released here, and the next import starts
    // from NULL again.
    kav_pkey_free(tmp);
    tmp = NULL;
    // A valid private scalar lies between 1 and the group order minus 1, so zero is out of range.
    v[4] = kav_status_name(kav_pkey_import(KAV_ALG_P256, 1, kZero, 32, &tmp));
    kav_pkey_free(tmp);
    tmp = NULL;

    v[5] = kav_status_name(kav_pkey_sign_hash(A, KAV_ALG_ECDSA, sha256, kDigestE, 32, S, 132, &s));
    v[6] = kav_status_name(kav_pkey_verify_hash(V, KAV_ALG_ECDSA, sha256, kDigestE, 32, S, s));
    v[7] = kav_status_name(
        kav_pkey_verify_hash(V, KAV_ALG_ECDSA, sha256, kDigestE, 32, S, s > 0 ? s - 1 : 0));
    size_t ignored = 0;
    // This case and the next two pair a key with an algorithm of another kind: ECDSA on X25519,
    // then RSA-PSS and RSA-OAEP on P-256.
    v[8] = kav_status_name(
        kav_pkey_sign_hash(X, KAV_ALG_ECDSA, sha256, kDigestE, 32, S, 132, &ignored));
    v[9] = kav_status_name(
        kav_pkey_sign_hash(A, KAV_ALG_RSA_PSS, sha256, kDigestE, 32, S, 132, &ignored));
    v[10] = kav_status_name(
        kav_pkey_encrypt(A, KAV_ALG_RSA_OAEP, sha256, kDigestE, 32, O, sizeof O, &o));

    v[11] = kav_status_name(kav_pkey_agree(A, B, K1, sizeof K1, &k1));
    st = kav_pkey_agree(B, A, K2, sizeof K2, &k2);
    // Both sides must derive the same 32 bytes. This comparison has to precede the next agreement,
    // which reuses K1 and k1.
    v[12] = tf(st == KAV_OK && k1 == 32 && k2 == 32 && memcmp(K1, K2, 32) == 0);
    v[13] = kav_status_name(kav_pkey_agree(A, C, K1, sizeof K1, &k1));

    /* The all-zero X25519 point: refused at import, or else its agreement must fail and wipe. */
    if (kav_pkey_import(KAV_ALG_X25519, 0, kZero, 32, &Y) != KAV_OK) {
        // Any refusal at import is reported under this one name, whatever status it returned. No
        // agreement ran, so there is no output to inspect.
        v[14] = "KAV_ERR_INVALID_ARGUMENT";
        v[15] = "TRUE";
    } else {
        // The fill makes untouched output visible. X25519 with this point yields zeros by itself,
        // so v[15] has to be read together with the status in v[14].
        memset(K1, 0xA5, sizeof K1);
        v[14] = kav_status_name(kav_pkey_agree(X, Y, K1, sizeof K1, &k1));
        v[15] = tf(test_all_zero(K1, sizeof K1));
    }

    // Both writes ask for a traditional encoding of a key that is not RSA, first the public V and
    // then X.
    v[16] = kav_status_name(kav_pkey_write(V, KAV_PKEY_FORMAT_TRADITIONAL_DER, 0, O, sizeof O, &o));
    v[17] = kav_status_name(kav_pkey_write(X, KAV_PKEY_FORMAT_TRADITIONAL_PEM, 0, O, sizeof O, &o));

    kav_pkey_free(A);
    kav_pkey_free(B);
    kav_pkey_free(V);
    kav_pkey_free(C);
    kav_pkey_free(X);
    kav_pkey_free(Y);
    // K1 and K2 held shared secrets, and O was the target of a key write.
    kav_secure_zero(K1, sizeof K1);
    kav_secure_zero(K2, sizeof K2);
    kav_secure_zero(O, sizeof O);
    return test_named_strings(kEcCases, v, 18);
}

/* The output buffer of kavelin_test_residue: static so that no block of the heap the watch
 * searches holds the written key; wiped after every use. */
#define RESIDUE_OUT 8192
static uint8_t residue_out[RESIDUE_OUT];

// Parses the key once outside the watch, then arms the watch with needle, runs a single parse or
// write, and disarms it to get the hit count. The result lists that count and the written bytes.
SEXP kavelin_test_residue(SEXP key, SEXP private_key, SEXP op, SEXP needle)
{
    static const char *const names[] = {"hits", "output"};
    test_arg_raw(key, "key");
    test_arg_raw(needle, "needle");
    int priv = Rf_asLogical(private_key);
    if (priv == NA_LOGICAL) Rf_error("kavelin: private_key must be TRUE or FALSE");
    if (TYPEOF(op) != STRSXP || XLENGTH(op) != 1) Rf_error("kavelin: op must be a single string");
    const char *o = CHAR(STRING_ELT(op, 0));
    int parse = strcmp(o, "parse") == 0;
    if (!parse && strncmp(o, "write", 5) != 0)
        Rf_error("kavelin: op must be write1 to write4 or parse");

    // The list is allocated before K exists, so an allocation error here cannot leak a key.
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
    kavelin_set_names(res, names, 2);

    kav_pkey *K = NULL;
    kav_status st = kav_pkey_parse(RAW(key), (size_t)XLENGTH(key), priv, &K);
    if (st != KAV_OK) {
        // The wipe comes first because test_fail does not return.
        kav_secure_zero(residue_out, sizeof residue_out);
        test_fail(st, "residue");
    }
    size_t len = 0;
    kav_int_residue_arm(RAW(needle), (size_t)XLENGTH(needle));
    if (parse) {
        kav_pkey *again = NULL;
        st = kav_pkey_parse(RAW(key), (size_t)XLENGTH(key), priv, &again);
        // Freed while the watch is still armed, so the watched stretch covers the whole life of
        // the second key.
        kav_pkey_free(again);
    } else {
        /* "write1" to "write4"; any other character gives a format the writer refuses, and
         * "write" alone gives 0 - '0'. */
        uint32_t format = (uint32_t)((unsigned char)o[5] - '0');
        // For example, "write3" gives format 3, while "write" alone wraps round to 4294967248.
        st = kav_pkey_write(K, format, 0, residue_out, sizeof residue_out, &len);
    }
    // Disarming precedes the status check, so a failed operation cannot leave the watch armed when
    // the error is raised.
    int hits = kav_int_residue_disarm();
    kav_pkey_free(K);
    if (st != KAV_OK) {
        kav_secure_zero(residue_out, sizeof residue_out);
        test_fail(st, "residue");
    }
    // Keeps the copy within the static buffer. After a parse len is still 0, so the output is
    // empty.
    if (len > sizeof residue_out) len = sizeof residue_out;
    SET_VECTOR_ELT(res, 1, kavelin_wiped_copy(residue_out, sizeof residue_out, len, 0));
    SET_VECTOR_ELT(res, 0, Rf_ScalarInteger(hits));
    UNPROTECT(1);
    return res;
}
