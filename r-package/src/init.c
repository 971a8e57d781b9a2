/* init.c: registers the package's .Call entries with R (no dynamic lookup), so that the
 * R code calls them by their R symbols (useDynLib(velmor, .registration = TRUE)). */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "velmor_r.h"

static const R_CallMethodDef call_methods[] = {
    {"velmor_r_fit", (DL_FUNC)&velmor_r_fit, 16},
    {"velmor_r_pmvn", (DL_FUNC)&velmor_r_pmvn, 11},
    {"velmor_r_predict", (DL_FUNC)&velmor_r_predict, 4},
    {"velmor_r_engine_version", (DL_FUNC)&velmor_r_engine_version, 0},
    {"velmor_r_exchmvn", (DL_FUNC)&velmor_r_exchmvn, 4},
    {"velmor_r_mvnscher", (DL_FUNC)&velmor_r_mvnscher, 5},
    {"velmor_r_mvnapp", (DL_FUNC)&velmor_r_mvnapp, 6},
    {"velmor_r_emvnd", (DL_FUNC)&velmor_r_emvnd, 6},
    {"velmor_r_emvndrh", (DL_FUNC)&velmor_r_emvndrh, 4},
    {"velmor_r_mvndu", (DL_FUNC)&velmor_r_mvndu, 7},
    {"velmor_r_mvndrh", (DL_FUNC)&velmor_r_mvndrh, 8},
    {NULL, NULL, 0}};

void R_init_velmor(DllInfo *dll) {
    R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
