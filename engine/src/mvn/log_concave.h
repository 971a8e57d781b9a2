// The integral of a log-concave function over a finite interval, given its log, in
// log-scaled form so that the integral may lie far below the smallest double.
//
// Method: the peak x* of log f is found by golden-section search (log f is concave, so
// unimodal); on each side the points where log f has dropped by 0.5 (about one scale
// length) and by kTruncationDrop are found by bisection (log f is monotone there), the
// latter closing the range (the rest of a log-concave tail beyond a drop of 46 is below
// e^-46 of the peak's mass scale). exp(log f - log f(x*)) is then integrated on those
// pieces by adaptive bisection, each piece by 20-point Gauss-Legendre with the 10-point
// rule's difference as its error, splitting the piece of largest error until the sum of
// errors is below the relative tolerance times the integral (a tolerance no finer than
// the rounding of exp(log f) where log f is large), or below the absolute tolerance, or
// kMaxPieces is reached.
// Should the integrand rise above the peak found by more than e, the pieces are done
// again in the new units. The error figure is that sum (a generous bound on the
// 20-point rule's error) plus the truncated mass. Limits: f must be log-concave on [lo, hi]; a kink or edge much
// narrower than 1e-9 of the range is found only through the bisection points.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmor::engine::mvn {

struct LogScaledIntegral {
  double log_value = -std::numeric_limits<double>::infinity();  // log of the integral
  double relative_error = 0.0;                                  // estimate, relative to the integral
};

namespace detail {

// Gauss-Legendre nodes in (0, 1) and weights on [-1, 1], one of each +-node pair.
constexpr double kGaussLegendre10[5][2] = {
    {0.97390652851717172, 0.066671344308688138}, {0.86506336668898451, 0.14945134915058059},
    {0.67940956829902441, 0.21908636251598204},  {0.43339539412924719, 0.26926671930999636},
    {0.14887433898163121, 0.29552422471475287}};
constexpr double kGaussLegendre20[10][2] = {
    {0.99312859918509492, 0.017614007139152118}, {0.96397192727791379, 0.040601429800386941},
    {0.91223442825132591, 0.062672048334109064}, {0.83911697182221882, 0.083276741576704749},
    {0.74633190646015079, 0.10193011981724044},  {0.63605368072651503, 0.11819453196151842},
    {0.5108670019508271, 0.13168863844917663},   {0.37370608871541956, 0.14209610931838205},
    {0.22778585114164508, 0.14917298647260375},  {0.076526521133497334, 0.15275338713072585}};

constexpr int kGoldenSteps = 32;     // brackets the peak to 2e-7 of the range
constexpr int kBisectionSteps = 16;  // break points to 2e-5 of their bracket
constexpr double kScaleDrop = 0.5;
constexpr double kTruncationDrop = 46.0;
constexpr int kMaxPieces = 96;
constexpr double kLogRounding = 8.0 * std::numeric_limits<double>::epsilon();
constexpr double kRescaleMargin = 1.0;
constexpr int kMaxPasses = 4;

struct Piece {
  double lo, hi, value, error;
};

template <class LogF>
Piece integrate_piece(const LogF& log_f, double log_peak, double lo, double hi) {
  double half = 0.5 * (hi - lo);
  double mid = 0.5 * (hi + lo);
  double coarse = 0.0;
  for (const auto& node : kGaussLegendre10) {
    double dx = half * node[0];
    coarse += node[1] * (std::exp(log_f(mid - dx) - log_peak) + std::exp(log_f(mid + dx) - log_peak));
  }
  double fine = 0.0;
  for (const auto& node : kGaussLegendre20) {
    double dx = half * node[0];
    fine += node[1] * (std::exp(log_f(mid - dx) - log_peak) + std::exp(log_f(mid + dx) - log_peak));
  }
  return Piece{lo, hi, fine * half, std::fabs(fine - coarse) * half};
}

// Between from (log f >= level) and to (log f(to) < level), a point at most one
// bisection step beyond the crossing of level, on the side where log f < level (so that
// everything past it is below level, log f being monotone there).
template <class LogF>
double crossing(const LogF& log_f, double from, double to, double level) {
  for (int step = 0; step < kBisectionSteps; ++step) {
    double mid = 0.5 * (from + to);
    if (log_f(mid) >= level) {
      from = mid;
    } else {
      to = mid;
    }
  }
  return to;
}

}  // namespace detail

