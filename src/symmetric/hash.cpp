// Message digests: a one-shot function and an incremental context over the backend's PSA hash
// operations, with kavelin's check order, readiness and generation rules on top. Besides the four
// digests of the registry they take MD5, for comparing with published checksums.
#include <string.h>

#include "../core/scope.h"
#include "kav.h"
#include "kav_int.h"

// The context record. Opaque to callers; allocated and wiped by the counted handle allocator.
struct kav_hash {
    kav_alg alg;
    uint32_t psa_alg;
    psa_hash_operation_t op;
    int active; // 1 while op is set up and accepts update and finish
    int generation;
};

namespace
{

// The backend refuses null input pointers even for zero lengths; an empty message is passed
// as this instead.
const uint8_t empty_input[1] = {0};

// Zeroes the operation object (its documented initial value) and sets it up again.
psa_status_t setup(kav_hash *ctx)
{
    memset(&ctx->op, 0, sizeof ctx->op);
    return psa_hash_setup(&ctx->op, ctx->psa_alg);
}

// Aborts the backend operation and marks the context spent. The backend aborts on most of its
// own failures, but not when it could not allocate the copy of a finish output buffer, so the
// abort is always made here.
void spend(kav_hash *ctx)
{
    psa_hash_abort(&ctx->op);
    ctx->active = 0;
}

// The checks of the one-shot functions in their order. The digest functions also take MD5
// (legacy), HMAC does not.
kav_status oneshot_args(kav_alg alg, bool legacy, const uint8_t *data, size_t data_len,
                        uint8_t *out, size_t out_size, size_t *out_len)
{
    if (!kav_int_ready()) return KAV_ERR_NOT_READY;
    if (out == nullptr || out_len == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    if (data == nullptr && data_len != 0) return KAV_ERR_INVALID_ARGUMENT;
    if (legacy ? kav_int_hash_psa(alg) == 0 : !kav_int_digest_available(alg))
        return KAV_ERR_UNSUPPORTED;
    if (out_size < kav_int_hash_size(alg)) return KAV_ERR_BAD_LENGTH;
    return KAV_OK;
}

} // namespace

extern "C" kav_status kav_int_digest_args(kav_alg alg, const uint8_t *data, size_t data_len,
                                          uint8_t *out, size_t out_size, size_t *out_len)
{
    return oneshot_args(alg, false, data, data_len, out, out_size, out_len);
}

extern "C" kav_status kav_hash_compute(kav_alg alg, const uint8_t *data, size_t data_len,
                                       uint8_t *out, size_t out_size, size_t *out_len)
{
    kav_status st = oneshot_args(alg, true, data, data_len, out, out_size, out_len);
    if (st != KAV_OK) return st;
    *out_len = 0;
    if (data_len == 0) data = empty_input;
    return kav_int_from_psa(
        psa_hash_compute(kav_int_hash_psa(alg), data, data_len, out, out_size, out_len));
}

extern "C" kav_status kav_hash_new(kav_alg alg, kav_hash **out_ctx)
{
    // The output pointer is checked before readiness so that a caller always gets a cleared
    // handle back once it passed somewhere to put it.
    if (out_ctx == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    *out_ctx = nullptr;
    if (!kav_int_ready()) return KAV_ERR_NOT_READY;
    if (kav_int_hash_psa(alg) == 0) return KAV_ERR_UNSUPPORTED;

    auto *ctx = static_cast<kav_hash *>(kav_int_handle_new(sizeof(kav_hash)));
    if (ctx == nullptr) return KAV_ERR_MEMORY;
    auto release = kav::on_exit([ctx] { kav_int_handle_free(ctx, sizeof(kav_hash)); });
    ctx->alg = alg;
    ctx->psa_alg = kav_int_hash_psa(alg);
    ctx->generation = kav_int_generation();

    // The setup allocates nothing through the hooks; kav_int_step makes it an allocation point
    // of its own so that fault injection reaches this failure path too.
    psa_status_t ps = kav_int_step(setup(ctx));
    if (ps != PSA_SUCCESS) {
        psa_hash_abort(&ctx->op);
        return kav_int_from_psa(ps);
    }
    ctx->active = 1;
    release.dismiss();
    *out_ctx = ctx;
    return KAV_OK;
}

extern "C" kav_status kav_hash_update(kav_hash *ctx, const uint8_t *data, size_t data_len)
{
    if (ctx == nullptr || (data == nullptr && data_len != 0)) return KAV_ERR_INVALID_ARGUMENT;
    if (!kav_int_current(ctx->generation)) return KAV_ERR_NOT_READY;
    if (!ctx->active) return KAV_ERR_INVALID_ARGUMENT;
    if (data_len == 0) return KAV_OK;
    psa_status_t ps = psa_hash_update(&ctx->op, data, data_len);
    if (ps != PSA_SUCCESS) spend(ctx);
    return kav_int_from_psa(ps);
}

extern "C" kav_status kav_hash_finish(kav_hash *ctx, uint8_t *out, size_t out_size, size_t *out_len)
{
    if (out == nullptr || out_len == nullptr || ctx == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    if (!kav_int_current(ctx->generation)) return KAV_ERR_NOT_READY;
    if (!ctx->active) return KAV_ERR_INVALID_ARGUMENT;
    // Checked here rather than left to the backend, which would abort the operation: a short
    // buffer must leave the context able to finish.
    if (out_size < kav_int_hash_size(ctx->alg)) return KAV_ERR_BAD_LENGTH;
    *out_len = 0;
    psa_status_t ps = psa_hash_finish(&ctx->op, out, out_size, out_len);
    spend(ctx);
    return kav_int_from_psa(ps);
}

extern "C" kav_status kav_hash_reset(kav_hash *ctx)
{
    if (ctx == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    if (!kav_int_current(ctx->generation)) return KAV_ERR_NOT_READY;
    if (ctx->active) spend(ctx);
    psa_status_t ps = setup(ctx);
    if (ps != PSA_SUCCESS) {
        psa_hash_abort(&ctx->op);
        return kav_int_from_psa(ps);
    }
    ctx->active = 1;
    return KAV_OK;
}

extern "C" void kav_hash_free(kav_hash *ctx)
{
    if (ctx == nullptr) return;
    // Aborting is safe in every state, also on an operation of a backend that has since been
    // shut down; it releases whatever the operation still holds.
    psa_hash_abort(&ctx->op);
    kav_int_handle_free(ctx, sizeof(kav_hash));
}
