/*
 * velmor: the multivariate normal distribution and multivariate probit regression.
 *
 * Two calling styles:
 *   value-style   scalars by value, vectors 1-based (element 0 unused), result returned;
 *   pointer-style every argument by address, vectors 0-based and matrices column-major,
 *                 results written through the last pointer arguments (names r_...).
 * An index that names a component counts from 1 in both styles.
 *
 * Concurrency. Safe to call from several threads at once:
 *   - the pure functions: dmatrix, imatrix, min, max, pnorms, phi, phistar, alnorm,
 *     gauinv, phi2, bivnor, ff, f3..f6, and invert, gepp, pdef on distinct arrays;
 *     romberg with an integrand that is itself safe;
 *   - the exchangeable entries exchmvn, r_exchmvn, emvnd, r_emvnd, emvndrh, r_emvndrh
 *     (they pass their data to their integrands in arguments, not module variables);
 *   - mulnor, mvnscher, cond1, cond2, approx1, approx2, nexper, iorder, and mvn1, mvn2,
 *     mvnapp, r_mvndu, r_mvndu2, r_mvndrh, r_mvndrh2 with nsim = 0;
 *   - qnmin and grad with an objective that is itself safe.
 * Serialised (correct when called concurrently, but one call at a time): the six
 * fitting drivers share one process-wide lock. The integrands g, r_g, gd, r_gd, grh,
 * r_grh and the likelihoods nllk... read module variables without a lock: call them
 * only while no host thread or driver that sets those variables runs.
 * Not reproducible across threads: isamp, rndgen, and mvn1, mvn2, mvnapp and the
 * derivative entries with nsim > 0 draw their random orders from the C library's
 * rand(), one process-wide stream.
 * The library's own calls bind to its own definitions: a host that defines a function
 * of the same name (phi, pnorms, g, ...) changes only its own calls.
 */
#ifndef VELMOR_H
#define VELMOR_H

#if defined(__GNUC__)
#define VELMOR_API __attribute__((visibility("default")))
#else
#define VELMOR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Matrices and scalars ----------------------------------------------------------- */

/* Row-pointer matrices: one block of nrow*ncol elements and nrow row pointers into it.
   Contents are uninitialised. Release with free(m[0]) and then free(m).
   Returns NULL when the storage cannot be had. */
VELMOR_API double **dmatrix(int nrow, int ncol);
VELMOR_API int **imatrix(int nrow, int ncol);
VELMOR_API double min(double a, double b); /* a when a < b, else b */
VELMOR_API double max(double a, double b); /* b when b > a, else a */

/* ---- Univariate normal functions ---------------------------------------------------- */

/* A NaN argument gives NaN. */
VELMOR_API double pnorms(double x);                /* Phi(x); exactly 0 and 1 for |x| > 40 */
VELMOR_API double phi(double x);                   /* density phi(x) */
VELMOR_API double phistar(double x, double c);     /* phi(x)*exp(-c), 0 when the exponent <= -87 */
VELMOR_API double alnorm(double x, int upper);     /* upper = 1: P(Z > x); upper = 0: P(Z < x) */
/* Quantile; *ifault = 1 with result 0 when min(p, 1-p) < 1e-20, *ifault = 1 with NaN
   when p is NaN. */
VELMOR_API double gauinv(double p, int *ifault);
/* Bivariate normal density, |r| < 1; 0 when the quadratic form overflows. */
VELMOR_API double phi2(double x, double y, double r);

/* ---- Bivariate normal and dense matrix routines ------------------------------------ */

/* P(X > a, Y > b) for a standard bivariate normal pair with correlation r, clamped to
   [0, 1]; exactly -1 when |r| > 1; NaN when an argument is NaN. */
VELMOR_API double bivnor(double a, double b, double r);
/* Symmetric positive definite a of order n <= 7, packed lower triangle 1-based
   ((i,j), j <= i, at i(i-1)/2 + j): inverse ainv (packed), determinant *det, and in tinv
   (rows of 16: entry k of row s at 16 s + k, at least 96 doubles) the packed inverses of
   the trailing s x s blocks, row 1 = 1/a(n,n) and rows 2..n-2. *fault = 0; 3 when n is
   outside 1..7 (nothing else written); 4 when a pivot is <= 5e-8 or an entry is NaN or
   infinite (not positive definite). */
VELMOR_API void invert(const double *a, double *ainv, double *tinv, int n, double *det,
                       int *fault);
/* Gaussian elimination with partial pivoting; a in rows of 300 ((i,j) at 300 i + j),
   columns 1..n coefficients, n+1..m right-hand sides, overwritten by the solutions.
   *det = determinant, or 0 when a pivot magnitude is not above tol; *det = 0 with a
   untouched when n < 1, m < n or m > 299. */
