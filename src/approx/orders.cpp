// Orders of the variables for the approximation drivers, on caller-owned 1-based arrays:
//   nexper  the next of the n! permutations of 1..n, each one transposition away from the
//           previous one (Nijenhuis and Wilf's successive-permutation scheme), starting
//           from the identity and alternating even and odd; the caller holds the
//           more-to-come and parity flags.
//   isamp   a random permutation of 1..n by the forward Fisher-Yates shuffle (n draws).
//   rndgen  a random integer in lo..hi from one draw of the C library's rand(), taken as
//           uniform over 0..2^31 - 1; the library never seeds the generator.
//   iorder  four integers in ascending order (insertion sort).
// None keeps state of its own; isamp and rndgen advance the process-wide rand() stream.
// Their cores, random_order and random_index, take the source of draws as an argument
// (context.h), and draw_orders fills a list of random orders for a context.
#include "velmor.h"

#include "approx.h"
#include "context.h"

#include <cmath>
#include <cstdlib>

namespace {

// rndgen scales a draw by 2^-31, which needs draws over the full range 0..2^31 - 1.
static_assert(RAND_MAX == 2147483647, "rndgen needs rand() draws over 0..2^31 - 1");

constexpr double two_to_minus_31 = 4.656612873077393e-10;

// Sign of an integer difference with 0 counted as positive.
inline int sign_of(int difference) { return difference >= 0 ? 1 : -1; }

int draw_from_rand(void *) { return std::rand(); }

} // namespace

namespace velmor::approx {

int random_index(int lo, int hi, const DrawSource &draws)
{
    const double u = draws.draw(draws.state) * two_to_minus_31;
    // The width is formed in double so that no int overflows for wide ranges.
    const double span = static_cast<double>(hi) - static_cast<double>(lo) + 1.0;
    const double value = static_cast<double>(lo) + std::ceil(span * u) - 1.0;
    if (value < lo)
        return lo;
    return static_cast<int>(value);
}

void random_order(int *a, int n, const DrawSource &draws)
{
    if (n <= 0)
        return;
    for (int i = 1; i <= n; i++)
        a[i] = i;
    for (int i = 1; i <= n; i++) {
        const int j = random_index(i, n, draws);
        const int held = a[i];
        a[i] = a[j];
        a[j] = held;
    }
}

void draw_orders(int m, int count, const DrawSource &draws, int *orders)
{
    if (m < 1 || m > max_dimension || count < 1)
        return;
    int o[width];
    for (int k = 0; k < count; k++) {
        random_order(o, m, draws);
        for (int i = 1; i <= m; i++)
            orders[k * m + i - 1] = o[i];
    }
}

DrawSource library_draws() { return DrawSource{&draw_from_rand, nullptr}; }

} // namespace velmor::approx

extern "C" {

void nexper(int n, int *a, int *mtc, int *even)
{
    if (*mtc == 0) {
        for (int i = 1; i <= n; i++)
            a[i] = i;
        // With one element the identity is also the last permutation.
        *mtc = n > 1 ? 1 : 0;
        *even = 1;
        return;
    }

    if (*even == 1) {
        const int held = a[1];
        a[1] = a[2];
        a[2] = held;
        *even = 0;
        // The last permutation is (2 + n mod 2, ..., 1) with a run of consecutive values
        // in positions 1..n-2.
        if (a[n] != 1 || a[1] != 2 + n % 2)
            return;
        for (int i = 1; i <= n - 3; i++)
            if (a[i + 1] != a[i] + 1)
                return;
        *mtc = 0;
        return;
    }

    if (n <= 1) {
        *mtc = 0;
        return;
    }
    // Odd permutation: find the element to move by the inversion counts of the prefixes.
    int s = 0;
    int stop = 0;
    for (int i1 = 2; i1 <= n; i1++) {
        const int ia = a[i1];
        const int i = i1 - 1;
        int d = 0;
        for (int j = 1; j <= i; j++)
            if (a[j] > ia)
                d = d + 1;
        s = s + d;
        if (d != i * (s % 2)) {
            stop = i1;
            break;
        }
    }
    if (stop == 0) {
        *mtc = 0;
        return;
    }

    const int ia = a[stop];
    const int i = stop - 1;
    int m = ((s + 1) % 2) * (n + 1);
    int position = 0;
    for (int j = 1; j <= i; j++) {
        if (sign_of(a[j] - ia) != sign_of(a[j] - m)) {
            m = a[j];
            position = j;
        }
    }
    a[position] = ia;
    a[stop] = m;
    *even = 1;
}

int rndgen(int lo, int hi)
{
    return velmor::approx::random_index(lo, hi, velmor::approx::library_draws());
}

void isamp(int *a, int n) { velmor::approx::random_order(a, n, velmor::approx::library_draws()); }

void iorder(int i1, int i2, int i3, int i4, int *s1, int *s2, int *s3, int *s4)
{
    int v[5] = {0, i1, i2, i3, i4};
    for (int i = 2; i <= 4; i++) {
        for (int j = 1; j <= i - 1; j++) {
            const int x = v[i];
            if (v[j] > x) {
                for (int t = i; t > j; t--)
                    v[t] = v[t - 1];
                v[j] = x;
            }
        }
    }
    *s1 = v[1];
    *s2 = v[2];
    *s3 = v[3];
    *s4 = v[4];
}

} // extern "C"