// lo < hi, both finite. The tolerances bound the sum of the pieces' error estimates.
template <class LogF>
LogScaledIntegral integrate_log_concave(const LogF& log_f, double lo, double hi, double relative_tolerance,
                                        double absolute_tolerance) {
  using namespace detail;
  LogScaledIntegral result;
  if (!(lo < hi)) return result;

  // Golden-section search for the peak.
  const double golden = 0.5 * (std::sqrt(5.0) - 1.0);
  double left = lo, right = hi;
  double x1 = right - golden * (right - left), x2 = left + golden * (right - left);
  double f1 = log_f(x1), f2 = log_f(x2);
  for (int step = 0; step < kGoldenSteps; ++step) {
    if (f1 < f2) {
      left = x1;
      x1 = x2;
      f1 = f2;
      x2 = left + golden * (right - left);
      f2 = log_f(x2);
    } else {
      right = x2;
      x2 = x1;
      f2 = f1;
      x1 = right - golden * (right - left);
      f1 = log_f(x1);
    }
  }
  double peak = f1 < f2 ? x2 : x1;
  double log_peak = f1 < f2 ? f2 : f1;
  double f_lo = log_f(lo), f_hi = log_f(hi);
  if (f_lo > log_peak) peak = lo, log_peak = f_lo;
  if (f_hi > log_peak) peak = hi, log_peak = f_hi;
  if (!(log_peak > -std::numeric_limits<double>::infinity())) return result;

  // Break points: truncation end, scale point, peak, scale point, truncation end.
  double breaks[5];
  double truncation = log_peak - kTruncationDrop, scale = log_peak - kScaleDrop;
  breaks[0] = f_lo >= truncation ? lo : crossing(log_f, peak, lo, truncation);
  breaks[1] = f_lo >= scale ? lo : crossing(log_f, peak, breaks[0], scale);
  breaks[2] = peak;
  breaks[4] = f_hi >= truncation ? hi : crossing(log_f, peak, hi, truncation);
  breaks[3] = f_hi >= scale ? hi : crossing(log_f, peak, breaks[4], scale);

  // The pieces, integrated in units of exp(log_peak); should a node rise above the peak
  // found by the search (which brackets it only to a fraction of the range), all over
  // again in the units of the highest value seen.
  Piece pieces[kMaxPieces];
  double total = 0.0, error = 0.0;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    double highest = log_peak;
    auto tracked = [&](double x) {
      double value = log_f(x);
      if (value > highest) highest = value;
      return value;
    };
    int count = 0;
    for (int i = 0; i < 4; ++i) {
      if (breaks[i + 1] > breaks[i]) pieces[count++] = integrate_piece(tracked, log_peak, breaks[i], breaks[i + 1]);
    }
    // The absolute tolerance in the units of the scaled integrand; the relative one no
    // finer than the rounding of the integrand, exp of a log of size |log_peak| (which
    // carries an error of about kLogRounding |log_peak|).
    double scaled_absolute = absolute_tolerance * std::exp(-log_peak);
    double tolerance = std::max(relative_tolerance, kLogRounding * std::fabs(log_peak));
    for (;;) {
      total = 0.0;
      error = 0.0;
      int worst = 0;
      for (int i = 0; i < count; ++i) {
        total += pieces[i].value;
        error += pieces[i].error;
        if (pieces[i].error > pieces[worst].error) worst = i;
      }
      if (count == 0 || error <= tolerance * total || error <= scaled_absolute || count + 1 > kMaxPieces ||
          highest > log_peak + kRescaleMargin) {
        break;
      }
      Piece split = pieces[worst];
      double mid = 0.5 * (split.lo + split.hi);
      if (!(mid > split.lo && mid < split.hi)) break;
      pieces[worst] = integrate_piece(tracked, log_peak, split.lo, mid);
      pieces[count++] = integrate_piece(tracked, log_peak, mid, split.hi);
    }
    if (!(highest > log_peak + kRescaleMargin)) break;
    log_peak = highest;
  }
  if (!std::isfinite(total)) return result;
  if (!(total > 0.0)) return result;
  // Truncated tails: at most e^-46 of the peak times a scale length on each side.
  double scale_length = (breaks[3] - breaks[1]) > 0.0 ? (breaks[3] - breaks[1]) : (hi - lo);
  double truncated = 2.0 * std::exp(-kTruncationDrop) * (breaks[4] - breaks[0] + scale_length);
  result.log_value = log_peak + std::log(total);
  result.relative_error = (error + truncated) / total;
  return result;
}

}  // namespace velmor::engine::mvn
