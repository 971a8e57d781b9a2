// Diagnostics of degenerate fits: the separation certificate on the linear predictors of
// the fitted direction (see diagnostics.h).
#include "diagnostics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace velmor::engine {

namespace {

constexpr double kNamedShareOfLargest = 0.1;  // covariates named: effects at least this share of the largest

// Standard deviation of each covariate over the rows.
std::vector<double> column_deviations(const Dataset& data) {
  const std::size_t m = data.columns, n = data.rows;
  std::vector<double> mean(m, 0.0), squares(m, 0.0);
  for (std::size_t row = 0; row < n; ++row) {
    for (std::size_t j = 0; j < m; ++j) mean[j] += data.row_covariates(row)[j];
  }
  for (double& value : mean) value /= static_cast<double>(n);
  for (std::size_t row = 0; row < n; ++row) {
    for (std::size_t j = 0; j < m; ++j) {
      const double d = data.row_covariates(row)[j] - mean[j];
      squares[j] += d * d;
    }
  }
  for (double& value : squares) value = std::sqrt(value / static_cast<double>(n));
  return squares;
}

// How the scores x'd of the rows order the responses: separated when, for every
// dichotomy y <= c against y > c, the highest score below is at most the lowest above,
// and the scores are not all equal; complete_at: the first c whose two groups do not
// meet (0: none, the separation is quasi-complete).
struct Ordering {
  bool separated = false;
  int complete_at = 0;
};

Ordering ordering_of(const Dataset& data, const std::vector<double>& score) {
  const int categories = data.categories;
  const int lowest = data.kind == ResponseKind::binary ? 0 : 1;
  // Per category, the lowest and highest score of its rows.
  std::vector<double> low(categories, HUGE_VAL), high(categories, -HUGE_VAL);
  double lowest_score = HUGE_VAL, highest_score = -HUGE_VAL;
  for (std::size_t row = 0; row < data.rows; ++row) {
    const int k = data.response[row] - lowest;
    low[k] = std::min(low[k], score[row]);
    high[k] = std::max(high[k], score[row]);
    lowest_score = std::min(lowest_score, score[row]);
    highest_score = std::max(highest_score, score[row]);
  }
  Ordering ordering;
  if (!(highest_score > lowest_score)) return ordering;
  double highest_below = -HUGE_VAL;
  for (int c = 1; c < categories; ++c) {
    highest_below = std::max(highest_below, high[c - 1]);
    double lowest_above = HUGE_VAL;
    for (int k = c; k < categories; ++k) lowest_above = std::min(lowest_above, low[k]);
    if (!(highest_below <= lowest_above)) return ordering;
    if (ordering.complete_at == 0 && highest_below < lowest_above) ordering.complete_at = c;
  }
  ordering.separated = true;
  return ordering;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) text += (i > 0 ? ", " : "") + names[i];
  return text;
}

}  // namespace

std::string separation_message(const Dataset& data, const std::vector<double>& natural) {
  const std::size_t m = data.columns, n = data.rows;
  const bool binary = data.kind == ResponseKind::binary;
  const std::size_t first = binary ? 1 : static_cast<std::size_t>(data.categories - 1);
  if (m == 0 || n == 0 || natural.size() < first + m) return "";
  for (std::size_t i = 0; i < first + m; ++i) {
    if (!std::isfinite(natural[i])) return "";
  }
  // Directions in the coefficients, oriented so that higher responses go with higher
  // scores (binary P(y = 1) = Phi(intercept + x'b); ordinal P(y <= c) = Phi(cut_c + x'b)):
  // the covariates of large effect alone, all of them, each one alone.
  const double orientation = binary ? 1.0 : -1.0;
  const std::vector<double> deviation = column_deviations(data);
  double largest = 0.0;
  for (std::size_t j = 0; j < m; ++j) largest = std::max(largest, std::fabs(natural[first + j]) * deviation[j]);
  if (!(largest > 0.0)) return "";
  std::vector<std::vector<double>> directions;
  std::vector<double> large(m, 0.0), all(m, 0.0);
  for (std::size_t j = 0; j < m; ++j) {
    all[j] = orientation * natural[first + j];
    if (std::fabs(natural[first + j]) * deviation[j] >= kNamedShareOfLargest * largest) large[j] = all[j];
  }
  directions.push_back(large);
  directions.push_back(all);
  for (std::size_t j = 0; j < m; ++j) {
    if (all[j] == 0.0) continue;
    std::vector<double> single(m, 0.0);
    single[j] = all[j];
    directions.push_back(single);
  }

  std::vector<double> score(n, 0.0);
  for (const std::vector<double>& d : directions) {
    std::vector<std::size_t> used;  // the direction's non-zero components
    for (std::size_t j = 0; j < m; ++j) {
      if (d[j] != 0.0) used.push_back(j);
    }
    for (std::size_t row = 0; row < n; ++row) {
      double value = 0.0;
      for (std::size_t j : used) value = value + d[j] * data.row_covariates(row)[j];
      score[row] = value;
    }
    const Ordering ordering = ordering_of(data, score);
    if (!ordering.separated) continue;
    std::vector<std::string> named;
    for (std::size_t j = 0; j < m; ++j) {
      if (d[j] != 0.0 && std::fabs(d[j]) * deviation[j] >= kNamedShareOfLargest * largest) {
        named.push_back(data.column_names[j]);
      }
    }
    if (named.empty()) {  // a single covariate of small effect
      for (std::size_t j = 0; j < m; ++j) {
        if (d[j] != 0.0) named.push_back(data.column_names[j]);
      }
    }
    std::string what;
    if (ordering.complete_at == 0) {
      what = "the responses are quasi-completely separated";
    } else if (binary) {
      what = "the responses are separated";
    } else {
      const std::string c = std::to_string(ordering.complete_at);
      what = "the responses y > " + c + " are separated from y <= " + c;
    }
    const std::string who = (named.size() == 1 ? "the covariate (" : "the covariates (") + joined(named) + ")";
    return what + " by " + who + ": estimates diverge; standard errors withheld";
  }
  return "";
}

}  // namespace velmor::engine
