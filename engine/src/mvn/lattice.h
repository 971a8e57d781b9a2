// Rank-1 lattice rules for integration over the unit cube [0,1)^d.
//
// A rule with a prime number of points N and generating vector z has the points
// x_k = frac(k z / N), k = 0..N-1. The shipped vectors (lattice_table.cpp, written by
// engine/tools/make_lattice_table.cpp) are built component by component: z_1 = 1 and each
// further z_j in 1..N-1 minimises the squared worst-case error, given z_1..z_{j-1}, in the
// weighted Korobov space of smoothness 2 with product weights gamma_j = 1 / j^2:
//   e^2(z) = -1 + (1/N) sum_{k=0}^{N-1} prod_j (1 + gamma_j omega(frac(k z_j / N))),
//   omega(x) = 2 pi^2 (x^2 - x + 1/6).
// The search over candidates is the fast construction: with a primitive root g of N the
// candidate sums form a circular convolution of length N - 1, done by a zero-padded FFT,
// so a component costs O(N log N) instead of O(N^2). Limits: prime N, d <= 100 in the
// table; the rules' point counts roughly double from 31 to 1 048 573.
//
// lattice_integral integrates a function over [0,1)^d with these rules, randomized: each
// rule is applied for kLatticeShifts random shifts (x -> frac(x + shift), the shifts drawn
// from a seed), each point periodised by the baker's (tent) transform x -> 1 - |2x - 1|.
// Each rule gives the mean over its shifts and the variance of that mean; the estimate
// is the weighted mean of the last kLatticeCombinedRules rules' means, rule weights
// proportional to N^kLatticeCombinationPower (fixed, so they do not follow the spreads'
// noise; N^3/2 is near the inverse variances for errors falling as N^-0.5 to N^-1, and
// the smaller rules' points are not thrown away: at n = 20 to 50, where the error falls
// about as N^-0.65, the same points give an error about 1.3 times smaller than the last
// rule alone). The error is three standard errors of the weighted mean (from the rules'
// variances), from the second rule on no less than the previous rule's error times
// (N_previous / N)^kLatticeFastestRate, so that the stopping rule does not select a
// spread that is small by chance. Rules are taken in increasing size until, at the
// second rule or later, the error is <= max(abseps, releps * |value|), or the next rule
// would pass max_points evaluations. A rule that misses the tolerance by a little first
// gets more shifts, as many as its spread says are needed (up to kLatticeExtraShifts):
// doubling the rule overshot the points needed by up to 2x (a quarter fewer points at
// n = 10 and 20, abseps 1e-4). Measured on 1320 rectangle probabilities with
// independent references (n = 3..50, one- and two-sided, abseps 1e-4 and 1e-6), the
// actual error exceeded the figure in 0.6 % of cases, by at most 2.1 times.
// Deterministic for a given seed. Points are handed to the integrand in blocks of
// kLatticeBlock (lattice_integral_blocks) or one by one (lattice_integral).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmor::engine::mvn {

// Dimensions and rules of the shipped table.
constexpr int kLatticeDimensions = 100;
constexpr int kLatticeRules = 16;

// Point count (prime) of table rule `rule`, 0 <= rule < kLatticeRules, increasing.
std::uint32_t lattice_points(int rule);

// Generating vector of table rule `rule`: kLatticeDimensions entries in 1..N-1.
const std::uint32_t* lattice_generator(int rule);

// Product weight of component j = 1, 2, ... of the construction criterion.
double lattice_weight(int component);

// omega(x) = 2 pi^2 B_2(x) for x in [0, 1): the one-dimensional kernel of the criterion.
double korobov_kernel(double x);

// Squared worst-case error e^2(z) of the rule (N, z[0..d-1]) in the weighted Korobov
// space above, summed directly over the N points (O(N d)); used to check constructions.
double lattice_squared_error(std::uint32_t points, const std::uint32_t* generator, int dimensions);

// Component-by-component construction of a generating vector of `dimensions` entries for
// the prime `points` (>= 3), by the fast search. Returns false (and leaves `generator`
// empty) when `points` is not an odd prime or `dimensions` < 1.
bool construct_lattice(std::uint32_t points, int dimensions, std::vector<std::uint32_t>& generator);

// Random shifts per rule of lattice_integral: with 20, the three-standard-error band of
// a t with 19 degrees of freedom misses 0.75 % of normal errors (12 shifts: 1.2 %).
constexpr int kLatticeShifts = 20;

