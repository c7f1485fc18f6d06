// Scope guards for cleanup that must happen on every exit path: destroying a temporary backend
// key, resetting an attribute record, aborting an operation, wiping a buffer that held secrets.
// Library code (core, symmetric, pkey) only; the R layer must not keep objects with destructors
// alive across calls into R.
#ifndef KAV_CORE_SCOPE_H
#define KAV_CORE_SCOPE_H

#include <stddef.h>
#include <stdint.h>

#include "../backend/backend.h"
#include "kav.h"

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

} // namespace kav

#endif // KAV_CORE_SCOPE_H
