// Parametrisation: closed-form images of chosen thetas (cut-points, logistic, tanh, the
// partial-correlation construction of a correlation matrix), round trips both ways,
// Jacobians against fourth-order central differences, positive definiteness of random
// thetas (determinant = product of (1 - z^2) over the partial correlations), the edges of
// the admissible ranges, and starting thetas from boundary starts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "parametrisation.h"

namespace {

using velmor::engine::CorrelationStructure;
using velmor::engine::ParameterLayout;
using velmor::engine::Status;
namespace engine = velmor::engine;

// Only the unstructured rows below pass a dimension; the other structures leave it at 0. Theta and
// natural vectors hold the cut-points first, then the linear parameters, then the correlation
// parameters.
ParameterLayout layout(int cut_points, int linear, CorrelationStructure structure, int dimension = 0) {
  ParameterLayout result;
  result.cut_points = cut_points;
  result.linear = linear;
  result.structure = structure;
  result.dimension = dimension;
  return result;
}

// Determinant by Gaussian elimination with partial pivoting (independent of any Cholesky).
double determinant(std::vector<double> a, int n) {
  // The matrix comes in by value because the elimination overwrites it, while callers go on using
  // theirs. The result is the product of the pivots: for {1, 0.5, 0.5, 1} they are 1 and 1 - 0.5 *
  // 0.5 = 0.75, so the determinant is 0.75.
  double det = 1.0;
  for (int k = 0; k < n; ++k) {
    int pivot = k;
    for (int i = k + 1; i < n; ++i) {
      if (std::fabs(a[i * n + k]) > std::fabs(a[pivot * n + k])) pivot = i;
    }
    if (pivot != k) {
      for (int j = 0; j < n; ++j) std::swap(a[k * n + j], a[pivot * n + j]);
      // Each exchange of two rows flips the sign of the determinant.
      det = -det;
    }
    det *= a[k * n + k];
    // The pivot is the largest entry in absolute value at or below the diagonal, so a zero here
    // means that nothing is left in the column and the matrix is singular. Returning now also
    // keeps the division below from dividing by zero.
    if (a[k * n + k] == 0.0) return 0.0;
    for (int i = k + 1; i < n; ++i) {
      const double factor = a[i * n + k] / a[k * n + k];
      // Starting at column k is enough, since the columns to its left are not read again.
      for (int j = k; j < n; ++j) a[i * n + j] -= factor * a[k * n + j];
    }
  }
  return det;
}

// Leading principal minors all positive: Sylvester's criterion for positive definiteness.
bool positive_definite(const std::vector<double>& a, int n) {
  for (int m = 1; m <= n; ++m) {
    // The leading block is copied out because determinant expects rows of length m with no gap,
    // whereas the rows of a are n apart.
    std::vector<double> block(m * m);
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < m; ++j) block[i * m + j] = a[i * n + j];
    }
    // The negated comparison also rejects a NaN determinant, which a test for <= 0 would let
    // through.
    if (!(determinant(block, m) > 0.0)) return false;
  }
  return true;
}

// A fixed linear congruential generator, so that the random thetas are the same everywhere.
struct Generator {
  std::uint64_t state;
  double uniform() {  // in [0, 1)
    // Unsigned arithmetic wraps, so the recurrence runs modulo 2^64 with the same sequence on
    // every platform.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift keeps the upper 53 bits, which a double holds exactly, and the factor is 2^-53.
    // The largest result is therefore 1 - 2^-53, still below 1.
    return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
  }
};

struct ImageRow {
  const char* name;
  ParameterLayout layout;
  std::vector<double> theta;
  std::vector<double> natural;  // closed form
};

