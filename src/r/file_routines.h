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

/* A key file read whole for another routine: kavelin_file_guard_new() gives a guard (to be
 * protected by the caller) that owns the open file and the buffer; kavelin_file_load() reads
 * the file at path (a single string) into it, as kavelin_file_read does (limit, interrupts), and
 * answers KAV_OK with *data and *len (the buffer, which the caller may change in place until it
 * frees the guard), or a status with *err (errno, 0 for none) and *what as kavelin_file_read
 * reports them. kavelin_file_guard_free() closes, wipes and frees at once; the guard's finalizer
 * does the same when a jump left it. kavelin_file_failure() makes kavelin_file_read's
 * list(status, value = NULL, reason, what). */
SEXP kavelin_file_guard_new(void);
int kavelin_file_load(SEXP guard, SEXP path, size_t limit, uint8_t **data, size_t *len, int *err,
                      const char **what);
void kavelin_file_guard_free(SEXP guard);
SEXP kavelin_file_failure(int status, int err, const char *what);

#ifdef __cplusplus
}
#endif

#endif /* KAVELIN_R_FILE_ROUTINES_H */
