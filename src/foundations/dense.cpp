// Dense matrix routines on caller-owned, 1-based arrays (row 0, column 0, slot 0 unused):
//   invert  inverse, determinant and trailing principal inverses of a symmetric positive
//           definite matrix of order n <= 7 in packed lower storage, by the reverse
//           Cholesky factorisation a = F'F (F lower triangular, worked from the last row
//           up), so that the trailing blocks of G = F^-1 invert the trailing blocks of a.
//           A pivot d <= 5e-8, or an entry that is NaN or infinite, is reported as not
//           positive definite (fault 4); n outside 1..7 is fault 3 with nothing else written.
//   gepp    Gaussian elimination with partial pivoting on an augmented matrix in rows of
//           300 (coefficients, then right-hand sides): determinant and solutions in place;
//           a pivot not above tol gives det = 0. n < 1, m < n or m > 299 (beyond the
//           rows of 300) gives det = 0 with a untouched.
//   pdef    positive-definiteness test by the Cholesky factorisation a = l l' in rows
//           of 20 (order <= 19); off-diagonal numerators not above eps become exact zeros.
//           n outside 1..19, or a NaN or infinite entry in the lower triangle, gives 0
//           with l untouched.
// Each checks its order against its storage before it writes; none allocates or keeps
// state.
#include "velmor.h"

#include <cmath>

namespace {

constexpr int packed_capacity = 30;    // packed work vectors: n(n+1)/2 <= 29, so n <= 7
constexpr int invert_largest_order = 7;
constexpr int trailing_row = 16;       // row s of the trailing-inverse table starts at 16 s
constexpr double pivot_floor = 5e-8;   // invert: smallest acceptable pivot (exclusive)
constexpr int gepp_width = 300;
constexpr int gepp_largest_column = gepp_width - 1;
constexpr int pdef_width = 20;
constexpr int pdef_largest_order = pdef_width - 1;

// Slot of element (i, j), j <= i, of a packed lower triangle.
inline int packed(int i, int j) { return i * (i - 1) / 2 + j; }

// True when an element (i, j), j <= i <= n, of a lower triangle is NaN or infinite: such
// an entry passes or poisons the pivot tests, and no positive definite matrix holds one.
template <typename Element>
bool lower_triangle_not_finite(int n, Element element)
{
    for (int i = 1; i <= n; i++)
        for (int j = 1; j <= i; j++)
            if (!std::isfinite(element(i, j)))
                return true;
    return false;
}

} // namespace

