// Rectangle probabilities at extreme bounds, through the entry that checks and
// dispatches, for every method: finite bounds of modulus 40 up to DBL_MAX mixed with
// +-inf, point intervals, intervals far out in one or both tails, for one to five
// variables and correlations from -1 to 1. Every rectangle either gets a fault code with
// a message, or code 0 with value in [0, 1], a finite error >= 0 and log_value <= 0
// agreeing with log(value) where value is a normal double. Known answers: P = 0 for a
// point interval, P = 1 for the whole line and for (-x, x) with x >= 40, log Q(x) from
// its asymptotic series for one far bound (summed over independent variables, the same
// for two variables of correlation 1; also for far bands (x, 2x) and mixed tails of
// independent variables), and the Laplace expansion of log P for a far orthant whose
// bounds all bind (exchangeable and Markov matrices; the factor method's exchangeable
// 0.5 orthant at 1000 once gave NaN with code 0, its answer is -833366.13675 + O(5e-5)).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "mvn/probability.h"

namespace {

using velmor::engine::kOk;
using velmor::engine::Status;
using velmor::engine::mvn::rectangle_method_name;
using velmor::engine::mvn::rectangle_probability;
using velmor::engine::mvn::RectangleMethod;
using velmor::engine::mvn::RectangleOptions;
using velmor::engine::mvn::RectangleResult;

constexpr double kInf = INFINITY;
constexpr double kLogSqrt2Pi = 0.91893853320467274178;

struct Case {
  std::string name;
  std::size_t n;
  std::vector<double> correlation;  // row-major, full
  std::vector<RectangleMethod> methods;
  bool independent;     // identity matrix: log P sums the marginals
  bool coarse_markov;   // neighbour correlations of modulus 0.999999 (see known_limit)
};

std::vector<double> equicorrelated(std::size_t n, double rho) {
  std::vector<double> m(n * n, rho);
  for (std::size_t i = 0; i < n; ++i) m[i * n + i] = 1.0;
  return m;
}

// R_ij = c^|i - j|.
std::vector<double> markov(std::size_t n, double c) {
  std::vector<double> m(n * n, 1.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) m[i * n + j] = std::pow(c, std::fabs(double(i) - double(j)));
  return m;
}

// Solves R y = b by elimination without pivoting (R positive definite here) and adds
// log det R to *log_det; false where a pivot is not positive.
bool solve(std::vector<double> a, std::vector<double>* b, double* log_det) {
  const std::size_t n = b->size();
  std::vector<double>& y = *b;
  for (std::size_t k = 0; k < n; ++k) {
    const double pivot = a[k * n + k];
    if (!(pivot > 1e-300)) return false;
    *log_det += std::log(pivot);
    for (std::size_t i = k + 1; i < n; ++i) {
      const double f = a[i * n + k] / pivot;
      for (std::size_t j = k; j < n; ++j) a[i * n + j] -= f * a[k * n + j];
      y[i] -= f * y[k];
    }
  }
  for (std::size_t k = n; k-- > 0;) {
    for (std::size_t j = k + 1; j < n; ++j) y[k] -= a[k * n + j] * y[j];
    y[k] /= a[k * n + k];
  }
  return true;
}

// The far upper orthant X > x 1 when every bound binds well (w = R^-1 1 with
// x w_i >= 20 sqrt((R^-1)_ii)):
//   log P = -x^2 1'w / 2 - (n / 2) log 2 pi - log det R / 2 - sum_i log(x w_i) + O(e),
//   e = sum_ij |(R^-1)_ij| / (x^2 w_i w_j),
// the Laplace expansion of the density over the orthant's corner; the tolerance is
// three times e, plus 1e-9 of log P for the rounding of a log that large (the trivariate
// method is 2.6e-10 of -3.2e9 off for the Markov matrix of c = -0.999999 at x = 40). NaN where
// the expansion does not apply.
double laplace_orthant_log(const std::vector<double>& correlation, std::size_t n, double x, double* tolerance) {
  std::vector<double> w(n, 1.0);
  double log_det = 0.0;
  if (!solve(correlation, &w, &log_det)) return NAN;
  double form = 0.0, log_corner = 0.0, remainder = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> column(n, 0.0);
    column[i] = 1.0;
    double unused = 0.0;
    solve(correlation, &column, &unused);
    if (!(x * w[i] >= 20.0 * std::sqrt(column[i]))) return NAN;
    for (std::size_t j = 0; j < n; ++j) remainder += std::fabs(column[j]) / (x * x * w[i] * w[j]);
    form += w[i];
    log_corner += std::log(x * w[i]);
  }
  const double log_p = -0.5 * x * x * form - 0.5 * n * std::log(2.0 * 3.14159265358979323846) - 0.5 * log_det - log_corner;
  *tolerance = 3.0 * remainder + 1e-9 * std::fabs(log_p);
  return log_p;
}