VELMOR_API void gepp(double *a, int n, int m, double *det, double tol);
/* Cholesky factor l (rows of 20, order <= 19) of a (lower triangle read); returns 1 when
   a is positive definite, else 0. Off-diagonal numerators not above eps become 0.
   Returns 0 with l untouched when n is outside 1..19 or the lower triangle holds a NaN
   or an infinity. */
VELMOR_API int pdef(const double *a, double *l, int n, double eps);

/* ---- Exchangeable rectangle probabilities ------------------------------------------- */

/* Romberg integral of f over [a, b] to relative tolerance eps (at most 12 levels). */
VELMOR_API double romberg(double (*f)(double), double a, double b, double eps);

/* P(lower_j < X_j < upper_j, j = 1..m) for unit variances and common correlation
   0 <= rho < 1, integrated over the common factor on [-6, 6], clamped to [0, 1]; exactly
   0 when some lower_j > upper_j. NaN when eps is not a positive finite number, m < 0,
   or a bound or rho it reads is NaN. Bounds may be infinite. */
VELMOR_API double exchmvn(int m, const double *lower, const double *upper, double rho, double eps);
VELMOR_API void r_exchmvn(const int *m, const double *lower, const double *upper,
                          const double *rho, const double *eps, double *result);
VELMOR_API double g(double t);   /* integrand of exchmvn (1-based module vectors) */
VELMOR_API double r_g(double t); /* integrand of r_exchmvn (0-based module vectors) */

/* Derivative with respect to upper[k] (ksign = +1) or lower[k] (ksign = -1); 0 for an
   infinite bound. NaN when eps is not a positive finite number or k is outside 1..m. */
VELMOR_API double emvnd(int m, const double *lower, const double *upper, double rho, int k,
                        int ksign, double eps);
VELMOR_API void r_emvnd(const int *m, const double *lower, const double *upper, const double *rho,
                        const int *k, const int *ksign, const double *eps, double *result);
/* Derivative with respect to rho; at rho = 0 the limit from above, NaN for rho < 0 or
   eps not a positive finite number. An infinite bound contributes no term. */
VELMOR_API double emvndrh(int m, const double *lower, const double *upper, double rho, double eps);
VELMOR_API void r_emvndrh(const int *m, const double *lower, const double *upper,
                          const double *rho, const double *eps, double *result);
VELMOR_API double gd(double t);
VELMOR_API double r_gd(double t);
VELMOR_API double grh(double t);
VELMOR_API double r_grh(double t);

/* Module variables the exchangeable integrands g, r_g, gd, r_gd, grh, r_grh read; a host
   sets them before it integrates those with romberg. The entries leave them alone. */
VELMOR_API extern int mm;        /* dimension */
VELMOR_API extern double rs;     /* sqrt(rho) */
VELMOR_API extern double r1;     /* sqrt(1 - rho) */
VELMOR_API extern double r32;    /* (1 - rho)^(3/2) */
VELMOR_API extern double *xx;    /* upper bounds */
VELMOR_API extern double *ww;    /* lower bounds */
VELMOR_API extern int kk;        /* bound being differentiated, in the integrand's base */
VELMOR_API extern int ksign;     /* -1 lower bound, otherwise upper bound */

/* ---- Schervish-type rectangle probability ------------------------------------------- */

/* P(lower_i <= X_i <= upper_i, i = 1..n), 1 <= n <= 7, unit variances, correlations
   below the diagonal packed row by row in corr (r21, r31, r32, r41, ...); all arrays
   0-based. codes[i]: 0 = [lower, +inf), 1 = (-inf, upper], 2 = [lower, upper].
   *bound: the error bound reached; *prob lies in [0, 1]. *fault: 0 success; 1 eps too
   large for its quantile; 2 eps not a finite number above 1e-8; 3 n outside 1..7; 4
   correlation matrix not positive definite or a correlation not finite; 5 the
   integration gave up; 7 the work cap of one call (3e8 evaluations of the innermost
   pair) was reached: *prob is the best value so far and *bound a sound bound on its
   error; 100+i lower > upper for variable i, or a limit that code i uses is NaN (the
   largest such i). */
VELMOR_API void mulnor(const double *upper, const double *lower, const double *corr, double eps,
                       int n, const int *codes, double *prob, double *bound, int *fault);
/* The same with eps and n passed by address. */
VELMOR_API void mvnscher(const double *upper, const double *lower, const double *corr,
                         const double *eps, const int *n, const int *codes, double *prob,
                         double *bound, int *fault);
