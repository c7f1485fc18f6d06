/*
 * file_routines.h - the routines that read and write files for R natively: key files read to
 * their end under a size limit, files hashed by path, key files replaced whole. Registered in
 * the table of routines added beside the library's (registration.cpp).
 */
#ifndef KAVELIN_R_FILE_ROUTINES_H
#define KAVELIN_R_FILE_ROUTINES_H

#include "binding.h"

#ifdef __cplusplus
extern "C" {
#endif

SEXP kavelin_file_read(SEXP path, SEXP limit);
SEXP kavelin_file_hash(SEXP stream, SEXP path, SEXP progress);
SEXP kavelin_file_write(SEXP path, SEXP data, SEXP owner_only);

#ifdef __cplusplus
}
#endif

#endif /* KAVELIN_R_FILE_ROUTINES_H */