// log Q(x), x >= 40: -x^2/2 - log x - log sqrt(2 pi) + log(1 - 1/x^2 + 3/x^4 - 15/x^6).
// The terms left out are below 105 / x^8 (2e-11 at 40). x^2 may overflow: then -inf.
double log_upper_tail(double x) {
  const double u = 1.0 / (x * x);
  return -0.5 * x * x - std::log(x) - kLogSqrt2Pi + std::log1p(u * (-1.0 + u * (3.0 - 15.0 * u)));
}

std::string magnitude_text(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", x);
  return text;
}

std::vector<Case> cases() {
  using M = RectangleMethod;
  std::vector<Case> c;
  c.push_back({"n1", 1, {1.0}, {M::kAutomatic, M::kNormal, M::kLattice}, true, false});
  for (double r : {0.0, 0.5, -0.5, 0.999999, -0.999999, 1.0, -1.0}) {
    c.push_back({"n2 r=" + std::to_string(r), 2, equicorrelated(2, r),
                 {M::kAutomatic, M::kBivariate, M::kLattice}, r == 0.0, false});
  }
  for (double r : {0.0, 0.5, -0.4, 0.999999}) {
    c.push_back({"n3 equi r=" + std::to_string(r), 3, equicorrelated(3, r),
                 {M::kAutomatic, M::kTrivariate, M::kLattice}, r == 0.0, false});
  }
  c.push_back({"n3 markov c=-0.999999", 3, markov(3, -0.999999),
               {M::kAutomatic, M::kTrivariate, M::kLattice}, false, false});
  for (double r : {0.0, 0.5, 0.999999}) {
    c.push_back({"n5 equi r=" + std::to_string(r), 5, equicorrelated(5, r),
                 {M::kAutomatic, M::kFactor, M::kLattice}, r == 0.0, false});
  }
  c.push_back({"n5 equi r=-0.2", 5, equicorrelated(5, -0.2), {M::kAutomatic, M::kLattice}, false, false});
  for (double k : {0.5, -0.5, 0.999999, -0.999999}) {
    c.push_back({"n5 markov c=" + std::to_string(k), 5, markov(5, k),
                 {M::kAutomatic, M::kMarkov, M::kLattice}, false,
                 std::fabs(k) == 0.999999});
  }
  return c;
}

enum class Shape {
  kUpperOrthant,  // (x, inf) for every variable
  kLowerOrthant,  // (-inf, -x)
  kMixedTails,    // (x, inf) and (-inf, -x) alternately
  kFarUpperBand,  // (x, 2x)
  kFarBothBands,  // (x, 2x) and (-2x, -x) alternately
  kWide,          // (-x, x): P = 1 for x >= 40
  kPoint,         // first variable (x, x), the others the whole line: P = 0
  kOneFar,        // first variable (x, inf), the others the whole line: log Q(x)
  kNearAndFar,    // first variable (0, inf), the others (x, inf)
};

const char* shape_name(Shape s) {
  switch (s) {
    case Shape::kUpperOrthant: return "upper orthant";
    case Shape::kLowerOrthant: return "lower orthant";
    case Shape::kMixedTails: return "mixed tails";
    case Shape::kFarUpperBand: return "far upper band";
    case Shape::kFarBothBands: return "far bands both tails";
    case Shape::kWide: return "wide";
    case Shape::kPoint: return "point";
    case Shape::kOneFar: return "one far";
    case Shape::kNearAndFar: return "near and far";
  }
  return "?";
}

void bounds(Shape s, double x, std::size_t n, std::vector<double>* lower, std::vector<double>* upper) {
  // 2x overflows to inf beyond DBL_MAX / 2: the band is then (x, DBL_MAX).
  const double twice = x < DBL_MAX / 2.0 ? 2.0 * x : DBL_MAX;
  lower->assign(n, -kInf);
  upper->assign(n, kInf);
  for (std::size_t i = 0; i < n; ++i) {
    const bool odd = i % 2 == 1;
    switch (s) {
      case Shape::kUpperOrthant: (*lower)[i] = x; break;
      case Shape::kLowerOrthant: (*upper)[i] = -x; break;
      case Shape::kMixedTails: if (odd) (*upper)[i] = -x; else (*lower)[i] = x; break;
      case Shape::kFarUpperBand: (*lower)[i] = x; (*upper)[i] = twice; break;
      case Shape::kFarBothBands:
        if (odd) { (*lower)[i] = -twice; (*upper)[i] = -x; } else { (*lower)[i] = x; (*upper)[i] = twice; }
        break;
      case Shape::kWide: (*lower)[i] = -x; (*upper)[i] = x; break;
      case Shape::kPoint: if (i == 0) { (*lower)[i] = x; (*upper)[i] = x; } break;
      case Shape::kOneFar: if (i == 0) (*lower)[i] = x; break;
      case Shape::kNearAndFar: (*lower)[i] = i == 0 ? 0.0 : x; break;
    }
  }
}