TEST(Parametrisation, ImagesOfChosenThetasMatchClosedForms) {
  // These are the partial correlations of the last row, about 0.380, -0.604 and 0.800. The first
  // two are r12 and r13 themselves; r23 comes to about -0.230 + 0.800 * 0.737 = 0.360.
  const double a = std::tanh(0.4);
  const double b = std::tanh(-0.7);
  const double c = std::tanh(1.1);
  // The first cut-point is its own theta and each later theta is the log of a spacing, so 0.5, log
  // 2, log 0.5 give 0.5, 0.5 + 2 = 2.5 and 2.5 + 0.5 = 3. The exchangeable correlation is e^t / (1
  // + e^t): t = log 3 gives 3 / 4, and t = -log 9 gives 1 / 10.
  const ImageRow rows[] = {
      {"cut-points 0.5, +2, +0.5", layout(3, 0, CorrelationStructure::independence),
       {0.5, std::log(2.0), std::log(0.5)},
       {0.5, 2.5, 3.0}},
      {"linear parameters are the identity", layout(0, 3, CorrelationStructure::independence), {-1.5, 0.0, 7.25},
       {-1.5, 0.0, 7.25}},
      {"exchangeable t = 0", layout(0, 1, CorrelationStructure::exchangeable), {0.3, 0.0}, {0.3, 0.5}},
      {"exchangeable t = log 3", layout(0, 0, CorrelationStructure::exchangeable), {std::log(3.0)}, {0.75}},
      {"exchangeable t = -log 9", layout(1, 1, CorrelationStructure::exchangeable), {-2.0, 1.0, -std::log(9.0)},
       {-2.0, 1.0, 0.1}},
      {"AR(1) t = atanh 0.6", layout(0, 2, CorrelationStructure::ar1), {1.0, 2.0, std::atanh(0.6)}, {1.0, 2.0, 0.6}},
      {"AR(1) t = atanh -0.95", layout(0, 0, CorrelationStructure::ar1), {std::atanh(-0.95)}, {-0.95}},
      {"unstructured d = 2 is tanh", layout(0, 0, CorrelationStructure::unstructured, 2), {std::atanh(0.3)}, {0.3}},
      // r23 = r12 r13 + z23 sqrt((1 - r12^2)(1 - r13^2)), z23 the partial correlation given 1.
      {"unstructured d = 3", layout(1, 1, CorrelationStructure::unstructured, 3), {0.2, -0.1, 0.4, -0.7, 1.1},
       {0.2, -0.1, a, b, a * b + c * std::sqrt((1.0 - a * a) * (1.0 - b * b))}},
  };
  for (const ImageRow& row : rows) {
    std::vector<double> natural;
    Status status = engine::natural_from_theta(row.layout, row.theta, natural, nullptr);
    ASSERT_TRUE(status.ok()) << row.name << ": " << status.message;
    // The sizes must agree before the loop, which indexes both vectors by the same i.
    ASSERT_EQ(natural.size(), row.natural.size()) << row.name;
    for (size_t i = 0; i < natural.size(); ++i) {
      // The tolerance is absolute for values up to 1 and relative above: 4e-16 for 0.5, but
      // 2.9e-15 for 7.25. That leaves room for a rounding or two and no more.
      EXPECT_NEAR(natural[i], row.natural[i], 4e-16 * std::fmax(1.0, std::fabs(row.natural[i])))
          << row.name << ", parameter " << i;
    }
  }
}

struct RoundTripRow {
  const char* name;
  ParameterLayout layout;
  std::vector<double> natural;
};

// The rows include values where the inverse maps are steep. The cut-points -0.5 and -0.499 have a
// spacing of 0.001, hence a theta near -6.9. In the strong d = 3 row the last theta comes from the
// partial correlation (0.88 - 0.95 * 0.9) / sqrt(0.0975 * 0.19), about 0.184, although the
// correlation itself is 0.88.
const RoundTripRow kRoundTrips[] = {
    {"binary independence", layout(0, 3, CorrelationStructure::independence), {0.4, -1.0, 2.0}},
    {"binary exchangeable", layout(0, 2, CorrelationStructure::exchangeable), {-0.3, 0.8, 0.35}},
    {"exchangeable near 0", layout(0, 1, CorrelationStructure::exchangeable), {0.1, 1e-6}},
    {"exchangeable near 1", layout(0, 1, CorrelationStructure::exchangeable), {0.1, 0.999}},
    {"ordinal AR(1)", layout(3, 2, CorrelationStructure::ar1), {-1.2, 0.1, 1.7, 0.5, -0.25, -0.6}},
    {"AR(1) near -1", layout(0, 1, CorrelationStructure::ar1), {0.0, -0.9999}},
    {"ordinal exchangeable, close cut-points", layout(4, 1, CorrelationStructure::exchangeable),
     {-0.5, -0.499, 0.0, 3.0, 1.0, 0.2}},
    {"unstructured d = 4", layout(0, 2, CorrelationStructure::unstructured, 4),
     {0.1, -0.2, 0.5, 0.3, 0.2, 0.4, 0.1, 0.25}},
    {"unstructured d = 3, strong", layout(2, 1, CorrelationStructure::unstructured, 3),
     {-0.3, 0.9, 0.5, 0.95, 0.9, 0.88}},
};

