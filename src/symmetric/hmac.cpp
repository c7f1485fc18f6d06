// HMAC over the four digests: a one-shot function and an incremental context over the backend's
// PSA MAC operations on a volatile key that lives exactly as long as the context.
#include <string.h>

#include "../core/scope.h"
#include "kav.h"
#include "kav_int.h"

// The context record. The caller's key bytes are never kept here, only the backend's key
// identifier.
struct kav_hmac {
    kav_alg alg;
    uint32_t mac_alg;
    psa_key_id_t key;
    psa_mac_operation_t op;
    int active; // 1 while op is set up and accepts update and finish
    int generation;
};

namespace
{

const uint8_t empty_input[1] = {0};

// PSA_ALG_HMAC of the backend hash.
uint32_t hmac_alg_of(uint32_t psa_hash)
{
    return 0x03800000u | (psa_hash & 0xffu);
}

psa_status_t setup(kav_hmac *ctx)
{
    memset(&ctx->op, 0, sizeof ctx->op);
    return psa_mac_sign_setup(&ctx->op, ctx->key, ctx->mac_alg);
}

// Aborts the operation and marks the context spent; the key stays for a later reset. The
// backend leaves the operation set up when it fails to allocate a copy of an update's input,
// so the abort is always made here.
void spend(kav_hmac *ctx)
{
    psa_mac_abort(&ctx->op);
    ctx->active = 0;
}

} // namespace

extern "C" kav_status kav_int_hmac_import(kav_alg alg, const uint8_t *key, size_t key_len,
                                          uint32_t mac_alg, uint32_t *key_id)
{
    // Callers have checked these already; the guard keeps the exported function from handing
    // the backend a null buffer.
    if (key_id == nullptr || (key == nullptr && key_len != 0)) return KAV_ERR_INVALID_ARGUMENT;
    uint32_t psa_hash = kav_int_psa_hash(alg);
    size_t block = PSA_HASH_BLOCK_LENGTH(psa_hash);
    // Wiped on every exit, whether or not a long key was hashed into it.
    kav::SecretBuf<64> digest;
    if (key_len > block || (block == 0 && key_len != 0)) {
        size_t n = 0;
        psa_status_t ps = psa_hash_compute(psa_hash, key, key_len, digest.data, digest.size, &n);
        if (ps != PSA_SUCCESS) return kav_int_from_psa(ps);
        key = digest.data;
        key_len = n;
    }
    kav::KeyAttributes attr;
    psa_set_key_type(attr.get(), PSA_KEY_TYPE_HMAC);
    psa_set_key_usage_flags(attr.get(), PSA_KEY_USAGE_SIGN_MESSAGE);
    psa_set_key_algorithm(attr.get(), mac_alg);
    // The backend refuses key material of length 0; HMAC pads the key with zero bytes to the
    // block length anyway, so one zero byte is the same key.
    static const uint8_t zero_key[1] = {0};
    if (key_len == 0) {
        key = zero_key;
        key_len = 1;
    }
    psa_key_id_t id = PSA_KEY_ID_NULL;
    psa_status_t ps = psa_import_key(attr.get(), key, key_len, &id);
    if (ps == PSA_SUCCESS) *key_id = id;
    return kav_int_from_psa(ps);
}

extern "C" kav_status kav_hmac_compute(kav_alg alg, const uint8_t *key, size_t key_len,
                                       const uint8_t *data, size_t data_len, uint8_t *out,
                                       size_t out_size, size_t *out_len)
{
    kav_status st = kav_int_digest_args(alg, data, data_len, out, out_size, out_len);
    if (st != KAV_OK) return st;
    if (key == nullptr && key_len != 0) return KAV_ERR_INVALID_ARGUMENT;
    *out_len = 0;
    uint32_t mac_alg = hmac_alg_of(kav_int_psa_hash(alg));
    kav::VolatileKey k;
    st = kav_int_hmac_import(alg, key, key_len, mac_alg, &k.id);
    if (st != KAV_OK) return st;
    if (data_len == 0) data = empty_input;
    // The backend reports the full capacity as the length of a failed MAC; a local length keeps
    // the caller's at 0 unless the tag was written.
    size_t n = 0;
    psa_status_t ps = psa_mac_compute(k.id, mac_alg, data, data_len, out, out_size, &n);
    if (ps == PSA_SUCCESS) *out_len = n;
    return kav_int_from_psa(ps);
}

