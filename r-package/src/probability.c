/* probability.c: .Call entries over libvelmor.so's pointer-style rectangle probabilities
 * and their derivatives, for pmvn's methods "exchangeable", "general", "approx1" and
 * "approx2" and the derivative functions of R/pmvn.R:
 *   velmor_r_exchmvn   exchangeable rectangle probability (one-factor integral)
 *   velmor_r_mvnscher  general probability with an error bound, n <= 7
 *   velmor_r_mvnapp    first/second-order approximations over orders, n <= 19
 *   velmor_r_emvnd, velmor_r_emvndrh  exchangeable derivatives by a bound and by rho
 *   velmor_r_mvndu, velmor_r_mvndrh   general derivatives by a bound and by r_jk,
 *                      conditional probabilities of the given order (1 or 2)
 * Each passes R's vectors to the library as they are (0-based, matrices column-major)
 * and returns the value, or a list of the value with the library's error figure and
 * fault indicator. Limits: arguments are checked for type and length only (a mismatch is
 * an R error: the caller bypassed R/pmvn.R, which checks the values); the library's
 * entries keep no state between calls that R could see (R calls them one at a time). */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <limits.h>

#include "velmor.h"
#include "velmor_r.h"

/* The number of variables of a bound vector, checked against its partner. */
static int dimension(SEXP lower, SEXP upper) {
    if (TYPEOF(lower) != REALSXP || TYPEOF(upper) != REALSXP ||
        XLENGTH(lower) != XLENGTH(upper) || XLENGTH(lower) < 1 || XLENGTH(lower) > INT_MAX)
        Rf_error("lower and upper must be double vectors of one length, at least 1");
    return (int)XLENGTH(lower);
}

static void need_length(SEXP value, int type, R_xlen_t length, const char *what) {
    if (TYPEOF(value) != type || XLENGTH(value) < length)
        Rf_error("%s must be a %s vector of at least %lld entries", what,
                 type == REALSXP ? "double" : "integer", (long long)length);
}

static int one_integer(SEXP value, const char *what) {
    if (TYPEOF(value) != INTSXP || XLENGTH(value) != 1 || INTEGER(value)[0] == NA_INTEGER)
        Rf_error("%s must be one integer", what);
    return INTEGER(value)[0];
}

static double one_double(SEXP value, const char *what) {
    if (TYPEOF(value) != REALSXP || XLENGTH(value) != 1) Rf_error("%s must be one double", what);
    return REAL(value)[0];
}

static void need_matrix(SEXP corr, int m) {
    if (TYPEOF(corr) != REALSXP || XLENGTH(corr) != (R_xlen_t)m * m)
        Rf_error("corr must be a double %d x %d matrix", m, m);
}

/* list(value, <second> = figure, fault), or list(value, fault) when second is NULL. */
static SEXP value_list(double value, const char *second, double figure, int fault) {
    int count = second != NULL ? 3 : 2, used = 0;
    SEXP list = PROTECT(Rf_allocVector(VECSXP, count));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, count));
    SET_VECTOR_ELT(list, used, Rf_ScalarReal(value));
    SET_STRING_ELT(names, used++, Rf_mkChar("value"));
    if (second != NULL) {
        SET_VECTOR_ELT(list, used, Rf_ScalarReal(figure));
        SET_STRING_ELT(names, used++, Rf_mkChar(second));
    }
    SET_VECTOR_ELT(list, used, Rf_ScalarInteger(fault));
    SET_STRING_ELT(names, used, Rf_mkChar("fault"));
    Rf_setAttrib(list, R_NamesSymbol, names);
    UNPROTECT(2);
    return list;
}

/* .Call("velmor_r_exchmvn", lower, upper, rho, eps): the probability. */
SEXP velmor_r_exchmvn(SEXP lower, SEXP upper, SEXP rho, SEXP eps) {
    int m = dimension(lower, upper);
    double r = one_double(rho, "rho"), tolerance = one_double(eps, "eps"), result = 0;
    r_exchmvn(&m, REAL(lower), REAL(upper), &r, &tolerance, &result);
    return Rf_ScalarReal(result);
}

/* .Call("velmor_r_mvnscher", lower, upper, packed, eps, codes): list(value, bound,
 * fault); packed: the correlations below the diagonal row by row (at least one entry),
 * codes: one integer per variable (0 [lower, Inf), 1 (-Inf, upper], 2 [lower, upper]). */
