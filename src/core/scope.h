// Scope guards for cleanup that must happen on every exit path: destroying a temporary backend
// key, resetting an attribute record, aborting an operation, wiping a buffer that held secrets.
// Library code (core, symmetric, pkey) only; the R layer must not keep objects with destructors
// alive across calls into R.
#ifndef KAV_CORE_SCOPE_H
#define KAV_CORE_SCOPE_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "../backend/backend.h"
#include "fault.h"
#include "kav.h"
#include "kav_int.h"

namespace kav
{

// Runs f at scope exit unless dismissed.
template <class F> class Cleanup
{
  public:
    explicit Cleanup(F f) : f_(f) {}
    ~Cleanup()
    {
        if (armed_) f_();
    }
    void dismiss() { armed_ = false; }
    Cleanup(const Cleanup &) = delete;
    Cleanup &operator=(const Cleanup &) = delete;

  private:
    F f_;
    bool armed_ = true;
};

template <class F> Cleanup<F> on_exit(F f)
{
    return Cleanup<F>(f);
}

// A fixed-size stack buffer that is wiped when it goes out of scope: the home of key copies,
// digests of long keys and saved blocks.
template <size_t N> struct SecretBuf {
    uint8_t data[N] = {};
    SecretBuf() = default;
    ~SecretBuf() { kav_secure_zero(data, N); }
    SecretBuf(const SecretBuf &) = delete;
    SecretBuf &operator=(const SecretBuf &) = delete;
    static constexpr size_t size = N;
};

// A PSA key attribute record, reset at scope exit.
struct KeyAttributes {
    psa_key_attributes_t attr = PSA_KEY_ATTRIBUTES_INIT;
    KeyAttributes() = default;
    ~KeyAttributes() { psa_reset_key_attributes(&attr); }
    KeyAttributes(const KeyAttributes &) = delete;
    KeyAttributes &operator=(const KeyAttributes &) = delete;
    psa_key_attributes_t *get() { return &attr; }
};

// A volatile backend key destroyed at scope exit unless released to an owner.
struct VolatileKey {
    psa_key_id_t id = PSA_KEY_ID_NULL;
    VolatileKey() = default;
    ~VolatileKey()
    {
        if (id != PSA_KEY_ID_NULL) psa_destroy_key(id);
    }
    VolatileKey(const VolatileKey &) = delete;
    VolatileKey &operator=(const VolatileKey &) = delete;
    psa_key_id_t release()
    {
        psa_key_id_t k = id;
        id = PSA_KEY_ID_NULL;
        return k;
    }
};

// A PK context of the backend, freed at scope exit.
struct PkContext {
    mbedtls_pk_context ctx;
    PkContext() { mbedtls_pk_init(&ctx); }
    ~PkContext() { mbedtls_pk_free(&ctx); }
    PkContext(const PkContext &) = delete;
    PkContext &operator=(const PkContext &) = delete;
    mbedtls_pk_context *get() { return &ctx; }
    // Frees what the context holds and makes it ready for another parse.
    void reset()
    {
        mbedtls_pk_free(&ctx);
        mbedtls_pk_init(&ctx);
    }
};

// A PEM decoding context, freed at scope exit (the backend wipes the decoded bytes).
struct PemContext {
    mbedtls_pem_context ctx;
    PemContext() { mbedtls_pem_init(&ctx); }
    ~PemContext() { mbedtls_pem_free(&ctx); }
    PemContext(const PemContext &) = delete;
    PemContext &operator=(const PemContext &) = delete;
    mbedtls_pem_context *get() { return &ctx; }
};

// The two heaps a WipedBlock can come from. The backend heap goes through the allocator hook, so
// a block is an allocation point of the fault-injection countdown and is seen by the statistics
// and the residue watch. The C heap holds key material and temporary encodings outside the
// hooks; a real failure there still raises the memory-failure flag, like every failed allocation.
struct BackendHeap {
    static void *allocate(size_t n) { return kav_int_calloc(1, n); }
    static void release(void *p) { kav_int_free(p); }
};
struct CHeap {
    static void *allocate(size_t n)
    {
        void *p = calloc(1, n);
        if (p == nullptr) core::memory_failed();
        return p;
    }
    static void release(void *p) { free(p); }
};

// A heap block that may hold key bytes: wiped over its whole size and released at scope exit,
// unless its ownership is taken with release().
template <class HeapT> class WipedBlock
{
  public:
    WipedBlock() = default;
    ~WipedBlock() { reset(); }
    WipedBlock(const WipedBlock &) = delete;
    WipedBlock &operator=(const WipedBlock &) = delete;

    // Allocates a zero-filled block of n bytes (n > 0); false when that fails.
    bool allocate(size_t n)
    {
        reset();
        p_ = static_cast<uint8_t *>(HeapT::allocate(n));
        n_ = p_ != nullptr ? n : 0;
        return p_ != nullptr;
    }
    // Takes ownership of a block of n bytes from the same heap.
    void adopt(uint8_t *p, size_t n)
    {
        reset();
        p_ = p;
        n_ = n;
    }
    uint8_t *get() const { return p_; }
    size_t size() const { return n_; }
    uint8_t *release()
    {
        uint8_t *p = p_;
        p_ = nullptr;
        n_ = 0;
        return p;
    }
    void reset()
    {
        if (p_ != nullptr) {
            kav_secure_zero(p_, n_);
            HeapT::release(p_);
        }
        p_ = nullptr;
        n_ = 0;
    }

  private:
    uint8_t *p_ = nullptr;
    size_t n_ = 0;
};

using BackendBlock = WipedBlock<BackendHeap>;
using CBlock = WipedBlock<CHeap>;

} // namespace kav

#endif // KAV_CORE_SCOPE_H
