// Status codes, their names and messages, and the mapping of backend (PSA) statuses.
#include "kav_int.h"

namespace
{

struct StatusText {
    const char *name;
    const char *message;
};

constexpr StatusText kStatus[] = {
    {"KAV_OK", "success"},
    {"KAV_ERR_INVALID_ARGUMENT", "invalid argument"},
    {"KAV_ERR_UNSUPPORTED", "algorithm or operation not supported by this build"},
    {"KAV_ERR_BAD_LENGTH", "incorrect key, initialisation vector or buffer length"},
    {"KAV_ERR_OVERLAP", "input and output buffers overlap"},
    {"KAV_ERR_MEMORY", "memory allocation failed"},
    {"KAV_ERR_BACKEND", "the cryptographic backend reported a failure"},
    {"KAV_ERR_ABI", "ABI version or structure size mismatch"},
    {"KAV_ERR_INTERNAL", "internal error"},
    {"KAV_ERR_NOT_READY", "the library is not initialised; call kav_init() first"},
    {"KAV_ERR_ENTROPY", "the operating system's random source failed"},
    {"KAV_ERR_AUTH", "authentication failed; no plaintext was released"},
};
constexpr unsigned kStatusCount = sizeof kStatus / sizeof kStatus[0];
static_assert(kStatusCount == KAV_ERR_AUTH + 1, "one text per status code");

// Both text functions look at the status as unsigned, so every negative value is unknown too.
const StatusText *lookup(int status)
{
    unsigned u = static_cast<unsigned>(status);
    return u < kStatusCount ? &kStatus[u] : nullptr;
}

} // namespace

extern "C" const char *kav_status_string(int status)
{
    const StatusText *t = lookup(status);
    return t ? t->message : "unknown status";
}

extern "C" const char *kav_status_name(int status)
{
    const StatusText *t = lookup(status);
    return t ? t->name : "KAV_ERR_UNKNOWN";
}

extern "C" kav_status kav_int_from_psa(int psa_status)
{
    // Authentication failures (-149) deliberately fall into the backend bucket: the operations
    // that must report KAV_ERR_AUTH test for them before they call this.
    switch (psa_status) {
    case 0: return KAV_OK;
    case -134: return KAV_ERR_UNSUPPORTED;
    case -135: return KAV_ERR_INVALID_ARGUMENT;
    case -137: return KAV_ERR_INTERNAL;
    case -138: return KAV_ERR_BAD_LENGTH;
    case -141: return KAV_ERR_MEMORY;
    case -148: return KAV_ERR_ENTROPY;
    default: return KAV_ERR_BACKEND;
    }
}
