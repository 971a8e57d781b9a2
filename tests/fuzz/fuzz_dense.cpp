// Fuzz target of the dense matrix routines invert, pdef and gepp on buffers of exactly
// their documented sizes (so AddressSanitizer sees any access beyond them), with orders
// inside and outside their tables and entries that include NaN, infinities and huge
// values. Sound results: invert gives fault 3 for n outside 1..7 and writes nothing,
// fault 4 for a NaN entry or a matrix that is clearly not positive semi-definite, and on
// success a determinant > 0 (finite, with a finite inverse, when the entries are finite);
// pdef returns 0 for n outside 1..19, a NaN entry or (tolerance 0 or 1e-12) a clearly
// indefinite matrix; gepp leaves a untouched with
// det = 0 outside its table and gives a determinant that is a number for finite entries and a
// tolerance >= 0.
#include "fuzz_input.h"

#include "velmor.h"

using namespace velmor_fuzz;

namespace {

constexpr const char *target = "dense";
constexpr int packed_slots = 29;       // 1 + 7 * 8 / 2: order 7, slot 0 unused
constexpr int trailing_slots = 96;     // rows of 16 for s = 1..5
constexpr int pdef_slots = 20 * 20;    // rows of 20, orders <= 19
constexpr int gepp_row = 300;
constexpr double sentinel = -12345.0;  // fills output buffers to see what was written

inline int packed(int i, int j) { return i * (i - 1) / 2 + j; }

// A correlation matrix of order clamp(n, 1, 19) whose diagonal may be replaced.
Matrix test_matrix(Bytes &in, int n)
{
    const int order = n < 1 ? 1 : n > 19 ? 19 : n;
    Matrix c = correlation_matrix(in, order);
    if (in.integer(0, 3) == 0) {
        const int i = in.integer(1, order);
        c.r[width * i + i] = in.bound();
    }
    return c;
}

void fuzz_invert(Bytes &in, Case &out)
{
    static const int orders[] = {1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 7, 0, -1, 8, 9, 1000};
    const int n = orders[in.byte() % (sizeof orders / sizeof orders[0])];
    const Matrix c = test_matrix(in, n);
    std::vector<double> a(packed_slots, 0.0), ainv(packed_slots, sentinel),
        tinv(trailing_slots, sentinel);
    const int order = n < 1 ? 0 : n > 7 ? 7 : n;
    for (int i = 1; i <= order; i++)
        for (int j = 1; j <= i; j++)
            a[packed(i, j)] = c.at(i, j);
    const std::vector<double> a_before = a;
    double det = sentinel;
    int fault = -1;
    invert(a.data(), ainv.data(), tinv.data(), n, &det, &fault);

    out.add("invert: n = %d, diagonal (", n);
    for (int i = 1; i <= order; i++)
        out.add(i == 1 ? "%.17g" : ", %.17g", c.at(i, i));
    out.add(")\n");
    out.lower_triangle(c);
    out.add("-> det = %.17g, fault = %d\n", det, fault);
    out.expect(unchanged(a_before, a.data()), target, "invert changed its input");
    if (n < 1 || n > 7) {
        out.expect(fault == 3, target, "invert: n outside 1..7 without fault 3");
        bool untouched = true;
        for (double v : ainv)
            untouched = untouched && v == sentinel;
        for (double v : tinv)
            untouched = untouched && v == sentinel;
        out.expect(untouched, target, "invert wrote output for n outside 1..7");
        return;
    }
    bool nan_entry = false;
    for (int i = 1; i <= n; i++)
        nan_entry = nan_entry || std::isnan(c.at(i, i));
    Matrix sized = c;
    sized.m = n;
    nan_entry = nan_entry || has_nan(sized);
    if (nan_entry)
        out.expect(fault == 4, target, "invert: NaN entry without fault 4");
    if (clearly_not_psd(sized))
        out.expect(fault != 0, target, "invert: indefinite matrix accepted");
    bool finite_entries = true;
    for (int k = 1; k <= n * (n + 1) / 2; k++)
        finite_entries = finite_entries && std::isfinite(a[k]);
    if (fault == 0 && finite_entries) {
        out.expect(std::isfinite(det) && det > 0, target, "invert: det not finite and > 0");
        for (int k = 1; k <= n * (n + 1) / 2; k++)
            out.expect(std::isfinite(ainv[k]), target, "invert: inverse entry not finite");
    }
    if (fault == 0)
        out.expect(!std::isnan(det) && det > 0, target, "invert: det NaN or not > 0 with fault 0");
}

void fuzz_pdef(Bytes &in, Case &out)
{
    const int n = in.integer(-1, 21);
    const Matrix c = test_matrix(in, n);
    static const double tolerances[] = {0.0, 1e-12, 1e-8, 1e-3, nan_value, -1.0, inf};
    const double eps = in.pick(tolerances);
    std::vector<double> a(pdef_slots, 0.0), l(pdef_slots, sentinel);
    const int order = n < 1 ? 0 : n > 19 ? 19 : n;
    for (int i = 1; i <= order; i++)
        for (int j = 1; j <= order; j++)
            a[20 * i + j] = c.at(i, j);
    const std::vector<double> a_before = a;
    const int result = pdef(a.data(), l.data(), n, eps);

    out.add("pdef: n = %d, eps = %.17g, diagonal (", n, eps);
    for (int i = 1; i <= order; i++)
        out.add(i == 1 ? "%.17g" : ", %.17g", c.at(i, i));
    out.add(")\n");
    out.lower_triangle(c);
    out.add("-> %d\n", result);
    out.expect(unchanged(a_before, a.data()), target, "pdef changed its input");
    out.expect(result == 0 || result == 1, target, "pdef neither 0 nor 1");
    if (n < 1 || n > 19) {
        out.expect(result == 0, target, "pdef: n outside 1..19 accepted");
        return;
    }
    Matrix sized = c;
    sized.m = n;
    bool nan_entry = has_nan(sized);
    for (int i = 1; i <= n; i++)
        nan_entry = nan_entry || std::isnan(c.at(i, i));
    if (nan_entry)
        out.expect(result == 0, target, "pdef: NaN entry accepted");
    // A tolerance above 0 turns small off-diagonal numerators into zeros (and NaN or an
    // infinite one turns all of them), so the verdict is checked with 0 and 1e-12 only.
    if (clearly_not_psd(sized) && (eps == 0 || eps == 1e-12))
        out.expect(result == 0, target, "pdef: indefinite matrix accepted");
}

void fuzz_gepp(Bytes &in, Case &out)
{
    static const int orders[] = {1, 2, 3, 4, 5, 6, 7, 8, 0, -1, 300, 1000};
    const int n = orders[in.byte() % (sizeof orders / sizeof orders[0])];
    static const int extra[] = {0, 1, 2, 3, -1};
    int m = n + extra[in.byte() % 5];
    if (in.integer(0, 7) == 0)
        m = in.flag() ? 299 : 300;
    static const double tolerances[] = {1e-12, 0.0, 1e-8, 0.5, nan_value, -1.0};
    const double tol = in.pick(tolerances);
    const bool in_table = n >= 1 && m >= n && m <= 299;
    const int rows = n < 0 ? 1 : n > 8 ? 9 : n + 1;
    std::vector<double> a(static_cast<size_t>(gepp_row) * rows, 0.0);
    bool finite_entries = true;
    if (in_table) {
        const Matrix c = test_matrix(in, n);
        for (int i = 1; i <= n; i++) {
            for (int j = 1; j <= n; j++)
                a[gepp_row * i + j] = c.at(i, j);
            for (int j = n + 1; j <= m && j < n + 4; j++)
                a[gepp_row * i + j] = in.bound();
            for (int j = 1; j <= m && j < n + 4; j++)
                finite_entries = finite_entries && std::fabs(a[gepp_row * i + j]) <= 14;
        }
        out.lower_triangle(c);
    }
    const std::vector<double> a_before = a;
    double det = sentinel;
    gepp(a.data(), n, m, &det, tol);
    out.add("gepp: n = %d, m = %d, tol = %.17g -> det = %.17g\n", n, m, tol, det);
    if (!in_table) {
        out.expect(det == 0, target, "gepp outside its table without det = 0");
        out.expect(unchanged(a_before, a.data()), target, "gepp wrote outside its table");
        return;
    }
    if (finite_entries && tol >= 0)
        out.expect(!std::isnan(det), target, "gepp: det NaN for finite entries");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Bytes in(data, size);
    Case out;
    switch (in.integer(0, 2)) {
    case 0:
        fuzz_invert(in, out);
        break;
    case 1:
        fuzz_pdef(in, out);
        break;
    default:
        fuzz_gepp(in, out);
        break;
    }
    out.print_if_asked();
    return 0;
}