/* |He_k(x)| / s^k for k = 2 (ff), 3, 4, 5, 6: derivative factors of a normal density. */
VELMOR_API double ff(double x, double s);
VELMOR_API double f3(double x, double s);
VELMOR_API double f4(double x, double s);
VELMOR_API double f5(double x, double s);
VELMOR_API double f6(double x, double s);

/* ---- Conditional-expectation approximations ---------------------------------------- */

/* Value-style tables, 1-based with rows of 20 (at most 19 variables): order o[1..m] (a
   permutation of 1..m), univariate probabilities p[1..m], indicator covariance matrix c
   ((i,j) at 20 i + j), pair table t2 (p_ij, p_i on the diagonal), triple table t3
   (Cov(I_i, I_j I_l) at 400 i + 20 j + l), quadruple table t4 (Cov(I_j I_l, I_j' I_l') at
   8000 j + 400 l + 20 j' + l'). */

/* First- and second-order approximations of P(I_o[k] = 1 | I_o[1] = ... = I_o[k-1] = 1),
   clipped to [0, 1]; *ok = 0 when the conditioning system is singular (a pivot not above
   1e-8 times the variance of its predictor) or its solution not finite. k = 1 gives
   p[o[1]]; k or a variable number o[i] outside 1..19 gives 0 with *ok = 0, nothing read. */
VELMOR_API double cond1(int k, const int *o, const double *p, const double *c, int *ok);
VELMOR_API double cond2(int k, const int *o, const double *p, const double *t2,
                        const double *t3, const double *t4, int *ok);
/* Approximate rectangle probability for one order: the exact probability of o[1], o[2]
   (bounds a, b, correlations r in rows of 20) times the first-order factors (approx1), or
   the four-variate probability of o[1..4] times the second-order factors (approx2).
   m outside 2..19 (approx1) or 4..19 (approx2), or a variable number outside 1..19:
   *result = 0, *ok = 0, nothing read. */
VELMOR_API void approx1(const double *a, const double *b, const double *r, int m, const int *o,
                        const double *p, const double *c, double *result, int *ok);
VELMOR_API void approx2(int m, const int *o, const double *p, const double *t2,
                        const double *t3, const double *t4, double *result, int *ok);

/* Orders: the next of the n! permutations of a[1..n] (set *mtc = 0 before the first call;
   *even = 1 for an even permutation); a random permutation of 1..n (n draws of rndgen);
   a random integer in lo..hi from one draw of rand() (never seeded here); four integers
   in ascending order. */
VELMOR_API void nexper(int n, int *a, int *mtc, int *even);
VELMOR_API void isamp(int *a, int n);
VELMOR_API int rndgen(int lo, int hi);
VELMOR_API void iorder(int i1, int i2, int i3, int i4, int *s1, int *s2, int *s3, int *s4);

/* P(a_i < Z_i < b_i, i = 1..m), m = 1..19, general correlation r (rows of 20, both
   triangles), by the first-order (mvn1, exact for m <= 2) or second-order (mvn2, exact for
   m <= 4) approximation averaged over all orders (nsim = 0, m <= 12) or nsim random
   orders; *prob is held to [0, 1], *err is the standard deviation over the orders.
   *ifail: 0 success; 1 empty rectangle; 2 eps not a positive finite number; 3 m outside
   1..19 or nsim = 0 with m > 12; 4 (mvn1 m >= 3, mvn2 m >= 5) a NaN correlation or a
   matrix that is not positive semi-definite (a singular one, such as a copied variable,
   is accepted); 6 (mvn2) working storage unavailable; 8 no order of the variables could
   be formed (every conditioning system singular, or nsim < 0), *prob = *err = 0;
   100 + i a NaN bound of variable i (the largest such i), *prob = *err = NaN; otherwise
   mulnor's fault indicator (m = 2, mvn2 m <= 4: with its probability and bound; else the
   first failed integration, *prob = 0 and *err its bound). */
VELMOR_API void mvn1(int m, const double *a, const double *b, const double *r, int nsim,
                     double eps, double *prob, double *err, int *ifail);
VELMOR_API void mvn2(int m, const double *a, const double *b, const double *r, int nsim,
                     double eps, double *prob, double *err, int *ifail);
/* Pointer-style entry: *iapp = 1 selects mvn1, any other value mvn2; a, b 0-based, r the
   m x m matrix with (i, j) at (i-1) m + (j-1). */
VELMOR_API void mvnapp(const int *iapp, const int *m, const double *a, const double *b,
                       const double *r, const int *nsim, const double *eps, double *prob,
                       double *err, int *ifail);

