/*
 * runtime_checks.cpp - self-checks of the core runtime seen from R: the algorithm registry, the
 * status texts, the size-versioned information record, readiness after a shutdown, many live
 * handles at once, null buffers with zero lengths, stale handles after a restart and the
 * equal-length rule of kav_equal. Arguments go through R's lenient coercions.
 *
 * The two routines that stop and restart the backend first demand that no handle is alive: a
 * restart makes every existing digest, HMAC and AES handle stale, including those R objects
 * hold. They make no call into R between the shutdown and the restart.
 */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "checks.h"

/* Fixed inputs. Their values do not change any answer; they only have to stay the same. */
static const uint8_t kShortKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                      0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
static const uint8_t kLongKey[32] = {
    0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
    0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
/* A second 16-byte key, different from the short key, for the handles made after a restart. */
static const uint8_t kOtherKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                      0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
static const uint8_t kChainState[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                        0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
static const uint8_t kNonce[12] = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce,
                                   0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};
static const uint8_t kAbc[3] = {'a', 'b', 'c'};

static const char *const kDigestNames[] = {"sha1", "sha256", "sha384", "sha512"};

SEXP kavelin_test_live_contexts(void)
{
    return Rf_ScalarReal((double)kav_int_live_contexts());
}

SEXP kavelin_test_algs(void)
{
    static const char *const names[] = {"name", "size", "available"};
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP name = PROTECT(Rf_allocVector(STRSXP, 4));
    SEXP size = PROTECT(Rf_allocVector(INTSXP, 4));
    SEXP avail = PROTECT(Rf_allocVector(LGLSXP, 4));
    for (int i = 0; i < 4; i++) {
        kav_alg alg = kav_alg_by_name(kDigestNames[i]);
        /* The name the registry gives back for the identifier: a lookup that does not round
         * trip shows as a different name (NA when there is none). */
        const char *back = kav_alg_name(alg);
        SET_STRING_ELT(name, i, back != NULL ? Rf_mkChar(back) : NA_STRING);
        INTEGER(size)[i] = (int)kav_alg_size(alg);
        LOGICAL(avail)[i] = kav_alg_available(alg) != 0 ? TRUE : FALSE;
    }
    SET_VECTOR_ELT(out, 0, name);
    SET_VECTOR_ELT(out, 1, size);
    SET_VECTOR_ELT(out, 2, avail);
    kavelin_set_names(out, names, 3);
    UNPROTECT(4);
    return out;
}

SEXP kavelin_test_status(SEXP code)
{
    static const char *const names[] = {"name", "message"};
    /* NA becomes INT_MIN, an unknown status like any other. */
    int c = Rf_asInteger(code);
    const char *values[2] = {kav_status_name(c), kav_status_string(c)};
    return test_named_strings(names, values, 2);
}

SEXP kavelin_test_required_sizes(void)
{
    static const char *const names[] = {"required", "current"};
    SEXP out = PROTECT(Rf_allocVector(INTSXP, 2));
    /* The smallest record kav_get_info accepts ends before the hardware flag. */
    INTEGER(out)[0] = (int)offsetof(kav_info, hardware_acceleration);
    INTEGER(out)[1] = (int)sizeof(kav_info);
    kavelin_set_names(out, names, 2);
    UNPROTECT(1);
    return out;
}

SEXP kavelin_test_info_size(SEXP size)
{
    kav_info info;
    memset(&info, 0, sizeof info);
    /* Stored unsigned: negative sizes and NA read as sizes far above the record, which
     * kav_get_info must answer without writing beyond its own fields. */
    info.struct_size = (uint32_t)Rf_asInteger(size);
    kav_status st = kav_get_info(&info);
    return Rf_mkString(kav_status_name(st));
}

/* The R error of a restarting routine called while handles are alive. */
static void require_no_live_handle(const char *routine)
{
    int live = kav_int_live_contexts();
    if (live != 0)
        Rf_error("kavelin: %s() needs no live handle, and %ld are live", routine, (long)live);
}

SEXP kavelin_test_not_ready(void)
{
    static const char *const names[] = {
        "hash_compute",    "hash_new",      "hmac_compute", "hmac_new",     "aes_new",
        "aes_cbc_encrypt", "random_bytes",  "aead_encrypt", "aead_decrypt", "pbkdf2_hmac",
        "pkey_parse",      "pkey_generate", "pkey_import",  "pkey_export",  "pkey_agree",
        "shutdown",        "init"};
    kav_status st[17];
    uint8_t data[16], out[64], block[16], ct[16], tag[16];
    size_t len = 0;
    kav_aes *aes = NULL, *aes2 = NULL;
    kav_hash *hash = NULL;
    kav_hmac *hmac = NULL;
    kav_pkey *key = NULL;

    require_no_live_handle("kavelin_test_not_ready");
    memset(data, 0, sizeof data);
    memset(block, 0, sizeof block);
    memset(ct, 0, sizeof ct);
    memset(tag, 0, sizeof tag);
    if (kav_aes_new(kShortKey, sizeof kShortKey, &aes) != KAV_OK)
        Rf_error("kavelin: could not create the handle this test needs");

    /* From here to the restart: no call into R. */
    st[15] = kav_shutdown();
    st[0] = kav_hash_compute(KAV_ALG_SHA256, data, sizeof data, out, sizeof out, &len);
    st[1] = kav_hash_new(KAV_ALG_SHA256, &hash);
    st[2] = kav_hmac_compute(KAV_ALG_SHA256, kShortKey, sizeof kShortKey, data, sizeof data, out,
                             sizeof out, &len);
    st[3] = kav_hmac_new(KAV_ALG_SHA256, kShortKey, sizeof kShortKey, &hmac);
    st[4] = kav_aes_new(kShortKey, sizeof kShortKey, &aes2);
    st[5] = kav_aes_cbc_encrypt(aes, block, sizeof block, block);
    st[6] = kav_random_bytes(out, 16);
    st[7] = kav_aead_encrypt(KAV_ALG_AES_GCM, kShortKey, sizeof kShortKey, kNonce, sizeof kNonce,
                             NULL, 0, data, sizeof data, ct, tag, sizeof tag);
    st[8] = kav_aead_decrypt(KAV_ALG_AES_GCM, kShortKey, sizeof kShortKey, kNonce, sizeof kNonce,
                             NULL, 0, ct, sizeof ct, tag, sizeof tag, block);
    st[9] = kav_pbkdf2_hmac(KAV_ALG_SHA256, data, sizeof data, data, sizeof data, 1, out, 32);
    st[10] = kav_pkey_parse(data, sizeof data, 0, &key);
    kav_pkey_free(key); /* null after a refusal; freed in case a broken build made one */
    key = NULL;
    st[11] = kav_pkey_generate(KAV_ALG_RSA, 1024, &key);
    kav_pkey_free(key);
    key = NULL;
    st[12] = kav_pkey_import(KAV_ALG_X25519, 1, data, sizeof data, &key);
    /* Export and agreement see the key the three calls left: null, as they failed. */
    st[13] = kav_pkey_export(key, 0, out, sizeof out, &len);
    st[14] = kav_pkey_agree(key, key, out, sizeof out, &len);
    st[16] = kav_init();

    kav_pkey_free(key);
    kav_aes_free(aes);
    kav_aes_free(aes2);
    kav_hash_free(hash);
    kav_hmac_free(hmac);
    kav_secure_zero(out, sizeof out);
    kav_secure_zero(block, sizeof block);

    const char *values[17];
    for (int i = 0; i < 17; i++)
        values[i] = kav_status_name(st[i]);
    return test_named_strings(names, values, 17);
}

SEXP kavelin_test_live_handles(SEXP n)
{
    static const char *const names[] = {"aes_created", "hmac_created", "aes_new",
                                        "hmac_new",    "hmac_compute", "aes_cbc_encrypt"};
    int count = Rf_asInteger(n);
    if (count == NA_INTEGER || count < 1 || count > 100000)
        Rf_error("kavelin: n must be between 1 and 100000");
    kav_aes **aes = (kav_aes **)calloc((size_t)count, sizeof *aes);
    kav_hmac **hmac = (kav_hmac **)calloc((size_t)count, sizeof *hmac);
    if (aes == NULL || hmac == NULL) {
        free(aes);
        free(hmac);
        Rf_error("kavelin: out of memory");
    }

    int aes_made = 0, hmac_made = 0;
    kav_status aes_st = KAV_OK, hmac_st = KAV_OK;
    while (aes_made < count) {
        aes_st = kav_aes_new(kLongKey, sizeof kLongKey, &aes[aes_made]);
        if (aes_st != KAV_OK) break;
        aes_made++;
    }
    while (hmac_made < count) {
        hmac_st = kav_hmac_new(KAV_ALG_SHA256, kLongKey, sizeof kLongKey, &hmac[hmac_made]);
        if (hmac_st != KAV_OK) break;
        hmac_made++;
    }
    uint8_t zeros[16], out[64];
    size_t len = 0;
    memset(zeros, 0, sizeof zeros);
    kav_status mac_st = kav_hmac_compute(KAV_ALG_SHA256, kLongKey, sizeof kLongKey, zeros,
                                         sizeof zeros, out, sizeof out, &len);
    /* The first handle's state, the last handle's key: with this many keys alive the backend's
     * key slots must still tell them apart. */
    kav_status cbc_st = KAV_OK;
    if (aes_made > 0) {
        cbc_st = kav_aes_cbc_set_state(aes[0], kChainState);
        if (cbc_st == KAV_OK) cbc_st = kav_aes_cbc_encrypt(aes[aes_made - 1], zeros, 16, zeros);
    }
    for (int i = 0; i < count; i++) {
        kav_aes_free(aes[i]);
        kav_hmac_free(hmac[i]);
    }
    free(aes);
    free(hmac);

    SEXP out_list = PROTECT(Rf_allocVector(VECSXP, 6));
    SET_VECTOR_ELT(out_list, 0, Rf_ScalarInteger(aes_made));
    SET_VECTOR_ELT(out_list, 1, Rf_ScalarInteger(hmac_made));
    SET_VECTOR_ELT(out_list, 2, Rf_mkString(kav_status_name(aes_st)));
    SET_VECTOR_ELT(out_list, 3, Rf_mkString(kav_status_name(hmac_st)));
    SET_VECTOR_ELT(out_list, 4, Rf_mkString(kav_status_name(mac_st)));
    SET_VECTOR_ELT(out_list, 5, Rf_mkString(kav_status_name(cbc_st)));
    kavelin_set_names(out_list, names, 6);
    UNPROTECT(1);
    return out_list;
}

SEXP kavelin_test_null_buffers(void)
{
    static const char *const names[] = {
        "hash_update_null_0", "hash_update_null_1",  "hmac_new_null_key_0",
        "hmac_update_null_0", "hmac_update_null_1",  "aes_encrypt_null_0",
        "aes_decrypt_null_0", "aes_encrypt_null_16", "empty_digest_matches"};
    kav_hash *hash = NULL;
    kav_aes *aes = NULL;
    kav_hmac *hmac = NULL;
    if (kav_hash_new(KAV_ALG_SHA256, &hash) != KAV_OK ||
        kav_aes_new(kShortKey, sizeof kShortKey, &aes) != KAV_OK ||
        kav_aes_cbc_set_state(aes, kChainState) != KAV_OK) {
        kav_hash_free(hash);
        kav_aes_free(aes);
        Rf_error("kavelin: could not create the handles this test needs");
    }
    kav_status st[8];
    st[0] = kav_hash_update(hash, NULL, 0);
    st[1] = kav_hash_update(hash, NULL, 1);
    st[2] = kav_hmac_new(KAV_ALG_SHA256, NULL, 0, &hmac);
    if (hmac != NULL) {
        st[3] = kav_hmac_update(hmac, NULL, 0);
        st[4] = kav_hmac_update(hmac, NULL, 1);
    } else {
        st[3] = st[4] = KAV_ERR_INTERNAL;
    }
    st[5] = kav_aes_cbc_encrypt(aes, NULL, 0, NULL);
    st[6] = kav_aes_cbc_decrypt(aes, NULL, 0, NULL);
    st[7] = kav_aes_cbc_encrypt(aes, NULL, 16, NULL);

    /* A digest fed only empty (and refused) updates is the digest of empty input. */
    uint8_t fed[64], empty[64];
    size_t fed_len = 0, empty_len = 0;
    memset(fed, 0, sizeof fed);
    memset(empty, 0xff, sizeof empty);
    kav_status fin = kav_hash_finish(hash, fed, sizeof fed, &fed_len);
    kav_status one = kav_hash_compute(KAV_ALG_SHA256, NULL, 0, empty, sizeof empty, &empty_len);
    int matches = fin == KAV_OK && one == KAV_OK && fed_len == empty_len && fed_len <= 64 &&
                  memcmp(fed, empty, fed_len) == 0;

    kav_hash_free(hash);
    kav_hmac_free(hmac);
    kav_aes_free(aes);

    const char *values[9];
    for (int i = 0; i < 8; i++)
        values[i] = kav_status_name(st[i]);
    values[8] = matches ? "TRUE" : "FALSE";
    return test_named_strings(names, values, 9);
}

/* One CBC block of zeros from the fixed chaining state, or the status that stopped it. */
static kav_status stale_aes_block(kav_aes *aes, uint8_t out[16])
{
    static const uint8_t zeros[16] = {0};
    kav_status st = kav_aes_cbc_set_state(aes, kChainState);
    if (st != KAV_OK) return st;
    return kav_aes_cbc_encrypt(aes, zeros, 16, out);
}

/* The tag of "abc" on an HMAC context, reset first when asked. */
static kav_status stale_hmac_tag(kav_hmac *hmac, int reset, uint8_t out[32])
{
    size_t len = 0;
    kav_status st = reset ? kav_hmac_reset(hmac) : KAV_OK;
    if (st == KAV_OK) st = kav_hmac_update(hmac, kAbc, sizeof kAbc);
    if (st == KAV_OK) st = kav_hmac_finish(hmac, out, 32, &len);
    return st;
}

SEXP kavelin_test_stale_handles(void)
{
    static const char *const names[] = {
        "shutdown",        "init",           "aes_old_encrypt", "hmac_old_update",
        "hmac_old_finish", "hmac_old_reset", "hash_old_update", "hash_old_finish",
        "hash_old_reset",  "aes_new",        "hmac_new"};
    static const char *const list_names[] = {"status", "aes_before_free", "aes_after_free",
                                             "hmac_before_free", "hmac_after_free"};
    kav_aes *old_aes = NULL, *new_aes = NULL;
    kav_hmac *old_hmac = NULL, *new_hmac = NULL;
    kav_hash *old_hash = NULL;

    require_no_live_handle("kavelin_test_stale_handles");
    if (kav_aes_new(kShortKey, sizeof kShortKey, &old_aes) != KAV_OK ||
        kav_hmac_new(KAV_ALG_SHA256, kShortKey, sizeof kShortKey, &old_hmac) != KAV_OK ||
        kav_hash_new(KAV_ALG_SHA256, &old_hash) != KAV_OK) {
        kav_aes_free(old_aes);
        kav_hmac_free(old_hmac);
        kav_hash_free(old_hash);
        Rf_error("kavelin: could not create the handles this test needs");
    }

    kav_status st[11];
    uint8_t aes_before[16], aes_after[16], hmac_before[32], hmac_after[32];
    uint8_t block[16], tag[32];
    size_t len = 0;
    memset(aes_before, 0, sizeof aes_before);
    memset(aes_after, 0, sizeof aes_after);
    memset(hmac_before, 0, sizeof hmac_before);
    memset(hmac_after, 0, sizeof hmac_after);
    memset(block, 0, sizeof block);

    /* From here to the end of the C work: no call into R. */
    st[0] = kav_shutdown();
    st[1] = kav_init();
    /* After the restart the backend hands out key identifiers afresh, so the new handles get
     * the identifiers the old ones remember. */
    st[9] = kav_aes_new(kOtherKey, sizeof kOtherKey, &new_aes);
    st[10] = kav_hmac_new(KAV_ALG_SHA256, kOtherKey, sizeof kOtherKey, &new_hmac);

    kav_aes_cbc_set_state(old_aes, kChainState); /* its status does not matter */
    st[2] = kav_aes_cbc_encrypt(old_aes, block, sizeof block, block);
    st[3] = kav_hmac_update(old_hmac, kAbc, sizeof kAbc);
    st[4] = kav_hmac_finish(old_hmac, tag, sizeof tag, &len);
    st[5] = kav_hmac_reset(old_hmac);
    st[6] = kav_hash_update(old_hash, kAbc, sizeof kAbc);
    st[7] = kav_hash_finish(old_hash, tag, sizeof tag, &len);
    st[8] = kav_hash_reset(old_hash);

    if (new_aes != NULL) stale_aes_block(new_aes, aes_before);
    if (new_hmac != NULL) stale_hmac_tag(new_hmac, 0, hmac_before);
    /* Freeing a stale handle must leave alone the backend state that now belongs to the new
     * handles. */
    kav_aes_free(old_aes);
    kav_hmac_free(old_hmac);
    kav_hash_free(old_hash);
    if (new_aes != NULL) stale_aes_block(new_aes, aes_after);
    if (new_hmac != NULL) stale_hmac_tag(new_hmac, 1, hmac_after);
    kav_aes_free(new_aes);
    kav_hmac_free(new_hmac);
    kav_secure_zero(tag, sizeof tag);

    SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
    const char *values[11];
    for (int i = 0; i < 11; i++)
        values[i] = kav_status_name(st[i]);
    SET_VECTOR_ELT(out, 0, test_named_strings(names, values, 11));
    const uint8_t *bufs[4] = {aes_before, aes_after, hmac_before, hmac_after};
    const int sizes[4] = {16, 16, 32, 32};
    for (int i = 0; i < 4; i++) {
        SEXP r = Rf_allocVector(RAWSXP, sizes[i]);
        SET_VECTOR_ELT(out, i + 1, r);
        memcpy(RAW(r), bufs[i], (size_t)sizes[i]);
    }
    kavelin_set_names(out, list_names, 5);
    UNPROTECT(1);
    return out;
}

SEXP kavelin_test_equal(SEXP a, SEXP b)
{
    test_arg_raw(a, "a");
    test_arg_raw(b, "b");
    if (XLENGTH(a) != XLENGTH(b))
        Rf_error("kavelin: kav_equal() takes equal-length buffers; length is the caller's "
                 "business");
    return Rf_ScalarLogical(kav_equal(RAW(a), RAW(b), (size_t)XLENGTH(a)) ? TRUE : FALSE);
}
