// Covariate rank by the Cholesky factor of the centred correlation matrix (see rank.h).
#include "rank.h"

#include <cmath>
#include <cstdio>

namespace velmor::engine {

namespace {

constexpr double kPivotTolerance = 1e-10;       // 1 - R^2 at or below this: a combination
constexpr double kInvolvedCoefficient = 1e-6;   // standardized coefficients above this are named
constexpr double kSumsConstantTolerance = 1e-12;  // centred / uncentred sum of squares of a constant

std::string quoted(const std::string& name) { return "'" + name + "'"; }

std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

const char* intercept_word(ResponseKind kind) {
  return kind == ResponseKind::binary ? "the intercept" : "the cut-points";
}

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'".
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

Status constant_fault(ResponseKind kind, const std::string& name, double value) {
  if (value == 0.0) return fault(kRankDeficient, "covariate " + quoted(name) + " is zero on every row");
  return fault(kRankDeficient, "covariate " + quoted(name) + " is constant (" + number_text(value) +
                                   " on every row; collinear with " + intercept_word(kind) + ")");
}

// The words for column k = a + sum_j b_j x_j over the independent columns.
Status combination_fault(ResponseKind kind, const std::vector<std::string>& names, std::size_t k,
                         const std::vector<std::size_t>& involved, const std::vector<double>& coefficient,
                         bool with_intercept) {
  std::string what;
  if (involved.size() == 1 && !with_intercept) {
    const bool duplicate = std::fabs(coefficient[0] - 1.0) <= kInvolvedCoefficient;
    what = quoted(names[k]) + (duplicate ? " duplicates " : " is a multiple of ") + quoted(names[involved[0]]);
  } else {
    std::vector<std::string> items;
    for (std::size_t j : involved) items.push_back(quoted(names[j]));
    if (with_intercept) items.push_back(intercept_word(kind));
    what = quoted(names[k]) + " is a combination of " + (items.empty() ? "the earlier columns" : listed(items));
  }
  return fault(kRankDeficient, "covariates are linearly dependent: " + what);
}

// The check on centred sums of squares and products (columns x columns, row-major) over
// count rows and the column means; a column whose centred sum of squares is not positive
// is constant.
Status check_centred(ResponseKind kind, const std::vector<std::string>& names, const std::vector<double>& centred,
                     const std::vector<double>& mean, double count) {
  const std::size_t m = mean.size();
  std::vector<double> scale(m, 0.0);  // 1 / sqrt(centred sum of squares)
  for (std::size_t j = 0; j < m; ++j) {
    const double squares = centred[j * m + j];
    if (!(squares > 0.0)) return constant_fault(kind, names[j], mean[j]);
    scale[j] = 1.0 / std::sqrt(squares);
  }
  // factor: rows of L for the independent columns so far, L L' = their correlations.
  std::vector<std::size_t> independent;
  std::vector<std::vector<double>> factor;
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t s = independent.size();
    std::vector<double> w(s, 0.0);  // L w = correlations of column k with the independent ones
    for (std::size_t a = 0; a < s; ++a) {
      double value = centred[independent[a] * m + k] * scale[independent[a]] * scale[k];
      for (std::size_t b = 0; b < a; ++b) value -= factor[a][b] * w[b];
      w[a] = value / factor[a][a];
    }
    double pivot = 1.0;
    for (std::size_t a = 0; a < s; ++a) pivot -= w[a] * w[a];
    if (pivot > kPivotTolerance) {
      std::vector<double> row = w;
      row.push_back(std::sqrt(pivot));
      factor.push_back(std::move(row));
      independent.push_back(k);
      continue;
    }
    // beta = L'^-1 w: the standardized coefficients of the regression of column k.
    std::vector<double> beta(w);
    for (std::size_t a = s; a-- > 0;) {
      for (std::size_t b = a + 1; b < s; ++b) beta[a] -= factor[b][a] * beta[b];
      beta[a] /= factor[a][a];
    }
    std::vector<std::size_t> involved;
    std::vector<double> coefficient;  // b_j on the columns' own scale
    double intercept = mean[k], magnitude = std::fabs(mean[k]);
    for (std::size_t a = 0; a < s; ++a) {
      if (!(std::fabs(beta[a]) > kInvolvedCoefficient)) continue;
      const std::size_t j = independent[a];
      const double b = beta[a] * scale[j] / scale[k];
      involved.push_back(j);
      coefficient.push_back(b);
      intercept -= b * mean[j];
      magnitude += std::fabs(b * mean[j]);
    }
    const double deviation = 1.0 / (scale[k] * std::sqrt(count));  // standard deviation of column k
    const bool with_intercept = std::fabs(intercept) > kInvolvedCoefficient * (magnitude + deviation);
    return combination_fault(kind, names, k, involved, coefficient, with_intercept);
  }
  return ok_status();
}

}  // namespace

Status check_covariate_rank(const Dataset& data) {
  const std::size_t m = data.columns, n = data.rows;
  if (m == 0 || n == 0) return ok_status();
  for (std::size_t j = 0; j < m; ++j) {
    const double first = data.covariates[j];
    bool constant = true;
    for (std::size_t row = 1; row < n && constant; ++row) constant = data.covariates[row * m + j] == first;
    if (constant) return constant_fault(data.kind, data.column_names[j], first);
  }
  std::vector<double> mean(m, 0.0);
  for (std::size_t row = 0; row < n; ++row) {
    const double* x = data.row_covariates(row);
    for (std::size_t j = 0; j < m; ++j) mean[j] += x[j];
  }
  for (double& value : mean) value /= static_cast<double>(n);
  std::vector<double> centred(m * m, 0.0), d(m, 0.0);
  for (std::size_t row = 0; row < n; ++row) {
    const double* x = data.row_covariates(row);
    for (std::size_t j = 0; j < m; ++j) d[j] = x[j] - mean[j];
    for (std::size_t j = 0; j < m; ++j) {
      for (std::size_t k = j; k < m; ++k) centred[j * m + k] += d[j] * d[k];
    }
  }
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t k = 0; k < j; ++k) centred[j * m + k] = centred[k * m + j];
  }
  return check_centred(data.kind, data.column_names, centred, mean, static_cast<double>(n));
}

Status check_covariate_rank_from_sums(ResponseKind kind, const std::vector<std::string>& names,
                                      const std::vector<double>& cross_product) {
  const std::size_t m = names.size(), size = m + 1;
  if (m == 0) return ok_status();
  if (cross_product.size() != size * size || !(cross_product[0] > 0.0)) {
    return fault(kInvalidArgument, "the covariates' sums do not match their columns");
  }
  const double count = cross_product[0];
  std::vector<double> mean(m, 0.0), centred(m * m, 0.0);
  for (std::size_t j = 0; j < m; ++j) mean[j] = cross_product[j + 1] / count;
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t k = 0; k < m; ++k) {
      centred[j * m + k] = cross_product[(j + 1) * size + k + 1] - count * mean[j] * mean[k];
    }
  }
  for (std::size_t j = 0; j < m; ++j) {
    const double squares = cross_product[(j + 1) * size + j + 1];
    if (centred[j * m + j] <= kSumsConstantTolerance * squares) centred[j * m + j] = 0.0;
  }
  return check_centred(kind, names, centred, mean, count);
}

}  // namespace velmor::engine
