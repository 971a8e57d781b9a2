// Inference at an optimum of a negative log-likelihood (nll) in unconstrained theta:
//   - observed information H = the Hessian of the nll, by central differences of its
//     gradient with Richardson extrapolation, column j from steps 2h, h and h/2
//     (h = relative_step * max(|theta_j|, 1)): R(h) = (4 D(h/2) - D(h)) / 3 is reported,
//     and its difference from R(2h) = (4 D(h) - D(2h)) / 3, scaled by sqrt(|H_ii H_jj|),
//     measures the stability of the step; H is symmetrised, (H + H') / 2. 6 p gradients;
//   - positive definiteness by Cholesky (a pivot at or below p * machine epsilon times its
//     diagonal entry counts as singular); if H is not positive definite no standard errors
//     are given, and the result says so;
//   - model-based covariance H^-1, cluster-robust sandwich H^-1 (sum_c m_c s_c s_c') H^-1
//     from the score s_c of each distinct cluster (pattern) with its multiplicity m_c
//     (or from that sum, the meat, formed elsewhere, e.g. over partitions of the data);
//   - both carried to the natural scale by the delta method, J C J' (J = d natural / d theta);
//   - standard errors, z, two-sided normal p-values and 95 % Wald intervals on the natural
//     scale (an interval of a correlation may cross its range, as Wald intervals do);
//   - log-likelihood, AIC = 2 nll + 2 k and BIC = 2 nll + k log(n), with n the number of
//     observations (individual responses, not clusters) and k the number of parameters.
// Matrices are p x p, row-major. Sums run in a fixed order (over clusters in the order
// given), so results do not depend on who computed the scores. No small-sample factor
// G / (G - 1) is applied to the sandwich.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "status.h"

namespace velmor::engine {

// Fault codes of the inference (80..89).
enum InferenceCode : int {
  kInferenceWrongLength = 80,    // a vector or matrix does not match the parameter count
  kInferenceNonFinite = 81,      // a gradient, score, multiplicity or estimate is NaN or infinite
  kNotPositiveDefinite = 82,     // the observed information is not positive definite
  kInferenceInvalidArgument = 83,  // a step, tolerance, multiplicity or count out of range
};

// Gradient of the nll by theta.
using GradientFunction = std::function<Status(const std::vector<double>& theta, std::vector<double>& gradient)>;

struct InformationOptions {
  double relative_step = 1e-3;        // h of the middle difference, relative to max(|theta_j|, 1)
  double stability_tolerance = 1e-3;  // largest scaled difference between R(h) and R(2h) deemed stable
};

struct ObservedInformation {
  std::vector<double> matrix;  // symmetrised Hessian of the nll
  double instability = 0.0;    // largest scaled difference between R(h) and R(2h)
  bool stable = false;         // instability <= stability_tolerance
};

Status observed_information(const GradientFunction& gradient, const std::vector<double>& theta,
                            const InformationOptions& options, ObservedInformation& information);

// Lower Cholesky factor of a symmetric positive definite p x p matrix; kNotPositiveDefinite
// naming the first pivot that fails.
Status cholesky_factor(const std::vector<double>& matrix, int p, std::vector<double>& factor);
// Inverse of a symmetric positive definite matrix through its Cholesky factor.
Status inverse_positive_definite(const std::vector<double>& matrix, int p, std::vector<double>& inverse);

// bread * (sum_c m_c s_c s_c') * bread; scores holds one row of p entries per cluster.
Status sandwich_covariance(const std::vector<double>& bread, int p, const std::vector<double>& scores,
                           const std::vector<double>& multiplicities, std::vector<double>& covariance);
// bread * meat * bread for a meat already summed (p x p).
Status sandwich_of_meat(const std::vector<double>& bread, int p, const std::vector<double>& meat,
                        std::vector<double>& covariance);

// J C J' for a q x p Jacobian J and a p x p covariance C.
Status delta_method(const std::vector<double>& covariance, int p, const std::vector<double>& jacobian, int q,
                    std::vector<double>& result);

struct WaldRow {
  double estimate = 0.0;
  double se = 0.0;
  double z = 0.0;
  double p_value = 0.0;
  double lower = 0.0;  // 95 % interval
  double upper = 0.0;
};

// One row per estimate from the diagonal of covariance.
std::vector<WaldRow> wald_table(const std::vector<double>& estimates, const std::vector<double>& covariance);

struct InformationCriteria {
  double log_likelihood = 0.0;
  double aic = 0.0;
  double bic = 0.0;
};

InformationCriteria information_criteria(double nll, int parameters, long observations);

struct InferenceInput {
  GradientFunction gradient;           // of the nll by theta
  std::vector<double> theta;           // the optimum
  double nll = 0.0;                    // the nll there
  std::vector<double> natural;         // the estimates on the natural scale
  std::vector<double> jacobian;        // d natural / d theta at the optimum, p x p
  std::vector<double> scores;          // per distinct cluster, p entries each; empty: no sandwich
  std::vector<double> multiplicities;  // how many clusters each score row stands for
  std::vector<double> meat;            // or sum_c m_c s_c s_c' itself, p x p (used when not empty)
  long observations = 0;               // n of the BIC
  InformationOptions options;
  // The observed information when the caller has it already (at theta, or within a Newton
  // step of it); nullptr: computed here from the gradient.
  const ObservedInformation* information = nullptr;
};

struct InferenceResult {
  Status status;                    // kNotPositiveDefinite: no standard errors below
  ObservedInformation information;  // on the theta scale
  bool standard_errors = false;     // the covariances and the tables' se columns are filled
  std::vector<double> covariance;         // model-based, natural scale
  std::vector<double> robust_covariance;  // sandwich, natural scale (empty without scores)
  std::vector<WaldRow> model;             // estimates with model-based se (se NaN without)
  std::vector<WaldRow> robust;            // with sandwich se (empty without scores)
  InformationCriteria criteria;
  int parameters = 0;
  long observations = 0;
};

InferenceResult infer(const InferenceInput& input);

}  // namespace velmor::engine