SEXP velmor_r_mvnscher(SEXP lower, SEXP upper, SEXP packed, SEXP eps, SEXP codes) {
    int n = dimension(lower, upper);
    R_xlen_t pairs = (R_xlen_t)n * (n - 1) / 2;
    need_length(packed, REALSXP, pairs > 0 ? pairs : 1, "packed");
    if (TYPEOF(codes) != INTSXP || XLENGTH(codes) != n)
        Rf_error("codes must be an integer vector of length %d", n);
    double tolerance = one_double(eps, "eps"), value = 0, bound = 0;
    int fault = 0;
    mvnscher(REAL(upper), REAL(lower), REAL(packed), &tolerance, &n, INTEGER(codes), &value,
             &bound, &fault);
    return value_list(value, "bound", bound, fault);
}

/* .Call("velmor_r_mvnapp", order, lower, upper, corr, nsim, eps): list(value, error,
 * fault); corr: the m x m matrix. */
SEXP velmor_r_mvnapp(SEXP order, SEXP lower, SEXP upper, SEXP corr, SEXP nsim, SEXP eps) {
    int m = dimension(lower, upper);
    int which = one_integer(order, "order"), orders = one_integer(nsim, "nsim"), fault = 0;
    need_matrix(corr, m);
    double tolerance = one_double(eps, "eps"), value = 0, error = 0;
    mvnapp(&which, &m, REAL(lower), REAL(upper), REAL(corr), &orders, &tolerance, &value,
           &error, &fault);
    return value_list(value, "error", error, fault);
}

/* .Call("velmor_r_emvnd", lower, upper, rho, k, sign, eps): the derivative by upper[k]
 * (sign +1) or lower[k] (sign -1), k from 1. */
SEXP velmor_r_emvnd(SEXP lower, SEXP upper, SEXP rho, SEXP k, SEXP sign, SEXP eps) {
    int m = dimension(lower, upper);
    int index = one_integer(k, "k"), direction = one_integer(sign, "sign");
    double r = one_double(rho, "rho"), tolerance = one_double(eps, "eps"), result = 0;
    r_emvnd(&m, REAL(lower), REAL(upper), &r, &index, &direction, &tolerance, &result);
    return Rf_ScalarReal(result);
}

/* .Call("velmor_r_emvndrh", lower, upper, rho, eps): the derivative by rho. */
SEXP velmor_r_emvndrh(SEXP lower, SEXP upper, SEXP rho, SEXP eps) {
    int m = dimension(lower, upper);
    double r = one_double(rho, "rho"), tolerance = one_double(eps, "eps"), result = 0;
    r_emvndrh(&m, REAL(lower), REAL(upper), &r, &tolerance, &result);
    return Rf_ScalarReal(result);
}

/* .Call("velmor_r_mvndu", order, lower, upper, corr, k, nsim, eps): list(value, fault),
 * the derivative by upper[k] (k > 0) or lower[-k] (k < 0). */
SEXP velmor_r_mvndu(SEXP order, SEXP lower, SEXP upper, SEXP corr, SEXP k, SEXP nsim,
                    SEXP eps) {
    int m = dimension(lower, upper);
    need_matrix(corr, m);
    int which = one_integer(order, "order"), index = one_integer(k, "k");
    int orders = one_integer(nsim, "nsim"), fault = 0;
    double tolerance = one_double(eps, "eps"), result = 0;
    if (which == 1)
        r_mvndu(&m, REAL(lower), REAL(upper), REAL(corr), &index, &orders, &tolerance, &fault,
                &result);
    else
        r_mvndu2(&m, REAL(lower), REAL(upper), REAL(corr), &index, &orders, &tolerance, &fault,
                 &result);
    return value_list(result, NULL, 0, fault);
}

/* .Call("velmor_r_mvndrh", order, lower, upper, corr, j, k, nsim, eps): list(value,
 * fault), the derivative by the correlation r_jk (j != k, from 1). */
SEXP velmor_r_mvndrh(SEXP order, SEXP lower, SEXP upper, SEXP corr, SEXP j, SEXP k,
                     SEXP nsim, SEXP eps) {
    int m = dimension(lower, upper);
    need_matrix(corr, m);
    int which = one_integer(order, "order"), first = one_integer(j, "j");
    int second = one_integer(k, "k"), orders = one_integer(nsim, "nsim"), fault = 0;
    double tolerance = one_double(eps, "eps"), result = 0;
    if (which == 1)
        r_mvndrh(&m, REAL(lower), REAL(upper), REAL(corr), &first, &second, &orders,
                 &tolerance, &fault, &result);
    else
        r_mvndrh2(&m, REAL(lower), REAL(upper), REAL(corr), &first, &second, &orders,
                  &tolerance, &fault, &result);
    return value_list(result, NULL, 0, fault);
}