/* ---- Derivatives of general rectangle probabilities -------------------------------- */

/* Derivatives of P(a_i < X_i < b_i, i = 1..m), m <= 19, unit variances, correlation
   matrix r (m x m, (i, c) at (i-1) m + (c-1)), by conditioning on the differentiated
   variables; a, b 0-based. r_mvndu: with respect to the upper bound of variable *k
   (*k > 0) or the lower bound of variable -*k (*k < 0); m = 1 gives +-phi(x) with
   *ifail = 0, an infinite bound gives 0 with *ifail = 0. r_mvndrh: with respect to r_jk,
   j != k; corners with a bound at or beyond +-6 are dropped (m = 2: corners with an
   infinite bound). The conditional probabilities come from mvn1 (r_mvndu, r_mvndrh) or
   mvn2 (r_mvndu2, r_mvndrh2) with *nsim and *eps. *ifail: the first fault (other than 1)
   of the driver calls, else what the last call left (untouched when none is made), or 3
   for m outside 1..19 (2..19 for r_mvndrh) or a variable number outside 1..m, with
   *deriv = 0; 100 + i for a NaN bound of variable i, 4 for a NaN entry of r, with
   *deriv = NaN. */
VELMOR_API void r_mvndu(const int *m, const double *a, const double *b, const double *r,
                        const int *k, const int *nsim, const double *eps, int *ifail,
                        double *deriv);
VELMOR_API void r_mvndu2(const int *m, const double *a, const double *b, const double *r,
                         const int *k, const int *nsim, const double *eps, int *ifail,
                         double *deriv);
VELMOR_API void r_mvndrh(const int *m, const double *a, const double *b, const double *r,
                         const int *j, const int *k, const int *nsim, const double *eps,
                         int *ifail, double *deriv);
VELMOR_API void r_mvndrh2(const int *m, const double *a, const double *b, const double *r,
                          const int *j, const int *k, const int *nsim, const double *eps,
                          int *ifail, double *deriv);

/* ---- Quasi-Newton minimiser -------------------------------------------------------- */

/* Minimises fcn(n, b, &value) over b[1..n] by BFGS with forward-difference gradients
   (absolute step h). b: start point in, final point out; hinv: n x n row-pointer matrix
   (rows and columns 1..n) receiving the inverse-Hessian approximation; *f: value at the
   last accepted point. End codes: 0 every parameter moved by less than 1e-5 (b is that
   last, unevaluated trial), 1 n <= 0, 2 evaluation limit maxfn reached, 3 start value
   above 1e308 or not a number, or a start parameter that is not finite, 4 working
   storage unavailable, 5 the gradient (or a value
   needed for it, such as an accepted value of -inf) is not finite, or taking the step h
   back left a parameter 1e-5 (relative beyond 1) or more from its point (h far above b).
   With end codes 2 and 5 b is the last accepted point exactly as evaluated and *f its
   value (maxfn <= 0 leaves b as it came); end codes 3 and 5 at the start point leave
   hinv untouched. trace == 1 prints the progress on standard output. */
VELMOR_API void qnmin(int n, double *b, double **hinv, double *f, int maxfn, int *code,
                      int trace, void (*fcn)(int, double *, double *), double h);
/* Forward-difference gradient of fcn at b[1..n] (value f there) into gradient[1..n];
   b is moved by h and back. */
VELMOR_API void grad(int n, double *b, double *gradient, double f,
                     void (*fcn)(int, double *, double *), double h);
VELMOR_API double fint(double v); /* integer part, truncated toward zero */

/* ---- Multivariate probit models ---------------------------------------------------- */

/* Module variables of the probit models, set by a fitting driver for its likelihood and
   valid only while that driver runs (one fit at a time per process). 1-based. */
VELMOR_API extern int nn;       /* number of observations */
VELMOR_API extern int nc;       /* number of covariates */
VELMOR_API extern int norc;     /* number of ordinal categories */
VELMOR_API extern double **x;   /* covariates x[i][j], i = 1..nn, j = 1..nc */
VELMOR_API extern int *y;       /* responses y[1..nn] */
VELMOR_API extern int ncl;      /* number of clusters */
VELMOR_API extern int *dvec;    /* cluster sizes dvec[1..ncl] */
VELMOR_API extern int *dstart;  /* first observation of each cluster, dstart[1..ncl] */
VELMOR_API extern int dmax;     /* largest cluster size */
VELMOR_API extern int d;        /* common cluster size of the unstructured models */