TEST(Parametrisation, NaturalToThetaToNaturalRoundTrips) {
  for (const RoundTripRow& row : kRoundTrips) {
    std::vector<double> theta;
    std::vector<double> natural;
    Status status = engine::theta_from_natural(row.layout, row.natural, theta);
    // The second conversion takes this theta as its input, so a failure here has to end the test.
    ASSERT_TRUE(status.ok()) << row.name << ": " << status.message;
    status = engine::natural_from_theta(row.layout, theta, natural, nullptr);
    ASSERT_TRUE(status.ok()) << row.name << ": " << status.message;
    for (size_t i = 0; i < natural.size(); ++i) {
      EXPECT_NEAR(natural[i], row.natural[i], 2e-15 * std::fmax(1.0, std::fabs(row.natural[i])))
          << row.name << ", parameter " << i;
    }
  }
}

TEST(Parametrisation, ThetaToNaturalToThetaRoundTrips) {
  // One generator serves all the layouts in turn, so adding, removing or reordering a layout
  // changes the draws of those after it.
  Generator generator{12345};
  const ParameterLayout layouts[] = {
      layout(3, 2, CorrelationStructure::exchangeable), layout(2, 1, CorrelationStructure::ar1),
      layout(0, 2, CorrelationStructure::unstructured, 5), layout(4, 0, CorrelationStructure::unstructured, 3)};
  for (const ParameterLayout& l : layouts) {
    for (int draw = 0; draw < 50; ++draw) {
      // For the unstructured layout of order 5 the count is 2 linear parameters plus 5 * 4 / 2 =
      // 10 correlations, 12 in all.
      std::vector<double> theta(engine::parameter_count(l));
      // Thetas in [-2.5, 2.5) keep partial correlations within about 0.987 of zero and spacings
      // between about 0.08 and 12.2, far enough from the edges for the inverse to recover theta to
      // the tolerance below.
      for (double& t : theta) t = -2.5 + 5.0 * generator.uniform();
      std::vector<double> natural;
      std::vector<double> back;
      ASSERT_TRUE(engine::natural_from_theta(l, theta, natural, nullptr).ok());
      Status status = engine::theta_from_natural(l, natural, back);
      ASSERT_TRUE(status.ok()) << status.message;
      for (size_t i = 0; i < theta.size(); ++i) {
        // atanh and log amplify the rounding of values near +-1 or of close cut-points; the
        // last partial correlation passes through the whole Cholesky recursion.
        EXPECT_NEAR(back[i], theta[i], 1e-11) << "layout with " << theta.size() << " parameters, draw " << draw
                                              << ", parameter " << i;
      }
    }
  }
}

// d natural / d theta by the five-point stencil (error of order h^4).
std::vector<double> numerical_jacobian(const ParameterLayout& l, const std::vector<double>& theta) {
  const int p = static_cast<int>(theta.size());
  // The step balances two errors: truncation goes as h^4 = 1e-12, while rounding goes as 2e-16 /
  // h, about 2e-13. A much smaller or larger step would push one of them past the 2e-11 that the
  // test allows.
  const double h = 1e-3;
  std::vector<double> jacobian(p * p);
  for (int j = 0; j < p; ++j) {
    std::vector<double> values[4];
    // The order of the offsets must match the weights 1, -8, 8, -1 used below.
    const double offsets[4] = {-2.0 * h, -h, h, 2.0 * h};
    for (int k = 0; k < 4; ++k) {
      // A fresh copy for each offset keeps the other parameters at their base values and stops the
      // shifts from accumulating.
      std::vector<double> moved = theta;
      moved[j] += offsets[k];
      engine::natural_from_theta(l, moved, values[k], nullptr);
    }
    for (int i = 0; i < p; ++i) {
      // Row i is the natural value and column j the theta, the layout the engine's Jacobian is
      // compared in. For the identity map the sum is -2h + 8h + 8h - 2h = 12h, which gives a
      // derivative of 1.
      jacobian[i * p + j] = (values[0][i] - 8.0 * values[1][i] + 8.0 * values[2][i] - values[3][i]) / (12.0 * h);
    }
  }
  return jacobian;
}

