// The package's load entry point: registers every .Call routine, switches off R's lookup of
// unregistered symbols, starts the backend, and registers the C-callable function table; and
// stops the backend when the shared object is closed. Also the two routines that describe the
// build.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <stdlib.h>
#include <string.h>

#include "binding.h"
#include "kav_int.h"
#include "registration.h"

extern "C" {
SEXP kavelin_backend_info(void);
SEXP kavelin_status_codes(void);
}

namespace
{

const R_CallMethodDef kEntryMethods[] = {
    {"kavelin_backend_info", reinterpret_cast<DL_FUNC>(&kavelin_backend_info), 0},
    {"kavelin_status_codes", reinterpret_cast<DL_FUNC>(&kavelin_status_codes), 0},
    {nullptr, nullptr, 0},
};

size_t table_length(const R_CallMethodDef *t)
{
    size_t n = 0;
    while (t[n].name != nullptr)
        n++;
    return n;
}

} // namespace

extern "C" void R_init_kavelin(DllInfo *dll)
{
    const R_CallMethodDef *tables[] = {kEntryMethods, kavelin_crypt_call_methods,
                                       kavelin_test_call_methods, kavelin_ext_call_methods};
    size_t count = 0;
    for (const R_CallMethodDef *t : tables)
        count += table_length(t);

    // One extra zero-filled record closes the merged table.
    R_CallMethodDef *merged =
        static_cast<R_CallMethodDef *>(calloc(count + 1, sizeof(R_CallMethodDef)));
    if (merged == nullptr) Rf_error("kavelin: out of memory while registering native routines");
    size_t at = 0;
    for (const R_CallMethodDef *t : tables) {
        size_t n = table_length(t);
        memcpy(merged + at, t, n * sizeof(R_CallMethodDef));
        at += n;
    }

    R_registerRoutines(dll, nullptr, merged, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, TRUE);
    free(merged); // R keeps its own copy of the registration

    kav_status st = kav_init();
    if (st != KAV_OK) {
        Rf_error("kavelin: the cryptographic backend failed to start (%s)", kav_status_string(st));
    }
    // Last: other packages can reach the table only once the backend runs.
    kavelin_register_api();
}

// Runs when the shared object is closed (R's dyn.unload at the end of .onUnload, after every
// registered finalizer has run) and at exit. The code and the statics are about to go, so every
// reference to the backend is dropped, not only the one taken at load: stopping it frees the
// backend's own memory and unmaps the large blocks the allocator hooks keep for reuse, which
// would otherwise stay mapped for the life of the process, one set per load. It is an ELF
// destructor rather than R_unload_kavelin because R looks that name up only where dynamic symbol
// lookup is on, and R_init_kavelin switches it off.
__attribute__((destructor)) static void kavelin_release_at_close(void)
{
    while (kav_int_ready())
        kav_shutdown();
}

extern "C" SEXP kavelin_backend_info(void)
{
    kav_info info;
    memset(&info, 0, sizeof info);
    info.struct_size = sizeof info;
    kav_status st = kav_get_info(&info);
    if (st != KAV_OK) {
        Rf_error("kavelin: could not read backend information (%s)", kav_status_string(st));
    }
    static const char *const names[] = {"backend_name",          "backend_version",
                                        "random_backend",        "abi_version",
                                        "hardware_acceleration", "aes_implementation"};
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 6));
    SET_VECTOR_ELT(out, 0, Rf_mkString(info.backend_name));
    SET_VECTOR_ELT(out, 1, Rf_mkString(info.backend_version));
    SET_VECTOR_ELT(out, 2, Rf_mkString(info.random_backend));
    SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(static_cast<int>(info.abi_version)));
    SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(info.hardware_acceleration != 0));
    SET_VECTOR_ELT(out, 5, Rf_mkString(info.aes_implementation));
    kavelin_set_names(out, names, 6);
    UNPROTECT(1);
    return out;
}

extern "C" SEXP kavelin_status_codes(void)
{
    const int n = KAV_ERR_AUTH + 1;
    SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
    SEXP nms = PROTECT(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; i++) {
        INTEGER(out)[i] = i;
        SET_STRING_ELT(nms, i, Rf_mkChar(kav_status_name(i)));
    }
    Rf_setAttrib(out, R_NamesSymbol, nms);
    UNPROTECT(2);
    return out;
}
