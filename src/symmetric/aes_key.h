// Importing a volatile AES key for one permitted algorithm, as both AES modes do.
#ifndef KAV_SYMMETRIC_AES_KEY_H
#define KAV_SYMMETRIC_AES_KEY_H

#include "../core/scope.h"

namespace kav
{

// Imports key as a volatile AES key usable to encrypt and decrypt with alg only; the attribute
// record is reset on every path. On success *id names the key, which the caller destroys.
inline psa_status_t import_aes_key(psa_algorithm_t alg, const uint8_t *key, size_t key_len,
                                   psa_key_id_t *id)
{
    KeyAttributes attr;
    psa_set_key_type(attr.get(), PSA_KEY_TYPE_AES);
    psa_set_key_usage_flags(attr.get(), PSA_KEY_USAGE_ENCRYPT | PSA_KEY_USAGE_DECRYPT);
    psa_set_key_algorithm(attr.get(), alg);
    return psa_import_key(attr.get(), key, key_len, id);
}

} // namespace kav

#endif // KAV_SYMMETRIC_AES_KEY_H