extern "C" {

void invert(const double *a, double *ainv, double *tinv, int n, double *det, int *fault)
{
    if (n < 1 || n > invert_largest_order) {
        *fault = 3;
        return;
    }
    double s[packed_capacity] = {};  // S: sum over the rows below of F(i,l) F(i,m)
    double f[packed_capacity] = {};  // F, lower triangular, a = F'F
    double g[packed_capacity] = {};  // G = F^-1, lower triangular

    *det = 1.0;
    *fault = 4;
    // A NaN passes every pivot test, an infinity makes them NaN: reject both before
    // anything else is written.
    if (lower_triangle_not_finite(n, [a](int i, int j) { return a[packed(i, j)]; }))
        return;
    tinv[trailing_row + 1] = 1 / a[packed(n, n)];

    for (int i = n; i >= 1; i--) {
        const int ii = packed(i, i);
        // Written so that a pivot made NaN by overflowing entries fails it too.
        if (!(s[ii] + pivot_floor < a[ii]))
            return;
        const double d = a[ii] - s[ii];
        f[ii] = std::sqrt(d);
        *det = *det * (f[ii] * f[ii]);
        if (i == 1)
            break;
        for (int j = i - 1; j >= 1; j--)
            f[packed(i, j)] = (a[packed(i, j)] - s[packed(i, j)]) / f[ii];
        for (int l = 1; l <= i - 1; l++)
            for (int m = 1; m <= l; m++)
                s[packed(l, m)] = s[packed(l, m)] + f[packed(i, m)] * f[packed(i, l)];
    }

    // G = F^-1 row by row: G(c, q) = -(sum_{t=q+1..c} G(c,t) F(t,q)) / F(q,q).
    g[packed(1, 1)] = 1 / f[packed(1, 1)];
    for (int c = 2; c <= n; c++) {
        g[packed(c, c)] = 1 / f[packed(c, c)];
        for (int l = 1; l <= c - 1; l++) {
            const int q = c - l;
            double sum = 0;
            for (int t = q + 1; t <= c; t++)
                sum = sum + g[packed(c, t)] * f[packed(t, q)];
            g[packed(c, q)] = -sum / f[packed(q, q)];
        }
    }

    // Trailing s x s blocks (first index b): their inverse is G_TT G_TT'.
    if (n >= 4) {
        for (int size = 2; size <= n - 2; size++) {
            const int b = n - size + 1;
            int entry = trailing_row * size;
            for (int l = 1; l <= size; l++) {
                const int h = b + l - 1;
                for (int o = 1; o <= l; o++) {
                    const int gr = b + o - 1;
                    double sum = 0;
                    for (int t = b; t <= gr; t++)
                        sum = sum + g[packed(h, t)] * g[packed(gr, t)];
                    tinv[++entry] = sum;
                }
            }
        }
    }

    // a^-1 = G G'.
    for (int k = 1; k <= n; k++) {
        for (int l = 1; l <= k; l++) {
            double sum = 0;
            for (int t = 1; t <= l; t++)
                sum = sum + g[packed(l, t)] * g[packed(k, t)];
            ainv[packed(k, l)] = sum;
        }
    }
    *fault = 0;
}

void gepp(double *a, int n, int m, double *det, double tol)
{
    auto at = [a](int i, int j) -> double & { return a[gepp_width * i + j]; };

    if (n < 1 || m < n || m > gepp_largest_column) {
        *det = 0;
        return;
    }
    double sign = 1;
    for (int i = 1; i <= n - 1; i++) {
        int pivot_row = i;
        double largest = std::fabs(at(i, i));
        for (int j = i + 1; j <= n; j++) {
            if (std::fabs(at(j, i)) > largest) {
                largest = std::fabs(at(j, i));
                pivot_row = j;
            }
        }
        if (tol >= largest) {
            *det = 0;
            return;
        }
        if (pivot_row != i) {
            for (int l = 1; l <= m; l++) {
                const double held = at(i, l);
                at(i, l) = at(pivot_row, l);
                at(pivot_row, l) = held;
            }
            sign = -sign;
        }
        for (int k = i + 1; k <= n; k++) {
            at(k, i) = at(k, i) / at(i, i);
            for (int l = i + 1; l <= m; l++)
                at(k, l) = at(k, l) - at(i, l) * at(k, i);
        }
    }
    if (tol >= std::fabs(at(n, n))) {
        *det = 0;
        return;
    }
    double product = sign;
    for (int i = 1; i <= n; i++)
        product = product * at(i, i);
    *det = product;

    for (int k = n + 1; k <= m; k++) {
        at(n, k) = at(n, k) / at(n, n);
        for (int r = n - 1; r >= 1; r--) {
            double sum = 0;
            for (int t = r + 1; t <= n; t++)
                sum = sum + at(r, t) * at(t, k);
            at(r, k) = (at(r, k) - sum) / at(r, r);
        }
    }
}

int pdef(const double *a, double *l, int n, double eps)
{
    auto in = [a](int i, int j) { return a[pdef_width * i + j]; };
    auto out = [l](int i, int j) -> double & { return l[pdef_width * i + j]; };

    if (n < 1 || n > pdef_largest_order || lower_triangle_not_finite(n, in))
        return 0;
    if (in(1, 1) <= 0)
        return 0;
    out(1, 1) = std::sqrt(in(1, 1));
    if (n == 1)
        return 1;
    for (int i = 2; i <= n; i++) {
        for (int j = 1; j <= i - 1; j++) {
            double sum = 0;
            for (int t = 1; t <= j - 1; t++)
                sum = sum + out(j, t) * out(i, t);
            const double x = in(i, j) - sum;
            out(i, j) = std::fabs(x) > eps ? x / out(j, j) : 0.0;
            out(j, i) = 0;
        }
        double sum = 0;
        for (int t = 1; t <= i - 1; t++)
            sum = sum + out(i, t) * out(i, t);
        const double c = in(i, i) - sum;
        if (c <= 0) {
            out(i, i) = 0;
            return 0;
        }
        out(i, i) = std::sqrt(c);
    }
    return 1;
}

} // extern "C"
