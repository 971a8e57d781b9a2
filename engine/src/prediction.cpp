// Prediction of one row (see prediction.h).
#include "prediction.h"

#include <cmath>
#include <limits>

#include "velmor.h"

namespace velmor::engine {

// Forms eta first and only then, if asked, spreads it over the categories, so a null probability
// costs just the dot product.
void predict_row(bool binary, int categories, std::size_t columns, const double* natural, const double* x,
                 double* eta_out, double* probability) {
  // With 4 ordinal categories the cut-points fill natural[0..2], so natural[3] multiplies x[0].
  const std::size_t first = binary ? 1 : static_cast<std::size_t>(categories - 1);
  double eta = binary ? natural[0] : 0.0;
  for (std::size_t j = 0; j < columns; ++j) eta = eta + natural[first + j] * x[j];
  *eta_out = eta;
  if (probability == nullptr) return;
  if (binary) {
    probability[0] = pnorms(-eta);
    probability[1] = pnorms(eta);
    return;
  }
  const double infinity = std::numeric_limits<double>::infinity();
  for (int c = 1; c <= categories; ++c) {
    const double lower = c == 1 ? -infinity : natural[c - 2] + eta;
    const double upper = c == categories ? infinity : natural[c - 1] + eta;
    if (std::isinf(lower)) {
      probability[c - 1] = pnorms(upper);
    } else if (std::isinf(upper)) {
      probability[c - 1] = pnorms(-lower);
    } else if (lower > 0) {
      // At bounds 9 and 10 both upper-side values round to 1 and would subtract to 0; the mirrored
      // tails leave about 1e-19.
      probability[c - 1] = pnorms(-lower) - pnorms(-upper);
    } else {
      probability[c - 1] = pnorms(upper) - pnorms(lower);
    }
  }
}

}  // namespace velmor::engine
