/*
 * consumer.c - another package's compiled code using kavelin through its C function table.
 *
 * What a package that uses kavelin from C needs to know:
 *  - DESCRIPTION: `LinkingTo: kavelin` puts kavelin's include directory on the compiler's path
 *    (`#include <kav.h>`); nothing is linked against kavelin's shared object. NAMESPACE:
 *    `import(kavelin)` (or importFrom) so kavelin is loaded, and its table registered, before
 *    this package's R_init_* runs.
 *  - Call the kav_* functions only through the table. kav.h also declares them, but R loads
 *    kavelin's shared object privately, so a direct call would be an unresolved symbol.
 *  - Ask for the version you were compiled against, KAV_ABI_VERSION. Any other version gives
 *    NULL; check that struct_size is at least sizeof(kav_api) before using a slot.
 *  - Every operation returns a status; nothing is thrown. Turn statuses into R errors yourself,
 *    and do it only after every handle made in the call has been freed (Rf_error does not return).
 *  - Key handles (kav_pkey) are yours to free with pkey_free.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define R_NO_REMAP
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include <kav.h>

/* Looked up once at load. kavelin is imported, so it cannot be unloaded while this package is
 * loaded, and its table never changes: keeping the pointer is safe. */
static kavelin_get_api_fn get_api = NULL;
static const kav_api *api = NULL;

static void fail(const char *what, kav_status st)
{
    Rf_error("kavelinconsumer: %s failed: %s (status %d)", what, api->status_string(st), (int)st);
}

/* The bytes of a raw vector; NULL for an empty one (the C API reads NULL with length 0 as an
 * empty buffer). */
static const uint8_t *raw_arg(SEXP x, const char *name, size_t *len)
{
    if (TYPEOF(x) != RAWSXP) Rf_error("kavelinconsumer: '%s' must be a raw vector", name);
    *len = (size_t)XLENGTH(x);
    return *len != 0 ? RAW(x) : NULL;
}

static uint8_t *raw_out(SEXP x)
{
    return XLENGTH(x) != 0 ? RAW(x) : NULL;
}

static SEXP named_list(int n, const char **names, SEXP *values)
{
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; i++) {
        SET_VECTOR_ELT(out, i, values[i]);
        SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
    }
    Rf_setAttrib(out, R_NamesSymbol, nm);
    UNPROTECT(2);
    return out;
}

/* list(abi_version, struct_size) as the table reports them, the same two values as this package
 * was compiled with (header_*), refused: TRUE for each of the versions 0, 2 and -1 that gives
 * NULL, and same_table: whether a second request returns the same table. */
SEXP consumer_api_check(void)
{
    static const int wrong[3] = {0, 2, -1};
    SEXP refused = PROTECT(Rf_allocVector(LGLSXP, 3));
    SEXP refused_names = PROTECT(Rf_allocVector(STRSXP, 3));
    for (int i = 0; i < 3; i++) {
        LOGICAL(refused)[i] = get_api(wrong[i]) == NULL;
        char label[8];
        snprintf(label, sizeof label, "%d", wrong[i]);
        SET_STRING_ELT(refused_names, i, Rf_mkChar(label));
    }
    Rf_setAttrib(refused, R_NamesSymbol, refused_names);

    const char *names[] = {"abi_version",        "struct_size", "header_abi_version",
                           "header_struct_size", "refused",     "same_table"};
    SEXP values[6];
    values[0] = PROTECT(Rf_ScalarInteger((int)api->abi_version));
    values[1] = PROTECT(Rf_ScalarInteger((int)api->struct_size));
    values[2] = PROTECT(Rf_ScalarInteger((int)KAV_ABI_VERSION));
    values[3] = PROTECT(Rf_ScalarInteger((int)sizeof(kav_api)));
    values[4] = refused;
    values[5] = PROTECT(Rf_ScalarLogical(get_api(KAV_ABI_VERSION) == api));
    SEXP out = named_list(6, names, values);
    UNPROTECT(7);
    return out;
}

SEXP consumer_sha256(SEXP x)
{
    size_t len;
    const uint8_t *data = raw_arg(x, "x", &len);
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, 32));
    size_t out_len = 0;
    kav_status st = api->hash_compute(KAV_ALG_SHA256, data, len, RAW(out), 32, &out_len);
    if (st != KAV_OK) fail("hash_compute", st);
    UNPROTECT(1);
    return out;
}

SEXP consumer_hmac_sha256(SEXP key, SEXP x)
{
    size_t key_len, len;
    const uint8_t *k = raw_arg(key, "key", &key_len);
    const uint8_t *data = raw_arg(x, "x", &len);
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, 32));
    size_t out_len = 0;
    kav_status st = api->hmac_compute(KAV_ALG_SHA256, k, key_len, data, len, RAW(out), 32, &out_len);
    if (st != KAV_OK) fail("hmac_compute", st);
    UNPROTECT(1);
    return out;
}

/* Encrypts pt, decrypts the result, and decrypts once more with one tag bit changed:
 * list(ciphertext, tag, decrypted, tampered_status). A refused tag is an ordinary status
 * (KAV_ERR_AUTH), not an error. */
