// The routine tables that R_init_kavelin merges and registers for .Call. Each is closed by an
// all-zero record.
#ifndef KAVELIN_REGISTRATION_H
#define KAVELIN_REGISTRATION_H

#include <R_ext/Rdynload.h>

extern "C" {
extern const R_CallMethodDef kavelin_crypt_call_methods[];
extern const R_CallMethodDef kavelin_test_call_methods[];
extern const R_CallMethodDef kavelin_ext_call_methods[];
/* Registers kavelin_get_api with R as the C-callable "kavelin_get_api" of package "kavelin". */
void kavelin_register_api(void);
}

#endif