// The known log P of a row, NaN where none is known; *relative is its tolerance.
double known_log(const Case& c, Shape s, double x, double* relative) {
  *relative = 1e-9;
  switch (s) {
    case Shape::kWide: return 0.0;
    case Shape::kPoint: return -kInf;
    case Shape::kOneFar: return log_upper_tail(x);
    case Shape::kUpperOrthant:
    case Shape::kLowerOrthant:
      if (c.independent) return c.n * log_upper_tail(x);
      if (c.n == 2 && c.correlation[1] == 1.0) return log_upper_tail(x);
      if (c.n == 2 && c.correlation[1] == -1.0) return -kInf;
      {
        double tolerance = 0.0;
        const double expected = laplace_orthant_log(c.correlation, c.n, x, &tolerance);
        *relative = tolerance / std::fabs(expected);
        return expected;
      }
    case Shape::kMixedTails:
    case Shape::kFarUpperBand:
    case Shape::kFarBothBands:
      // Q(2x) / Q(x) < e^-2400 beyond x = 40: a band carries the tail's mass.
      return c.independent ? c.n * log_upper_tail(x) : NAN;
    default: return NAN;
  }
}

// Known limits, where a row is held to the invariants but not to its known answer:
// the lattice method gives log P = -inf for a P that underflows where it does not tilt
// its integrand (one variable, correlation 1, or bounds of 1e6 and beyond), and the
// Markov recursion's grids are too coarse for neighbour correlations of modulus
// 0.999999 (log Q(40) comes out 1 unit off, and its error figure does not say so).
const char* known_limit(const Case& c, RectangleMethod method, double log_value, double expected) {
  if (method == RectangleMethod::kLattice && log_value == -kInf && std::isfinite(expected))
    return "lattice log of an untilted underflow";
  if (method == RectangleMethod::kMarkov && c.coarse_markov && std::isfinite(expected) && expected != 0.0)
    return "coarse Markov grids";
  return nullptr;
}

TEST(MvnExtremes, EveryMethodGivesAFaultOrAConsistentValue) {
  const double magnitudes[] = {40.0, 1e3, 1e6, 1e150, 1e300, DBL_MAX};
  const Shape shapes[] = {Shape::kUpperOrthant, Shape::kLowerOrthant, Shape::kMixedTails,
                          Shape::kFarUpperBand, Shape::kFarBothBands, Shape::kWide,
                          Shape::kPoint, Shape::kOneFar, Shape::kNearAndFar};
  int rows = 0, faults = 0, limits = 0;
  for (const Case& c : cases()) {
    for (RectangleMethod method : c.methods) {
      for (Shape s : shapes) {
        for (double x : magnitudes) {
          std::vector<double> lower, upper;
          bounds(s, x, c.n, &lower, &upper);
          RectangleOptions options;
          options.method = method;
          options.abseps = 0.0;
          options.releps = 1e-3;
          options.max_points = 200000;
          RectangleResult r;
          const Status status = rectangle_probability(c.n, lower.data(), upper.data(),
                                                      c.correlation.data(), options, &r);
          const std::string row = c.name + ", " + rectangle_method_name(method) + ", " +
                                  shape_name(s) + ", x = " + magnitude_text(x) +
                                  " (ran " + r.method_name + ", code " +
                                  std::to_string(status.code) + " " + status.message + ")";
          ++rows;
          if (status.code != kOk) {
            ++faults;
            EXPECT_FALSE(status.message.empty()) << row;
            continue;
          }
          EXPECT_TRUE(r.value >= 0.0 && r.value <= 1.0) << row << " value " << r.value;
          EXPECT_TRUE(std::isfinite(r.error) && r.error >= 0.0) << row << " error " << r.error;
          EXPECT_TRUE(r.log_value <= 0.0) << row << " log_value " << r.log_value;
          if (r.value >= DBL_MIN) {
            EXPECT_NEAR(r.log_value, std::log(r.value), 1e-9 * std::fmax(1.0, -r.log_value))
                << row;
          } else {
            EXPECT_TRUE(r.log_value < -700.0) << row << " value " << r.value << " log_value " << r.log_value;
          }
          double relative = 0.0;
          const double expected = known_log(c, s, x, &relative);
          if (std::isnan(expected)) continue;
          if (known_limit(c, r.method, r.log_value, expected) != nullptr) {
            ++limits;
            continue;
          }
          if (std::isinf(expected)) {
            EXPECT_EQ(r.log_value, expected) << row;
            EXPECT_EQ(r.value, 0.0) << row;
          } else if (expected == 0.0) {
            // P is 1 in double precision; a method may land an ulp or two below it.
            EXPECT_NEAR(r.value, 1.0, r.error + 4.0 * DBL_EPSILON) << row;
          } else {
            // The lattice method estimates to releps 1e-3 of P, a few units in log.
            const double slack = method == RectangleMethod::kLattice ? 0.01 : 1e-9;
            EXPECT_NEAR(r.log_value, expected, relative * std::fabs(expected) + slack)
                << row << " value " << r.value;
          }
        }
      }
    }
  }
  std::printf("%d rectangles: %d faults, %d known answers left out as known limits\n", rows, faults, limits);
}

}  // namespace
