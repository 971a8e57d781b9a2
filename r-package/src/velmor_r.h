/* velmor_r.h: the package's .Call entries (velmor_r.c: the engine's fits and rectangle
 * probabilities; probability.c: libvelmor.so's probability and derivative entries),
 * registered in init.c. */
#ifndef VELMOR_R_H
#define VELMOR_R_H

#include <Rinternals.h>

/* A non-zero engine code yields a list of only code and message, so callers test code before
   reading estimates; wrong types or lengths raise an R error instead. */
SEXP velmor_r_fit(SEXP response, SEXP covariates, SEXP columns, SEXP column_names,
                  SEXP cluster, SEXP position, SEXP weight, SEXP ordinal, SEXP structure,
                  SEXP likelihood, SEXP threads, SEXP start, SEXP max_iterations,
                  SEXP max_evaluations, SEXP gradient_tolerance, SEXP trace);
/* The dimension comes from the matrix length: 9 entries give n = 3, and 6 lower bounds then mean 2
   rectangles. VELMOR_E_TOLERANCE still returns the full list. */
SEXP velmor_r_pmvn(SEXP lower, SEXP upper, SEXP matrix, SEXP covariance, SEXP abseps,
                   SEXP releps, SEXP seed, SEXP max_points, SEXP method, SEXP threads,
                   SEXP batch);
/* Ordinal with 4 categories and 2 columns needs at least 3 + 2 = 5 parameters. Unlike the fit, a
   fault still returns all four entries. */
SEXP velmor_r_predict(SEXP response_kind, SEXP categories, SEXP parameters, SEXP covariates);
SEXP velmor_r_engine_version(void);

SEXP velmor_r_exchmvn(SEXP lower, SEXP upper, SEXP rho, SEXP eps);
SEXP velmor_r_mvnscher(SEXP lower, SEXP upper, SEXP packed, SEXP eps, SEXP codes);
SEXP velmor_r_mvnapp(SEXP order, SEXP lower, SEXP upper, SEXP corr, SEXP nsim, SEXP eps);
SEXP velmor_r_emvnd(SEXP lower, SEXP upper, SEXP rho, SEXP k, SEXP sign, SEXP eps);
SEXP velmor_r_emvndrh(SEXP lower, SEXP upper, SEXP rho, SEXP eps);
SEXP velmor_r_mvndu(SEXP order, SEXP lower, SEXP upper, SEXP corr, SEXP k, SEXP nsim,
                    SEXP eps);
SEXP velmor_r_mvndrh(SEXP order, SEXP lower, SEXP upper, SEXP corr, SEXP j, SEXP k,
                     SEXP nsim, SEXP eps);

#endif
