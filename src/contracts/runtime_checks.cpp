/*
 * runtime_checks.cpp - self-checks of the core runtime seen from R.
 */
#include "../r/routines.h"

SEXP kavelin_test_live_contexts(void)
{
    return Rf_ScalarReal((double)kav_int_live_contexts());
}
