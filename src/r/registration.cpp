// The library routines and the self-check routines registered for .Call, in registration order.
#include "registration.h"

extern "C" {

const R_CallMethodDef kavelin_crypt_call_methods[] = {
    {nullptr, nullptr, 0},
};

const R_CallMethodDef kavelin_test_call_methods[] = {
    {nullptr, nullptr, 0},
};

} // extern "C"