// The fastest decay of the error from one rule to the next that the error figure
// credits: N^-3/2 (smooth periodised integrands reach N^-2, those of the rectangle
// probabilities' boundary layers N^-1 or less).
constexpr double kLatticeFastestRate = 1.5;

// Rules whose means make up the estimate (the last ones run), and the power of N that
// weights them. Three rules hold nearly all of the gain: an older rule's weight is
// 2^-1.5 of the next one's while its variance is at most 2 times larger.
constexpr int kLatticeCombinedRules = 3;
constexpr double kLatticeCombinationPower = 1.5;

// A rule whose error misses the tolerance by a little gets more shifts (up to this many,
// half the cost of the next rule), enough by its spread for the tolerance divided by the
// margin, before the next rule is tried.
constexpr int kLatticeExtraShifts = kLatticeShifts;
constexpr double kLatticeExtensionMargin = 1.1;

struct LatticeOptions {
  double abseps = 1e-6;
  double releps = 0;
  std::uint64_t seed = 0;
  // Evaluations over all shifts and rules; the first rule (kLatticeShifts x 31) always runs,
  // and a tolerance is met at the second rule at the earliest.
  std::size_t max_points = std::size_t{1} << 25;
};

struct LatticeIntegral {
  double value = 0;        // weighted mean of the last rules' means over their shifts
  double error = 0;        // three standard errors of it
  std::size_t points = 0;  // integrand evaluations
  bool met = false;        // error <= max(abseps, releps * |value|)
};

// splitmix64: a small generator of 64-bit words; uniform doubles in [0, 1) from the top
// 53 bits. Draws the shifts of lattice_integral.
struct LatticeShiftGenerator {
  std::uint64_t state;

  double uniform()
  {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
  }
};

// Points handed to a block integrand at a time.
constexpr int kLatticeBlock = 16;

// The randomized lattice integral described above, over blocks of points: the integrand
// is called as integrand(const double* w, int count, double* values) with w holding
// `dimensions` rows of kLatticeBlock coordinates (point p's coordinate j at
// w[j * kLatticeBlock + p], already periodised) and writes values[0..kLatticeBlock).
// Only the first `count` points count; the others repeat valid points, so the integrand
// may run every lane. 1 <= dimensions <= kLatticeDimensions.
// A LatticeRun takes the rules one at a time, so that a caller may run several integrands
// side by side for a few rules and go on with one of them; run to its end it is
// lattice_integral_blocks, bit for bit.
template <class BlockIntegrand>
class LatticeRun {
 public:
  LatticeRun(int dimensions, BlockIntegrand integrand, const LatticeOptions& options)
      : dimensions_(dimensions),
        integrand_(integrand),
        options_(options),
        generator_{options.seed},
        shift_(dimensions),
        w_(static_cast<std::size_t>(dimensions) * kLatticeBlock),
        first_residue_(static_cast<std::size_t>(dimensions) * kLatticeBlock),
        residue_(static_cast<std::size_t>(dimensions) * kLatticeBlock),
        block_step_(dimensions),
        wrap_from_(dimensions)
  {
  }

  // Runs the next rule (with its extra shifts); false once the integral is done: the
  // tolerance met, the last rule run, or the next rule beyond max_points.
  bool next_rule()
  {
    if (done_)
      return false;
    run_rule();
    ++rule_;
    done_ = result_.met || rule_ >= kLatticeRules ||
            result_.points + static_cast<std::size_t>(lattice_points(rule_)) * kLatticeShifts > options_.max_points;
    return !done_;
  }

  const LatticeIntegral& result() const { return result_; }
  int rules_run() const { return rule_; }  // the next rule to run
  bool done() const { return done_; }
  // A new cap on the evaluations (of this run), for the rules still to come.
  void set_max_points(std::size_t max_points) { options_.max_points = max_points; }