SEXP consumer_gcm(SEXP key, SEXP nonce, SEXP aad, SEXP pt)
{
    size_t key_len, nonce_len, aad_len, len;
    const uint8_t *k = raw_arg(key, "key", &key_len);
    const uint8_t *n = raw_arg(nonce, "nonce", &nonce_len);
    const uint8_t *a = raw_arg(aad, "aad", &aad_len);
    const uint8_t *in = raw_arg(pt, "pt", &len);

    SEXP ct = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)len));
    SEXP tag = PROTECT(Rf_allocVector(RAWSXP, 16));
    SEXP dec = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)len));
    kav_status st = api->aead_encrypt(KAV_ALG_AES_GCM, k, key_len, n, nonce_len, a, aad_len, in,
                                      len, raw_out(ct), RAW(tag), 16);
    if (st != KAV_OK) fail("aead_encrypt", st);
    st = api->aead_decrypt(KAV_ALG_AES_GCM, k, key_len, n, nonce_len, a, aad_len, raw_out(ct),
                           len, RAW(tag), 16, raw_out(dec));
    if (st != KAV_OK) fail("aead_decrypt", st);

    uint8_t bad_tag[16];
    memcpy(bad_tag, RAW(tag), 16);
    bad_tag[15] ^= 0x01;
    SEXP scratch = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)len));
    kav_status tampered = api->aead_decrypt(KAV_ALG_AES_GCM, k, key_len, n, nonce_len, a, aad_len,
                                            raw_out(ct), len, bad_tag, 16, raw_out(scratch));

    const char *names[] = {"ciphertext", "tag", "decrypted", "tampered_status"};
    SEXP values[4] = {ct, tag, dec, PROTECT(Rf_ScalarInteger((int)tampered))};
    SEXP out = named_list(4, names, values);
    UNPROTECT(5);
    return out;
}

/* Generates a P-256 key, signs digest (a SHA-256 digest) with ECDSA and verifies the signature,
 * then verifies it against digest with its first bit changed:
 * list(signature, public_key (the uncompressed point), status, changed_status). */
SEXP consumer_p256_sign_verify(SEXP digest)
{
    size_t len;
    const uint8_t *hash = raw_arg(digest, "digest", &len);
    /* Every R allocation that can fail comes before the key exists, so no R error can leave the
     * key unfreed. */
    SEXP changed = PROTECT(Rf_duplicate(digest));
    if (len != 0) RAW(changed)[0] ^= 0x80;
    SEXP sig = PROTECT(Rf_allocVector(RAWSXP, 64)); /* r then s, 32 bytes each */
    SEXP pub = PROTECT(Rf_allocVector(RAWSXP, 65)); /* 0x04, x, y */

    kav_pkey *key = NULL;
    size_t sig_len = 0, pub_len = 0;
    int verified = NA_INTEGER, changed_verified = NA_INTEGER;
    const char *step = "pkey_generate";
    kav_status st = api->pkey_generate(KAV_ALG_P256, 256, &key);
    if (st == KAV_OK) {
        step = "pkey_sign_hash";
        st = api->pkey_sign_hash(key, KAV_ALG_ECDSA, KAV_ALG_SHA256, hash, len, RAW(sig), 64,
                                 &sig_len);
    }
    if (st == KAV_OK) {
        step = "pkey_export";
        st = api->pkey_export(key, 1, RAW(pub), 65, &pub_len);
    }
    if (st == KAV_OK) {
        verified =
            api->pkey_verify_hash(key, KAV_ALG_ECDSA, KAV_ALG_SHA256, hash, len, RAW(sig), sig_len);
        changed_verified = api->pkey_verify_hash(key, KAV_ALG_ECDSA, KAV_ALG_SHA256,
                                                 raw_out(changed), len, RAW(sig), sig_len);
    }
    api->pkey_free(key); /* wipes and releases the key; NULL (a failed generate) is ignored */
    if (st != KAV_OK) fail(step, st);
    if (sig_len != 64 || pub_len != 65) Rf_error("kavelinconsumer: unexpected P-256 sizes");

    const char *names[] = {"signature", "public_key", "status", "changed_status"};
    SEXP values[4] = {sig, pub, PROTECT(Rf_ScalarInteger(verified)),
                      PROTECT(Rf_ScalarInteger(changed_verified))};
    SEXP out = named_list(4, names, values);
    UNPROTECT(5);
    return out;
}

SEXP consumer_status_string(SEXP code)
{
    return Rf_mkString(api->status_string(Rf_asInteger(code)));
}

static const R_CallMethodDef call_methods[] = {
    {"consumer_api_check", (DL_FUNC)&consumer_api_check, 0},
    {"consumer_sha256", (DL_FUNC)&consumer_sha256, 1},
    {"consumer_hmac_sha256", (DL_FUNC)&consumer_hmac_sha256, 2},
    {"consumer_gcm", (DL_FUNC)&consumer_gcm, 4},
    {"consumer_p256_sign_verify", (DL_FUNC)&consumer_p256_sign_verify, 1},
    {"consumer_status_string", (DL_FUNC)&consumer_status_string, 1},
    {NULL, NULL, 0},
};

void R_init_kavelinconsumer(DllInfo *dll)
{
    /* The table first: when it is missing or of another version the load fails with nothing
     * registered. R_GetCCallable itself raises an R error when kavelin provides no such entry. */
    kavelin_get_api_fn get = (kavelin_get_api_fn)R_GetCCallable("kavelin", "kavelin_get_api");
    const kav_api *table = get(KAV_ABI_VERSION);
    if (table == NULL)
        Rf_error("kavelinconsumer: the installed kavelin does not offer ABI version %u; "
                 "reinstall kavelinconsumer against it",
                 (unsigned)KAV_ABI_VERSION);
    if (table->abi_version != KAV_ABI_VERSION || table->struct_size < sizeof(kav_api))
        Rf_error("kavelinconsumer: kavelin's table is version %u of %u bytes, expected "
                 "version %u of at least %u bytes",
                 (unsigned)table->abi_version, (unsigned)table->struct_size,
                 (unsigned)KAV_ABI_VERSION, (unsigned)sizeof(kav_api));
    get_api = get;
    api = table;

    R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, TRUE);
}