TEST(Parametrisation, JacobiansMatchFiniteDifferences) {
  struct Row {
    const char* name;
    ParameterLayout layout;
    std::vector<double> theta;
  };
  // In the ordinal row theta 1 is 0.3, a spacing of exp(0.3) = 1.35 that enters the second
  // cut-point and those after it, so column 1 holds 1.35 in rows 1 to 3. For the exchangeable t =
  // -3 the slope is r (1 - r) = 0.0474 * 0.9526, about 0.045.
  const Row rows[] = {
      {"ordinal cut-points", layout(4, 1, CorrelationStructure::independence), {-1.0, 0.3, -0.5, 1.2, 0.7}},
      {"exchangeable", layout(0, 2, CorrelationStructure::exchangeable), {0.5, -0.5, 0.8}},
      {"exchangeable, negative t", layout(1, 0, CorrelationStructure::exchangeable), {0.0, -3.0}},
      {"AR(1)", layout(2, 1, CorrelationStructure::ar1), {0.1, -0.2, 0.3, 1.4}},
      {"unstructured d = 2", layout(0, 1, CorrelationStructure::unstructured, 2), {0.3, -0.9}},
      {"unstructured d = 3", layout(0, 0, CorrelationStructure::unstructured, 3), {0.4, -0.7, 1.1}},
      {"unstructured d = 5", layout(1, 1, CorrelationStructure::unstructured, 5),
       {0.2, -0.4, 0.3, -0.2, 0.5, 0.1, 0.9, -0.6, 0.4, 0.2, -1.0, 0.7}},
  };
  for (const Row& row : rows) {
    std::vector<double> natural;
    std::vector<double> jacobian;
    Status status = engine::natural_from_theta(row.layout, row.theta, natural, &jacobian);
    ASSERT_TRUE(status.ok()) << row.name << ": " << status.message;
    const std::vector<double> reference = numerical_jacobian(row.layout, row.theta);
    // Both matrices must hold p * p entries before they are indexed together.
    ASSERT_EQ(jacobian.size(), reference.size()) << row.name;
    const int p = static_cast<int>(row.theta.size());
    for (int i = 0; i < p; ++i) {
      for (int j = 0; j < p; ++j) {
        // Every entry is compared, including those that should be zero, such as a linear parameter
        // against a correlation theta.
        EXPECT_NEAR(jacobian[i * p + j], reference[i * p + j], 2e-11)
            << row.name << ": d natural " << i << " / d theta " << j;
      }
    }
  }
}

