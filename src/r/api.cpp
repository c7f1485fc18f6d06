// The C-callable function table: the public operations as one versioned table, registered with
// R for the compiled code of other packages.
#include <stddef.h>

#define R_NO_REMAP
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "kav.h"
#include "registration.h"

// The layout is a binary interface with separately compiled packages: pin it.
static_assert(sizeof(void (*)(void)) == 8, "the table is laid out for 64-bit pointers");
// The total is 8 + 46 * 8 = 376, so adding or dropping a pointer stops the build here.
static_assert(sizeof(kav_api) == 376, "kav_api is 8 bytes of header and 46 pointers");
static_assert(offsetof(kav_api, abi_version) == 0, "kav_api layout");
static_assert(offsetof(kav_api, struct_size) == 4, "kav_api layout");
static_assert(offsetof(kav_api, status_string) == 8, "kav_api layout: slot 0");
// Slot n sits at 8 + 8 * n, which gives 232 for slot 28. An entry moved across a pinned slot
// shifts it even when the total size stays the same.
static_assert(offsetof(kav_api, aead_encrypt) == 232, "kav_api layout: slot 28");
static_assert(offsetof(kav_api, pkey_parse) == 256, "kav_api layout: slot 31");
static_assert(offsetof(kav_api, pkey_agree) == 368, "kav_api layout: slot 45");

namespace
{

// Static storage starts zeroed, so an entry that fill does not assign reads as a null pointer.
kav_api g_api;
bool g_filled = false;

// Entries are assigned by field name, so the order of these lines does not affect the layout; the
// struct declaration alone decides it.
void fill(kav_api *t)
{
    t->abi_version = KAV_ABI_VERSION;
    t->struct_size = sizeof(kav_api);
    t->status_string = kav_status_string;
    t->status_name = kav_status_name;
    t->alg_name = kav_alg_name;
    t->alg_by_name = kav_alg_by_name;
    t->alg_available = kav_alg_available;
    t->alg_size = kav_alg_size;
    t->get_info = kav_get_info;
    t->hash_compute = kav_hash_compute;
    t->hash_new = kav_hash_new;
    t->hash_update = kav_hash_update;
    t->hash_finish = kav_hash_finish;
    t->hash_reset = kav_hash_reset;
    t->hash_free = kav_hash_free;
    t->hmac_compute = kav_hmac_compute;
    t->hmac_new = kav_hmac_new;
    t->hmac_update = kav_hmac_update;
    t->hmac_finish = kav_hmac_finish;
    t->hmac_reset = kav_hmac_reset;
    t->hmac_free = kav_hmac_free;
    t->aes_new = kav_aes_new;
    t->aes_free = kav_aes_free;
    t->aes_cbc_set_state = kav_aes_cbc_set_state;
    t->aes_cbc_get_state = kav_aes_cbc_get_state;
    t->aes_cbc_encrypt = kav_aes_cbc_encrypt;
    t->aes_cbc_decrypt = kav_aes_cbc_decrypt;
    t->equal = kav_equal;
    t->secure_zero = kav_secure_zero;
    t->random_bytes = kav_random_bytes;
    t->aead_encrypt = kav_aead_encrypt;
    t->aead_decrypt = kav_aead_decrypt;
    t->pbkdf2_hmac = kav_pbkdf2_hmac;
    t->pkey_parse = kav_pkey_parse;
    t->pkey_generate = kav_pkey_generate;
    t->pkey_public = kav_pkey_public;
    t->pkey_free = kav_pkey_free;
    t->pkey_type = kav_pkey_type;
    t->pkey_bits = kav_pkey_bits;
    t->pkey_is_private = kav_pkey_is_private;
    t->pkey_write = kav_pkey_write;
    t->pkey_sign_hash = kav_pkey_sign_hash;
    t->pkey_verify_hash = kav_pkey_verify_hash;
    t->pkey_encrypt = kav_pkey_encrypt;
    t->pkey_decrypt = kav_pkey_decrypt;
    t->pkey_import = kav_pkey_import;
    t->pkey_export = kav_pkey_export;
    t->pkey_agree = kav_pkey_agree;
}

} // namespace

// Returns the one shared table, which the caller must not free, or null unless the requested
// version matches exactly, older and newer alike. The first matching call fills the table and
// later ones return it unchanged.
extern "C" const kav_api *kavelin_get_api(int abi_version)
{
    if (abi_version != static_cast<int>(KAV_ABI_VERSION)) return nullptr;
    if (!g_filled) {
        fill(&g_api);
        g_filled = true;
    }
    return &g_api;
}

extern "C" void kavelin_register_api(void)
{
    // Other packages look the function up with R_GetCCallable under these same two strings and
    // must cast the result back to its real signature before calling it. Registration stores only
    // the address; the table itself stays unfilled until the first matching request.
    R_RegisterCCallable(
        "kavelin", "kavelin_get_api",
        reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&kavelin_get_api)));
}