/* Negative log-likelihoods with exchangeable latent correlation rho = b[np] (objective
   signature of qnmin). Binary: b[1] intercept, b[2..nc+1] coefficients, np = nc + 2.
   Ordinal: b[1..norc-1] cut-points, b[norc..norc+nc-1] coefficients, np = nc + norc.
   1e10 for rho outside [0, 1); the ordinal one gives 1e9 (and prints the cluster's
   bounds) when cut-points out of order make a cluster probability <= -0.1. */
VELMOR_API void nllkexch(int np, double *b, double *result);
VELMOR_API void nllkexchord(int np, double *b, double *result);

/* Maximum-likelihood fits, pointer style: covariates nn x nc column-major, responses and
   cluster ids nn each (clusters are runs of equal consecutive ids, at most nclbd), start
   values in parameters (np), results in parameters, *nllk and covariance (np x np,
   column-major). print == 1 prints the cluster line, the minimiser's trace and a report.
   Ordinal responses must be categories 1..norc, norc >= 2. A failed fit writes NaN to
   parameters, *nllk and covariance and prints one "Error: ..." line in place of the
   report: a covariate (of an observation in the fit) or start value that is not finite,
   np < 1 or no storage for the minimiser, a start point whose likelihood is above 1e308
   or not a number, or a final value that is a penalty (1e9 or more: no admissible point
   reached). Any other stop of
   the minimiser is a result (its end code is in the minimiser's message and the report);
   with end code 5 at the start the covariance is NaN. The six drivers share one
   process-wide lock: concurrent fits run one after another. */
VELMOR_API void velmorexch(const double *covariates, const int *responses, const int *ids,
                           const int *n_obs, const int *n_cov, const int *nclbd,
                           const int *maxfn, const int *print, const double *h,
                           double *parameters, double *nllk, double *covariance);
VELMOR_API void ordprobitexch(const double *covariates, const int *responses, const int *ids,
                              const int *n_obs, const int *n_cov, const int *categories,
                              const int *nclbd, const int *maxfn, const int *print,
                              const double *h, double *parameters, double *nllk,
                              double *covariance);

/* ---- AR(1) and unstructured probit models ----------------------------------------- */

/* Negative log-likelihoods (objective signature of qnmin) over the module variables of
   the probit models. AR(1): correlation rho^|t-u| between positions t, u of a cluster,
   rho = b[np], parameters as for the exchangeable models; nllkar1 admits |rho| < 1,
   nllkarord 0 <= rho < 1 (else 1e10). Unstructured: clusters of d, the d(d-1)/2
   correlations r12, r13, ..., r(d-1,d) after the coefficients (binary: b[nc+2..np],
   ordinal: b[norc+nc..np]); 1e9 when they do not form a positive definite matrix.
   Cluster probabilities by mvn1; 1e9 for a rejected point; clusters of at most 19. */
VELMOR_API void nllkar1(int np, double *b, double *result);
VELMOR_API void nllkarord(int np, double *b, double *result);
VELMOR_API void nllkunstr(int np, double *b, double *result);
VELMOR_API void nllkunstrord(int np, double *b, double *result);

/* Fits, with the arguments of velmorexch and ordprobitexch. The AR(1) drivers reject
   clusters of more than 19 observations. The unstructured drivers take the common
   cluster size d (1..19) in place of nclbd, ignore the ids and fit the nn/d consecutive
   blocks of d observations. Rejected data print a one-line message; nothing is written.
   Failed fits and the lock as for velmorexch. */
VELMOR_API void velmorar(const double *covariates, const int *responses, const int *ids,
                         const int *n_obs, const int *n_cov, const int *nclbd,
                         const int *maxfn, const int *print, const double *h,
                         double *parameters, double *nllk, double *covariance);
VELMOR_API void ordprobitar(const double *covariates, const int *responses, const int *ids,
                            const int *n_obs, const int *n_cov, const int *categories,
                            const int *nclbd, const int *maxfn, const int *print,
                            const double *h, double *parameters, double *nllk,
                            double *covariance);
VELMOR_API void velmorunstr(const double *covariates, const int *responses, const int *ids,
                            const int *n_obs, const int *n_cov, const int *size,
                            const int *maxfn, const int *print, const double *h,
                            double *parameters, double *nllk, double *covariance);
VELMOR_API void ordprobitunstr(const double *covariates, const int *responses, const int *ids,
                               const int *n_obs, const int *n_cov, const int *categories,
                               const int *size, const int *maxfn, const int *print,
                               const double *h, double *parameters, double *nllk,
                               double *covariance);

#ifdef __cplusplus
}
#endif

#endif /* VELMOR_H */