 private:
  // The mean of the integrand over the current rule's points under one new random shift.
  // Point i's coordinate j comes from the residue i z_j mod N. Each lane of a block keeps
  // its own residues and steps them by kLatticeBlock z_j mod N per block: integer
  // additions without a dependence from lane to lane, which vectorise. The lanes past
  // the last point of a rule run on into the next points mod N, valid points again.
  // wrap_from_[j]: the smallest residue r whose shifted coordinate r / N + shift_j is >= 1
  // (N when none is). The coordinate rounds monotonically in r, so the wrap is the
  // integer comparison r >= wrap_from_[j], which vectorises where the double one does not.
  double shifted_mean()
  {
    const double inverse_points = 1.0 / points_;
    const std::int32_t modulus = static_cast<std::int32_t>(points_);  // below 2^21
    for (int j = 0; j < dimensions_; ++j) {
      shift_[j] = generator_.uniform();
      std::int32_t r = static_cast<std::int32_t>((1 - shift_[j]) * points_);
      r = r < 0 ? 0 : (r > modulus ? modulus : r);
      while (r > 0 && (r - 1) * inverse_points + shift_[j] >= 1)
        --r;
      while (r < modulus && !(r * inverse_points + shift_[j] >= 1))
        ++r;
      wrap_from_[j] = r;
    }
    residue_ = first_residue_;
    double values[kLatticeBlock];
    double sum = 0;
    for (std::uint32_t first = 0; first < points_; first += kLatticeBlock) {
      const int count = points_ - first < kLatticeBlock ? static_cast<int>(points_ - first) : kLatticeBlock;
      for (int j = 0; j < dimensions_; ++j) {
        std::int32_t* lane_residue = &residue_[static_cast<std::size_t>(j) * kLatticeBlock];
        double* row = &w_[static_cast<std::size_t>(j) * kLatticeBlock];
        const double shift_j = shift_[j];
        const std::int32_t step = block_step_[j];
        const std::int32_t wrap_j = wrap_from_[j];
        // Without branches or selects, so that the compiler vectorises the loop: the
        // sign bit of r - wrap_j (both below 2^21) gives the wrap 0 or 1, subtracted
        // from x (x - 0 is x exactly); the residue steps back by N through a mask.
        for (int p = 0; p < kLatticeBlock; ++p) {
          const std::int32_t r = lane_residue[p];
          const std::int32_t wrap = 1 + ((r - wrap_j) >> 31);
          const double x = r * inverse_points + shift_j - static_cast<double>(wrap);
          row[p] = 1 - std::fabs(2 * x - 1);  // baker's transform
          const std::int32_t next = r + step;
          lane_residue[p] = next - (modulus & -static_cast<std::int32_t>(next >= modulus));
        }
      }
      integrand_(static_cast<const double*>(w_.data()), count, values);
      for (int p = 0; p < count; ++p)
        sum += values[p];
    }
    return sum * inverse_points;
  }

  // This rule's mean and variance from its shifts so far, then the weighted mean of the
  // rules' means and three standard errors of it, sum w^2 v / (sum w)^2, weights
  // (N_k / N)^kLatticeCombinationPower; the rules' shifts are independent.
  void combine()
  {
    double mean = 0;
    for (int s = 0; s < shifts_; ++s)
      mean += estimates_[s];
    mean /= shifts_;
    double squares = 0;
    for (int s = 0; s < shifts_; ++s)
      squares += (estimates_[s] - mean) * (estimates_[s] - mean);
    shift_variance_ = squares / (shifts_ - 1);
    rule_mean_[0] = mean;
    rule_variance_[0] = shift_variance_ / shifts_;
    double weighted_mean = 0, weighted_variance = 0;
    weight_sum_ = 0;
    other_variance_ = 0;
    for (int k = 0; k < rules_combined_; ++k) {
      const double weight = std::pow(rule_points_[k] / points_, kLatticeCombinationPower);
      weight_sum_ += weight;
      weighted_mean += weight * rule_mean_[k];
      weighted_variance += weight * weight * rule_variance_[k];
      if (k > 0)
        other_variance_ += weight * weight * rule_variance_[k];
    }
    result_.value = weighted_mean / weight_sum_;
    const double spread_error = 3 * std::sqrt(weighted_variance) / weight_sum_;
    result_.error = rule_ == 0 ? spread_error : std::fmax(spread_error, error_floor_);
    result_.met = rule_ >= 1 && result_.error <= std::fmax(options_.abseps, options_.releps * std::fabs(result_.value));
  }