extern "C" kav_status kav_hmac_new(kav_alg alg, const uint8_t *key, size_t key_len,
                                   kav_hmac **out_ctx)
{
    if (out_ctx == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    *out_ctx = nullptr;
    if (!kav_int_ready()) return KAV_ERR_NOT_READY;
    if (key == nullptr && key_len != 0) return KAV_ERR_INVALID_ARGUMENT;
    if (!kav_int_digest_available(alg)) return KAV_ERR_UNSUPPORTED;

    auto *ctx = static_cast<kav_hmac *>(kav_int_handle_new(sizeof(kav_hmac)));
    if (ctx == nullptr) return KAV_ERR_MEMORY;
    // Declared before the key, so on a failure the key is destroyed first, then the record.
    auto release = kav::on_exit([ctx] { kav_int_handle_free(ctx, sizeof(kav_hmac)); });
    ctx->alg = alg;
    ctx->mac_alg = hmac_alg_of(kav_int_psa_hash(alg));
    memset(&ctx->op, 0, sizeof ctx->op);
    ctx->generation = kav_int_generation();

    kav::VolatileKey k;
    kav_status st = kav_int_hmac_import(alg, key, key_len, ctx->mac_alg, &k.id);
    if (st != KAV_OK) return st;
    ctx->key = k.id;
    // The setup status passes kav_int_step: a counted allocation point of its own, besides any
    // allocation the backend makes through the hooks.
    psa_status_t ps = kav_int_step(setup(ctx));
    if (ps != PSA_SUCCESS) {
        psa_mac_abort(&ctx->op);
        return kav_int_from_psa(ps);
    }
    ctx->active = 1;
    k.release();
    release.dismiss();
    *out_ctx = ctx;
    return KAV_OK;
}

extern "C" kav_status kav_hmac_update(kav_hmac *ctx, const uint8_t *data, size_t data_len)
{
    if (ctx == nullptr || (data == nullptr && data_len != 0)) return KAV_ERR_INVALID_ARGUMENT;
    if (!kav_int_current(ctx->generation)) return KAV_ERR_NOT_READY;
    if (!ctx->active) return KAV_ERR_INVALID_ARGUMENT;
    if (data_len == 0) return KAV_OK;
    psa_status_t ps = psa_mac_update(&ctx->op, data, data_len);
    if (ps != PSA_SUCCESS) spend(ctx);
    return kav_int_from_psa(ps);
}

extern "C" kav_status kav_hmac_finish(kav_hmac *ctx, uint8_t *out, size_t out_size, size_t *out_len)
{
    if (out == nullptr || out_len == nullptr || ctx == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    if (!kav_int_current(ctx->generation)) return KAV_ERR_NOT_READY;
    if (!ctx->active) return KAV_ERR_INVALID_ARGUMENT;
    // Checked here: the backend would abort the operation on a short buffer, and a short buffer
    // must leave the context able to finish.
    if (out_size < kav_alg_size(ctx->alg)) return KAV_ERR_BAD_LENGTH;
    *out_len = 0;
    size_t n = 0;
    psa_status_t ps = psa_mac_sign_finish(&ctx->op, out, out_size, &n);
    spend(ctx);
    if (ps == PSA_SUCCESS) *out_len = n;
    return kav_int_from_psa(ps);
}

extern "C" kav_status kav_hmac_reset(kav_hmac *ctx)
{
    if (ctx == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    if (!kav_int_current(ctx->generation)) return KAV_ERR_NOT_READY;
    if (ctx->active) spend(ctx);
    psa_status_t ps = setup(ctx);
    if (ps != PSA_SUCCESS) {
        psa_mac_abort(&ctx->op);
        return kav_int_from_psa(ps);
    }
    ctx->active = 1;
    return KAV_OK;
}

extern "C" void kav_hmac_free(kav_hmac *ctx)
{
    if (ctx == nullptr) return;
    psa_mac_abort(&ctx->op);
    // After a restart the backend hands out key identifiers afresh: a stale context's
    // identifier may now name another context's key, so it is left alone.
    if (kav_int_current(ctx->generation)) psa_destroy_key(ctx->key);
    kav_int_handle_free(ctx, sizeof(kav_hmac));
}