TEST(Parametrisation, RandomThetasGivePositiveDefiniteCorrelationMatrices) {
  Generator generator{987654321};
  const int dimensions[] = {2, 3, 5, 8};
  for (int d : dimensions) {
    // One theta per pair of positions: 1, 3, 10 and 28 for the four dimensions.
    const int pairs = d * (d - 1) / 2;
    for (int draw = 0; draw < 100; ++draw) {
      std::vector<double> theta(pairs);
      // At |t| = 4 the partial correlation is about 0.9993 and 1 - z^2 about 0.0013, so the draws
      // reach nearly singular matrices while tanh stays clear of rounding to 1.
      for (double& t : theta) t = -4.0 + 8.0 * generator.uniform();
      std::vector<double> matrix;
      ASSERT_TRUE(engine::correlation_matrix_from_theta(d, theta.data(), matrix, nullptr).ok());
      double product = 1.0;
      // For d = 2 the product is the single factor 1 - r12^2, the determinant of a 2 by 2
      // correlation matrix.
      for (double t : theta) product *= 1.0 - std::tanh(t) * std::tanh(t);
      for (int i = 0; i < d; ++i) {
        EXPECT_NEAR(matrix[i * d + i], 1.0, 1e-15) << "d " << d << ", draw " << draw;
        for (int j = 0; j < d; ++j) {
          // Symmetry is tested for exact equality, so both triangles have to hold the same
          // computed value.
          EXPECT_EQ(matrix[i * d + j], matrix[j * d + i]) << "d " << d << ", draw " << draw;
          EXPECT_LE(std::fabs(matrix[i * d + j]), 1.0) << "d " << d << ", draw " << draw;
        }
      }
      EXPECT_TRUE(positive_definite(matrix, d)) << "d " << d << ", draw " << draw;
      // The product can become tiny, with up to 28 factors as small as 0.0013. The absolute term
      // then covers the rounding of the elimination, which does not shrink along with the
      // determinant.
      EXPECT_NEAR(determinant(matrix, d), product, 1e-9 * product + 1e-14) << "d " << d << ", draw " << draw;
    }
  }
}

// The values are thetas, natural parameters or starts, depending on the test that uses the row.
struct FaultRow {
  const char* name;
  ParameterLayout layout;
  std::vector<double> values;
  int code;
};

TEST(Parametrisation, ThetasOnTheEdgeAreFaultsWithTheOutputsFilled) {
  // The boundary rows rely on double rounding. 1 / (1 + e^-40) and tanh 20 differ from 1 by less
  // than half a unit in the last place, exp(800) overflows to infinity, exp(-800) underflows to 0,
  // and 1e20 + 1 is again 1e20, which leaves two equal cut-points. The AR(1) row that is too short
  // has two values where the layout needs three.
  const FaultRow rows[] = {
      {"exchangeable rounds to 1", layout(0, 0, CorrelationStructure::exchangeable), {40.0},
       engine::kThetaAtBoundary},
      {"AR(1) rounds to 1", layout(0, 0, CorrelationStructure::ar1), {20.0}, engine::kThetaAtBoundary},
      {"AR(1) rounds to -1", layout(0, 1, CorrelationStructure::ar1), {0.0, -20.0}, engine::kThetaAtBoundary},
      {"a cut-point spacing overflows", layout(2, 0, CorrelationStructure::independence), {0.0, 800.0},
       engine::kThetaAtBoundary},
      {"a cut-point spacing underflows", layout(2, 0, CorrelationStructure::independence), {0.0, -800.0},
       engine::kThetaAtBoundary},
      {"a spacing lost to rounding", layout(2, 0, CorrelationStructure::independence), {1e20, 0.0},
       engine::kThetaAtBoundary},
      {"a partial correlation rounds to 1", layout(0, 0, CorrelationStructure::unstructured, 3), {0.1, 25.0, 0.2},
       engine::kThetaAtBoundary},
      {"NaN theta", layout(0, 2, CorrelationStructure::independence), {0.0, NAN}, engine::kNonFiniteParameter},
      {"infinite theta", layout(0, 0, CorrelationStructure::exchangeable), {-INFINITY}, engine::kNonFiniteParameter},
      {"too short", layout(1, 1, CorrelationStructure::ar1), {0.0, 0.0}, engine::kWrongLength},
      {"negative count", layout(-1, 1, CorrelationStructure::ar1), {0.0}, engine::kInvalidLayout},
      {"unstructured order 1", layout(0, 1, CorrelationStructure::unstructured, 1), {0.0}, engine::kInvalidLayout},
  };
  for (const FaultRow& row : rows) {
    std::vector<double> natural;
    std::vector<double> jacobian;
    Status status = engine::natural_from_theta(row.layout, row.values, natural, &jacobian);
    EXPECT_EQ(status.code, row.code) << row.name << ": " << status.message;
    EXPECT_FALSE(status.message.empty()) << row.name;
    // A boundary fault still has to deliver both outputs at full size; for the other codes nothing
    // is asked of them.
    if (row.code == engine::kThetaAtBoundary) {
      EXPECT_EQ(natural.size(), row.values.size()) << row.name;
      EXPECT_EQ(jacobian.size(), row.values.size() * row.values.size()) << row.name;
    }
  }
  // Far below, the exchangeable correlation reaches 0, which the likelihood admits.
  std::vector<double> natural;
  // The two ends differ: e^-800 underflows, so the correlation is exactly 0 and the status is ok,
  // whereas rounding to 1 at t = 40 is a fault.
  Status status = engine::natural_from_theta(layout(0, 0, CorrelationStructure::exchangeable), {-800.0}, natural,
                                             nullptr);
  EXPECT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(natural[0], 0.0);
}