  void run_rule()
  {
    points_ = lattice_points(rule_);
    const std::uint32_t* z = lattice_generator(rule_);
    const std::int32_t modulus = static_cast<std::int32_t>(points_);
    for (int j = 0; j < dimensions_; ++j) {
      std::int32_t r = 0;
      for (int p = 0; p < kLatticeBlock; ++p) {
        first_residue_[j * kLatticeBlock + p] = r;
        r += static_cast<std::int32_t>(z[j]);
        r = r >= modulus ? r - modulus : r;
      }
      block_step_[j] = r;
    }
    for (shifts_ = 0; shifts_ < kLatticeShifts; ++shifts_)
      estimates_[shifts_] = shifted_mean();
    result_.points += static_cast<std::size_t>(points_) * kLatticeShifts;
    for (int k = kLatticeCombinedRules - 1; k > 0; --k) {
      rule_mean_[k] = rule_mean_[k - 1];
      rule_variance_[k] = rule_variance_[k - 1];
      rule_points_[k] = rule_points_[k - 1];
    }
    rules_combined_ = rules_combined_ < kLatticeCombinedRules ? rules_combined_ + 1 : rules_combined_;
    rule_points_[0] = points_;
    // From the second rule on, the error is no less than the previous rule's error scaled
    // by (N_previous / N)^kLatticeFastestRate. The previous rule's shifts are independent
    // of this one's, so a spread that came out small by chance (or a skewed spread, from
    // a narrow feature that few points hit) neither stops the integration nor is
    // reported alone.
    error_floor_ = rule_ == 0 ? 0.0
                              : result_.error * std::pow(static_cast<double>(lattice_points(rule_ - 1)) / points_,
                                                         kLatticeFastestRate);
    combine();
    // Short of the tolerance by a little: more shifts of this rule, as many as the spread
    // predicts with kLatticeExtensionMargin to spare, when that is at most
    // kLatticeExtraShifts (a fraction of the next rule's cost) and the floor allows it.
    // Its weight is 1, so 3 sqrt((other + v / m) / W^2) <= tolerance / margin gives the
    // number of shifts m.
    const double tolerance = std::fmax(options_.abseps, options_.releps * std::fabs(result_.value));
    if (!result_.met && rule_ >= 1 && error_floor_ * kLatticeExtensionMargin < tolerance) {
      const double allowed = tolerance / (3 * kLatticeExtensionMargin) * weight_sum_;
      const double room = allowed * allowed - other_variance_;
      const bool reachable = room > 0 && shift_variance_ / room <= shifts_ + kLatticeExtraShifts;
      const int extra = reachable ? static_cast<int>(std::ceil(shift_variance_ / room)) - shifts_ : 0;
      if (extra > 0 && result_.points + static_cast<std::size_t>(points_) * extra <= options_.max_points) {
        for (; shifts_ < kLatticeShifts + extra; ++shifts_)
          estimates_[shifts_] = shifted_mean();
        result_.points += static_cast<std::size_t>(points_) * extra;
        combine();
      }
    }
  }

  int dimensions_;
  BlockIntegrand integrand_;
  LatticeOptions options_;
  LatticeShiftGenerator generator_;
  std::vector<double> shift_, w_;
  std::vector<std::int32_t> first_residue_, residue_, block_step_, wrap_from_;
  LatticeIntegral result_;
  int rule_ = 0;  // the next rule to run
  bool done_ = false;
  // The current rule: its points, its shifts' means, their variance.
  std::uint32_t points_ = 0;
  int shifts_ = 0;
  double estimates_[kLatticeShifts + kLatticeExtraShifts];
  double shift_variance_ = 0;  // of one shift's mean, this rule
  double other_variance_ = 0;  // sum w^2 v over the older rules
  double weight_sum_ = 0;
  double error_floor_ = 0;
  // The last rules' means, variances of the means and point counts, newest first.
  double rule_mean_[kLatticeCombinedRules], rule_variance_[kLatticeCombinedRules];
  double rule_points_[kLatticeCombinedRules];
  int rules_combined_ = 0;
};

template <class BlockIntegrand>
LatticeIntegral lattice_integral_blocks(int dimensions, BlockIntegrand&& integrand, const LatticeOptions& options)
{
  LatticeRun<BlockIntegrand&> run(dimensions, integrand, options);
  while (run.next_rule()) {
  }
  return run.result();
}

// The same integral of a pointwise integrand, called as integrand(const double* w) with
// w in [0,1]^dimensions (already periodised); 1 <= dimensions <= kLatticeDimensions.
template <class Integrand>
LatticeIntegral lattice_integral(int dimensions, Integrand&& integrand, const LatticeOptions& options)
{
  std::vector<double> point(dimensions);
  auto block = [&](const double* w, int count, double* values) {
    for (int p = 0; p < count; ++p) {
      for (int j = 0; j < dimensions; ++j)
        point[j] = w[j * kLatticeBlock + p];
      values[p] = integrand(static_cast<const double*>(point.data()));
    }
  };
  return lattice_integral_blocks(dimensions, block, options);
}

}  // namespace velmor::engine::mvn