TEST(Parametrisation, NaturalValuesOnOrBeyondTheEdgeHaveNoTheta) {
  // An exchangeable 0 is refused here although the forward map can return it, since log(0 / 1) is
  // not finite. The correlations 0.9, 0.9, -0.9 give the determinant 1 - 1.458 - 2.43 = -2.888,
  // and 1, 0.5, 0.5 give exactly 0.
  const FaultRow rows[] = {
      {"exchangeable 0", layout(0, 0, CorrelationStructure::exchangeable), {0.0}, engine::kNaturalInadmissible},
      {"exchangeable 1", layout(0, 0, CorrelationStructure::exchangeable), {1.0}, engine::kNaturalInadmissible},
      {"exchangeable negative", layout(0, 1, CorrelationStructure::exchangeable), {0.0, -0.1},
       engine::kNaturalInadmissible},
      {"AR(1) 1", layout(0, 0, CorrelationStructure::ar1), {1.0}, engine::kNaturalInadmissible},
      {"AR(1) -1.5", layout(0, 0, CorrelationStructure::ar1), {-1.5}, engine::kNaturalInadmissible},
      {"equal cut-points", layout(3, 0, CorrelationStructure::independence), {0.0, 1.0, 1.0},
       engine::kNaturalInadmissible},
      {"decreasing cut-points", layout(2, 0, CorrelationStructure::independence), {1.0, 0.0},
       engine::kNaturalInadmissible},
      {"matrix not positive definite", layout(0, 0, CorrelationStructure::unstructured, 3), {0.9, 0.9, -0.9},
       engine::kNaturalInadmissible},
      {"singular matrix", layout(0, 0, CorrelationStructure::unstructured, 3), {1.0, 0.5, 0.5},
       engine::kNaturalInadmissible},
      {"NaN correlation", layout(0, 0, CorrelationStructure::unstructured, 2), {NAN}, engine::kNonFiniteParameter},
      {"too long", layout(0, 1, CorrelationStructure::independence), {0.0, 1.0}, engine::kWrongLength},
  };
  for (const FaultRow& row : rows) {
    // The marker value shows whether a refused call has touched the caller's vector; the
    // comparison below checks its length as well.
    std::vector<double> theta = {123.0};
    Status status = engine::theta_from_natural(row.layout, row.values, theta);
    EXPECT_EQ(status.code, row.code) << row.name << ": " << status.message;
    EXPECT_FALSE(status.message.empty()) << row.name;
    EXPECT_EQ(theta, std::vector<double>{123.0}) << row.name << ": theta overwritten on a fault";
  }
}

TEST(Parametrisation, StartsOnTheEdgeMoveInside) {
  // Expected values are built from the engine's own constant, so they follow if the margin
  // changes.
  const double margin = engine::kStartCorrelationMargin;
  struct Row {
    const char* name;
    ParameterLayout layout;
    std::vector<double> start;
    std::vector<double> theta;  // expected
  };
  // Exchangeable and AR(1) starts are clamped to the margin, even from outside the range such as
  // -0.3 or -1.2, and values already inside stay as they are: 0.25 gives log(0.25 / 0.75) = -log
  // 3. The unstructured start of 1 ends at 1 - 2 * margin because one shrinking step leaves it at
  // 1 - margin, which is not strictly inside.
  const Row rows[] = {
      {"exchangeable 0", layout(0, 1, CorrelationStructure::exchangeable), {0.5, 0.0},
       {0.5, std::log(margin / (1.0 - margin))}},
      {"exchangeable negative", layout(0, 0, CorrelationStructure::exchangeable), {-0.3},
       {std::log(margin / (1.0 - margin))}},
      {"exchangeable 1", layout(0, 0, CorrelationStructure::exchangeable), {1.0},
       {std::log((1.0 - margin) / margin)}},
      {"exchangeable inside", layout(0, 0, CorrelationStructure::exchangeable), {0.25}, {-std::log(3.0)}},
      {"AR(1) 1", layout(0, 0, CorrelationStructure::ar1), {1.0}, {std::atanh(1.0 - margin)}},
      {"AR(1) 0", layout(1, 0, CorrelationStructure::ar1), {0.2, 0.0}, {0.2, 0.0}},
      {"AR(1) -1.2", layout(0, 0, CorrelationStructure::ar1), {-1.2}, {std::atanh(-1.0 + margin)}},
      {"unstructured inside", layout(0, 0, CorrelationStructure::unstructured, 2), {0.5}, {std::atanh(0.5)}},
      {"unstructured at 1", layout(0, 0, CorrelationStructure::unstructured, 2), {1.0},
       {std::atanh(1.0 - 2.0 * margin)}},
  };
  for (const Row& row : rows) {
    std::vector<double> theta;
    Status status = engine::start_theta(row.layout, row.start, theta);
    ASSERT_TRUE(status.ok()) << row.name << ": " << status.message;
    ASSERT_EQ(theta.size(), row.theta.size()) << row.name;
    for (size_t i = 0; i < theta.size(); ++i) EXPECT_NEAR(theta[i], row.theta[i], 1e-13) << row.name << ", " << i;
  }

  // A pairwise matrix that is not positive definite is shrunk toward the identity by the
  // smallest s = k * margin that leaves every partial correlation inside the margin. For
  // r12 = r13 = 0.9, r23 = -0.9 and u = 0.9 (1 - s): det = (1 + u)^2 (1 - 2 u), and the
  // partial correlations are u, u and -u / (1 - u). s = 0.44 gives u = 0.504 (not positive
  // definite); s = 0.45 gives u = 0.495 and -u / (1 - u) = -0.9802.
  const ParameterLayout unstructured = layout(0, 0, CorrelationStructure::unstructured, 3);
  std::vector<double> theta;
  Status status = engine::start_theta(unstructured, {0.9, 0.9, -0.9}, theta);
  ASSERT_TRUE(status.ok()) << status.message;
  std::vector<double> natural;
  ASSERT_TRUE(engine::natural_from_theta(unstructured, theta, natural, nullptr).ok());
  // The diagonal stays 1 while each correlation is multiplied by 1 - s = 0.55, so 0.9 becomes
  // 0.495 and the signs are kept.
  EXPECT_NEAR(natural[0], 0.495, 1e-13);
  EXPECT_NEAR(natural[1], 0.495, 1e-13);
  EXPECT_NEAR(natural[2], -0.495, 1e-13);
  // The third theta holds the partial correlation, not r23 itself: (-u - u^2) / (1 - u^2) = -u /
  // (1 - u), which is -0.495 / 0.505 at u = 0.495.
  EXPECT_NEAR(std::tanh(theta[2]), -0.495 / 0.505, 1e-13);
  for (double t : theta) EXPECT_LT(std::fabs(std::tanh(t)), 1.0 - margin);

  // Some starts are refused instead of moved. Cut-points out of order are not sorted, and an
  // unstructured correlation of 1.5 is an error, unlike the AR(1) start of -1.2 above, which is
  // clamped.
  const FaultRow faults[] = {
      {"cut-points out of order", layout(2, 0, CorrelationStructure::exchangeable), {1.0, 0.5, 0.2},
       engine::kNaturalInadmissible},
      {"correlation beyond 1", layout(0, 0, CorrelationStructure::unstructured, 2), {1.5},
       engine::kNaturalInadmissible},
      {"NaN start", layout(0, 0, CorrelationStructure::ar1), {NAN}, engine::kNonFiniteParameter},
  };
  for (const FaultRow& row : faults) {
    EXPECT_EQ(engine::start_theta(row.layout, row.values, theta).code, row.code) << row.name;
  }
}

}  // namespace
