// The engine's C interface (velmor_engine.h): the model handle holds a copy of the data
// as a Dataset with its patterns under the chosen structure and the options; a fit runs
// fit_model on them and keeps its FitResult behind the fit handle. Every entry checks its
// pointers and arguments, catches every exception (no memory -> VELMOR_E_MEMORY, anything
// else -> VELMOR_E_TASK) and keeps the message of a fault; nothing is printed. The
// handles are defined in handles.h; the entries of fits over partitions are in
// partitioned_api.cpp.
// A model's setters must not run while it is fitted; fits and velmor_model_nll only read
// it (the message of a failing velmor_model_nll is written under a lock).
#include "velmor_engine.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "data.h"
#include "fit.h"
#include "guarded.h"
#include "handles.h"
#include "patterns.h"
#include "prediction.h"
#include "rank.h"

#ifndef VELMOR_ENGINE_VERSION
// Used only when the build passes no version of its own; velmor_engine_version returns this text
// as it stands.
#define VELMOR_ENGINE_VERSION "0.0.0"
#endif

using velmor::engine::Dataset;
using velmor::engine::FitResult;
using velmor::engine::FitSettings;
using velmor::engine::guarded;
using velmor::engine::PatternSet;
using velmor::engine::Status;
using velmor::engine::Structure;

using velmor::engine::kDefaultEvaluations;
using velmor::engine::kDefaultGradientTolerance;
using velmor::engine::kDefaultIterations;

namespace {

// Fills outputs that have no valid value, so a caller who ignores the return code meets NaN and
// not a plausible number left over in the buffer.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

Status argument_fault(const std::string& message) { return velmor::engine::fault(VELMOR_E_ARGUMENT, message); }

// Writes *structure only for a known code. velmor_model_set_structure passes an uninitialised
// variable, so the result must be tested before that variable is read.
bool structure_from_code(int code, Structure* structure) {
  switch (code) {
    case VELMOR_INDEPENDENCE: *structure = Structure::independence; return true;
    case VELMOR_EXCHANGEABLE: *structure = Structure::exchangeable; return true;
    case VELMOR_AR1: *structure = Structure::ar1; return true;
    case VELMOR_UNSTRUCTURED: *structure = Structure::unstructured; return true;
  }
  return false;
}

bool known_likelihood(int likelihood) {
  return likelihood == VELMOR_LIKELIHOOD_APPROX || likelihood == VELMOR_LIKELIHOOD_EXACT;
}

// The inverse of structure_from_code, used to record in the fit which structure it ran with. A
// structure added to one switch has to be added to the other, or the fit reports -1.
int structure_code(Structure structure) {
  switch (structure) {
    case Structure::independence: return VELMOR_INDEPENDENCE;
    case Structure::exchangeable: return VELMOR_EXCHANGEABLE;
    case Structure::ar1: return VELMOR_AR1;
    case Structure::unstructured: return VELMOR_UNSTRUCTURED;
  }
  return -1;
}

}  // namespace

extern "C" {

// No exception may cross into C, so a failed allocation or constructor comes back as null. There
// is no handle yet to hold a message, and null is the caller's only sign of failure.
velmor_model* velmor_model_create(void) {
  try {
    return new velmor_model();
  } catch (...) {
    return nullptr;
  }
}

void velmor_model_free(velmor_model* model) { delete model; }

// Replaces the model's data in full. The old data and start values go first, so a refused call
// leaves the model without data and not with its former set. The new data passes through
// build_dataset, then the rank check unless a partition is active, then refresh, and a failure in
// any of them ends the call with that status.
int velmor_model_set_data(velmor_model* model, int response_kind, int categories, size_t rows, size_t columns,
                          const double* response, const double* covariates, const char* const* column_names,
                          const int64_t* cluster, const double* position, const double* weight) {
  // A message is kept in the model, so with a null model only the code can be returned.
  if (model == nullptr) return VELMOR_E_ARGUMENT;
  return model->report(guarded([&]() -> Status {
    // Cleared before any argument is looked at, so even a wrong response_kind costs the model its
    // earlier data. The start values go too, as they were checked against the old data.
    model->has_data = false;
    model->data = Dataset();
    model->has_start = false;
    model->start.clear();
    Status status = model->refresh();
    if (response_kind != VELMOR_BINARY && response_kind != VELMOR_ORDINAL) {
      return argument_fault("response_kind is " + std::to_string(response_kind) + "; give 0 (binary) or 1 (ordinal)");
    }
    // Dividing avoids the overflow that the product itself would suffer. With a 64-bit size_t, 2
    // columns and 2^63 rows would multiply to 0, but 2^63 is more than max / 2 and is refused. The
    // test on columns comes first to prevent a division by zero.
    if (columns > 0 && rows > std::numeric_limits<size_t>::max() / columns) {
      return argument_fault("rows x columns overflows");
    }
    velmor::engine::DataInput input;
    // Only the two known kinds get this far, so anything that is not binary is ordinal.
    input.kind = response_kind == VELMOR_BINARY ? velmor::engine::ResponseKind::binary
                                                : velmor::engine::ResponseKind::ordinal;
    input.categories = categories;
    input.columns = columns;
    input.response = {response, rows};
    input.covariates = {covariates, rows * columns};
    input.cluster = {cluster, rows};
    // Position and weight are optional: a null pointer is passed on with length 0 and not with the
    // row count.
    input.position = {position, position == nullptr ? 0 : rows};
    input.weight = {weight, weight == nullptr ? 0 : rows};
    input.partition = model->partition;
    if (column_names != nullptr) {
      for (size_t j = 0; j < columns; ++j) {
        // Columns are counted from 1 in the message: a null at j = 0 is reported as column name 1.
        if (column_names[j] == nullptr) return argument_fault("column name " + std::to_string(j + 1) + " is null");
        input.column_names.emplace_back(column_names[j]);
      }
    }
    // Builds straight into the model's data while has_data is still false, so after a failure the
    // row, cluster and pattern counts stay 0 whatever was written there.
    status = velmor::engine::build_dataset(input, &model->data);
    if (!status.ok()) return status;
    // A partition's columns may well be dependent on its own rows: the whole data set's
    // rank is checked from the partitions' sums.
    if (!model->partition.active) status = velmor::engine::check_covariate_rank(model->data);
    if (!status.ok()) {
      // The data was already built when the rank check refused it, so it has to be taken out again
      // here.
      model->data = Dataset();
      return status;
    }
    model->has_data = true;
    status = model->refresh();
    if (!status.ok()) {
      // The flag was raised before refresh ran, so its failure has to lower it and drop the data
      // again.
      model->has_data = false;
      model->data = Dataset();
      // The status of this second refresh is dropped on purpose of the return below: the caller
      // gets the failure that caused the rollback.
      model->refresh();
    }
    return status;
  }));
}

// An unknown code leaves the model as it was. A known one drops the start values, even if the
// structure is the same as before, because check_start judged them for the structure then in
// force. Callers should therefore set the data and the structure first and the start last.
int velmor_model_set_structure(velmor_model* model, int structure) {
  if (model == nullptr) return VELMOR_E_ARGUMENT;
  return model->report(guarded([&]() -> Status {
    Structure chosen;
    if (!structure_from_code(structure, &chosen)) {
      return argument_fault("structure is " + std::to_string(structure) +
                            "; give 0 (independence), 1 (exchangeable), 2 (AR(1)) or 3 (unstructured)");
    }
    model->structure = chosen;
    model->has_start = false;
    model->start.clear();
    return model->refresh();
  }));
}

// Neither the start values nor the patterns are touched: the code is only stored, and
// velmor_model_nll turns it into options when it evaluates.
int velmor_model_set_likelihood(velmor_model* model, int likelihood) {
  if (model == nullptr) return VELMOR_E_ARGUMENT;
  if (!known_likelihood(likelihood)) {
    return model->report(
        argument_fault("likelihood is " + std::to_string(likelihood) + "; give 0 (approx) or 1 (exact)"));
  }
  model->likelihood = likelihood;
  return model->report(velmor::engine::ok_status());
}

int velmor_model_set_threads(velmor_model* model, int threads) {
  if (model == nullptr) return VELMOR_E_ARGUMENT;
  // velmor_model_nll casts the count to unsigned, where -1 would turn into a huge number, so
  // negative counts must be stopped here. Zero is stored as it is.
  if (threads < 0) {
    return model->report(argument_fault("threads is " + std::to_string(threads) + "; give 0 (all cores) or more"));
  }
  model->threads = threads;
  return model->report(velmor::engine::ok_status());
}

// A null start removes the stored values and ignores count; otherwise start must point to at least
// count values.
int velmor_model_set_start(velmor_model* model, size_t count, const double* start) {
  if (model == nullptr) return VELMOR_E_ARGUMENT;
  return model->report(guarded([&]() -> Status {
    if (start == nullptr) {
      model->has_start = false;
      model->start.clear();
      return velmor::engine::ok_status();
    }
    // check_start judges the values against the data and the structure, so there has to be a data
    // set first.
    if (!model->has_data) return argument_fault("the model has no data: give the data before the start");
    std::vector<double> values(start, start + count);
    Status status = velmor::engine::check_start(model->data, model->structure, values);
    if (!status.ok()) return status;
    // Stored only after the check has passed: a refused start leaves the earlier one, if there was
    // one, in force.
    model->start = std::move(values);
    model->has_start = true;
    return status;
  }));
}

int velmor_model_set_limits(velmor_model* model, int max_iterations, int max_evaluations, double gradient_tolerance) {
  if (model == nullptr) return VELMOR_E_ARGUMENT;
  // Has to come before the comparison with 0 below: NaN > 0 is false and would quietly pick the
  // default, while positive infinity would pass and be stored as the tolerance.
  if (std::isnan(gradient_tolerance) || std::isinf(gradient_tolerance)) {
    return model->report(argument_fault("the gradient tolerance is not a finite number"));
  }
  model->max_iterations = max_iterations > 0 ? max_iterations : kDefaultIterations;
  model->max_evaluations = max_evaluations > 0 ? max_evaluations : kDefaultEvaluations;
  model->gradient_tolerance = gradient_tolerance > 0 ? gradient_tolerance : kDefaultGradientTolerance;
  return model->report(velmor::engine::ok_status());
}

// The model stores the two pointers only, not what user points to. A null progress is accepted and
// replaces an earlier function.
int velmor_model_set_progress(velmor_model* model, velmor_progress_fn progress, void* user) {
  if (model == nullptr) return VELMOR_E_ARGUMENT;
  model->progress = progress;
  model->progress_user = user;
  return model->report(velmor::engine::ok_status());
}

// This is the length velmor_model_nll relies on: it reads that many parameters and writes that
// many gradient values.
size_t velmor_model_parameter_count(const velmor_model* model) {
  return model == nullptr ? 0 : model->names.size();
}

// The text belongs to the model, so the pointer is good only until the names change or the model
// is freed. An index past the end gives null.
const char* velmor_model_parameter_name(const velmor_model* model, size_t i) {
  if (model == nullptr || i >= model->names.size()) return nullptr;
  return model->names[i].c_str();
}

// Zero stands for a null model as well as for one without data; the cluster count, pattern count
// and categories below follow the same rule.
size_t velmor_model_row_count(const velmor_model* model) {
  return model == nullptr || !model->has_data ? 0 : model->data.rows;
}

size_t velmor_model_cluster_count(const velmor_model* model) {
  return model == nullptr || !model->has_data ? 0 : model->data.cluster_count();
}

size_t velmor_model_pattern_count(const velmor_model* model) {
  return model == nullptr || !model->has_data ? 0 : model->patterns.patterns.size();
}

int velmor_model_categories(const velmor_model* model) {
  return model == nullptr || !model->has_data ? 0 : model->data.categories;
}

// Points into the model's own message, so a caller who wants to keep the text past later calls on
// the model has to copy it.
const char* velmor_model_message(const velmor_model* model) {
  if (model == nullptr) return "the model is null";
  return model->message.c_str();
}

// Evaluates the negative log-likelihood at the given parameters, with the gradient if a buffer for
// it is passed. The nll pointer is required, while gradient may be null. Both outputs are set to
// NaN before anything is checked and get real values only on success.
int velmor_model_nll(const velmor_model* model, const double* parameters, double* nll, double* gradient) {
  if (model == nullptr) return VELMOR_E_ARGUMENT;
  if (nll != nullptr) *nll = kNaN;
  const size_t p = model->names.size();
  if (gradient != nullptr) {
    // Writes p values even if the call then fails, so the buffer must have full length in every
    // case.
    for (size_t i = 0; i < p; ++i) gradient[i] = kNaN;
  }
  return model->report(guarded([&]() -> Status {
    if (parameters == nullptr) return argument_fault("the parameters pointer is null");
    if (nll == nullptr) return argument_fault("the nll pointer is null");
    if (!model->has_data) return argument_fault("the model has no data");
    std::vector<double> natural(parameters, parameters + p);
    std::vector<double> natural_gradient;
    const velmor::engine::LikelihoodOptions options = velmor::engine::likelihood_options_of(model->likelihood);
    double value = kNaN;
    // The results go to local variables first, so a failed evaluation leaves the caller's NaN in
    // place. Passing null for the gradient tells evaluate_nll that none is wanted.
    Status status = velmor::engine::evaluate_nll(model->data, model->patterns, model->structure, options,
                                                 static_cast<unsigned>(model->threads), natural, &value,
                                                 gradient == nullptr ? nullptr : &natural_gradient);
    if (!status.ok()) return status;
    *nll = value;
    if (gradient != nullptr) {
      for (size_t i = 0; i < p; ++i) gradient[i] = natural_gradient[i];
    }
    return status;
  }));
}

// Hands back a fit handle even when the fit fails, so that its code and message can be read; the
// caller must free it in that case too. Only a null fit pointer or a failed allocation of the
// handle leaves the caller without one.
int velmor_fit_run(const velmor_model* model, velmor_fit** fit) {
  if (fit == nullptr) return VELMOR_E_ARGUMENT;
  *fit = nullptr;
  velmor_fit* result = nullptr;
  try {
    result = new velmor_fit();
  } catch (...) {
    return VELMOR_E_MEMORY;
  }
  *fit = result;
  Status status = guarded([&]() -> Status {
    if (model == nullptr) return argument_fault("the model is null");
    // Recorded before the data check, so a fit refused for lack of data still reports its
    // structure and likelihood.
    result->structure = structure_code(model->structure);
    result->likelihood = model->likelihood;
    result->response = model->data.kind == velmor::engine::ResponseKind::binary ? VELMOR_BINARY : VELMOR_ORDINAL;
    if (!model->has_data) return argument_fault("the model has no data");
    const FitSettings settings = velmor::engine::fit_settings_of(*model);
    result->result = velmor::engine::fit_model(model->data, model->patterns, settings);
    return result->result.status;
  });
  // Covers faults raised before fit_model gave a result, exceptions, and a failing status from
  // fit_model itself. Clearing has_estimates closes the getters of estimates, while the other
  // fields, such as the optimiser's counts, stay readable.
  if (!status.ok()) {
    result->result.status = status;
    result->result.message = status.message;
    result->result.has_estimates = false;
  }
  return status.code;
}

void velmor_fit_free(velmor_fit* fit) { delete fit; }

int velmor_fit_code(const velmor_fit* fit) { return fit == nullptr ? VELMOR_E_ARGUMENT : fit->result.status.code; }

const char* velmor_fit_message(const velmor_fit* fit) {
  if (fit == nullptr) return "the fit is null";
  return fit->result.message.c_str();
}

// An unknown key and a null fit both give -1, and so does the end code when the minimiser did not
// run.
long velmor_fit_integer(const velmor_fit* fit, int key) {
  if (fit == nullptr) return -1;
  const FitResult& r = fit->result;
  switch (key) {
    case VELMOR_FIT_PARAMETERS: return r.parameters;
    case VELMOR_FIT_OBSERVATIONS: return r.observations;
    case VELMOR_FIT_CLUSTERS: return static_cast<long>(r.clusters);
    case VELMOR_FIT_PATTERNS: return static_cast<long>(r.patterns);
    case VELMOR_FIT_CATEGORIES: return r.categories;
    // The optimiser's fields count only if it ran, so ran is tested first here and in the three
    // cases below.
    case VELMOR_FIT_CONVERGED: return r.ran && r.optimizer.converged ? 1 : 0;
    case VELMOR_FIT_END_CODE: return r.ran ? r.optimizer.end_code : -1;
    case VELMOR_FIT_ITERATIONS: return r.ran ? r.optimizer.iterations : 0;
    case VELMOR_FIT_EVALUATIONS: return r.ran ? r.optimizer.evaluations : 0;
    case VELMOR_FIT_HAS_STD_ERRORS: return r.has_estimates && r.inference.standard_errors ? 1 : 0;
    case VELMOR_FIT_STRUCTURE: return fit->structure;
    case VELMOR_FIT_LIKELIHOOD: return fit->likelihood;
    case VELMOR_FIT_THREADS: return static_cast<long>(r.threads);
    case VELMOR_FIT_RESPONSE: return fit->response;
    case VELMOR_FIT_SEPARATION: return r.has_estimates && r.separated ? 1 : 0;
    case VELMOR_FIT_BOUNDARY: return r.has_estimates && r.at_boundary ? 1 : 0;
  }
  return -1;
}

// Needs estimates for every key but one: the seconds are returned for a failed fit too. Unknown
// keys give NaN.
double velmor_fit_real(const velmor_fit* fit, int key) {
  if (fit == nullptr || !fit->result.has_estimates) {
    if (fit != nullptr && key == VELMOR_FIT_SECONDS) return fit->result.seconds;
    return kNaN;
  }
  const FitResult& r = fit->result;
  switch (key) {
    case VELMOR_FIT_NLL: return r.nll;
    case VELMOR_FIT_LOGLIK: return r.inference.criteria.log_likelihood;
    case VELMOR_FIT_AIC: return r.inference.criteria.aic;
    case VELMOR_FIT_BIC: return r.inference.criteria.bic;
    case VELMOR_FIT_GRADIENT_NORM: return r.optimizer.gradient_norm;
    case VELMOR_FIT_SECONDS: return r.seconds;
    // An empty matrix means there is no information matrix to judge, so the answer is NaN and not
    // the stored number.
    case VELMOR_FIT_INSTABILITY: return r.inference.information.matrix.empty() ? kNaN : r.inference.information.instability;
    case VELMOR_FIT_NLL_ERROR: return r.nll_error;
  }
  return kNaN;
}

const char* velmor_fit_end_message(const velmor_fit* fit) {
  if (fit == nullptr) return "the fit is null";
  if (!fit->result.ran) return "the minimiser did not run";
  return fit->result.optimizer.message.c_str();
}

// Null marks the end, so a caller can count i up from 0 until it comes back.
const char* velmor_fit_parameter_name(const velmor_fit* fit, size_t i) {
  if (fit == nullptr || i >= fit->result.names.size()) return nullptr;
  return fit->result.names[i].c_str();
}

namespace {

// The common gate of the getters below: a null fit and a fit without estimates are both answered
// with VELMOR_E_ARGUMENT, and the output is not touched.
bool has_estimates(const velmor_fit* fit) { return fit != nullptr && fit->result.has_estimates; }

// Row and cluster predictions: a fit over partitions has no rows here.
bool has_rows(const velmor_fit* fit) { return has_estimates(fit) && !fit->result.partitioned; }

// The caller's buffer must have room for all the values, as its size is not known here. The empty
// case returns early because data() may then be null, which memcpy must not be given even for zero
// bytes.
int copy_out(const std::vector<double>& values, double* out) {
  if (values.empty()) return VELMOR_OK;
  std::memcpy(out, values.data(), values.size() * sizeof(double));
  return VELMOR_OK;
}

}  // namespace

int velmor_fit_estimates(const velmor_fit* fit, double* estimates) {
  if (!has_estimates(fit) || estimates == nullptr) return VELMOR_E_ARGUMENT;
  return copy_out(fit->result.estimates, estimates);
}

int velmor_fit_gradient(const velmor_fit* fit, double* gradient) {
  if (!has_estimates(fit) || gradient == nullptr) return VELMOR_E_ARGUMENT;
  return copy_out(fit->result.gradient, gradient);
}

// Writes p x p values, so 4 parameters need room for 16. Without standard errors the whole buffer
// becomes NaN and the code is VELMOR_E_NOT_POSITIVE_DEFINITE; after VELMOR_E_ARGUMENT the buffer
// is unchanged.
int velmor_fit_covariance(const velmor_fit* fit, int robust, double* covariance) {
  if (!has_estimates(fit) || covariance == nullptr || (robust != 0 && robust != 1)) return VELMOR_E_ARGUMENT;
  const FitResult& r = fit->result;
  const size_t p = static_cast<size_t>(r.parameters);
  if (!r.inference.standard_errors) {
    for (size_t i = 0; i < p * p; ++i) covariance[i] = kNaN;
    return VELMOR_E_NOT_POSITIVE_DEFINITE;
  }
  return copy_out(robust ? r.inference.robust_covariance : r.inference.covariance, covariance);
}

// All five buffers are required and take one value per parameter. As in velmor_fit_covariance,
// missing standard errors fill them with NaN and give a code of their own.
int velmor_fit_wald(const velmor_fit* fit, int robust, double* se, double* z, double* p_value, double* lower,
                    double* upper) {
  if (!has_estimates(fit) || se == nullptr || z == nullptr || p_value == nullptr || lower == nullptr ||
      upper == nullptr || (robust != 0 && robust != 1)) {
    return VELMOR_E_ARGUMENT;
  }
  const FitResult& r = fit->result;
  const size_t p = static_cast<size_t>(r.parameters);
  if (!r.inference.standard_errors) {
    for (size_t i = 0; i < p; ++i) se[i] = z[i] = p_value[i] = lower[i] = upper[i] = kNaN;
    return VELMOR_E_NOT_POSITIVE_DEFINITE;
  }
  // Robust rows and model-based rows have the same form, so one loop serves both; it expects p
  // rows in the chosen vector.
  const std::vector<velmor::engine::WaldRow>& rows = robust ? r.inference.robust : r.inference.model;
  for (size_t i = 0; i < p; ++i) {
    se[i] = rows[i].se;
    z[i] = rows[i].z;
    p_value[i] = rows[i].p_value;
    lower[i] = rows[i].lower;
    upper[i] = rows[i].upper;
  }
  return VELMOR_OK;
}

int velmor_fit_linear_predictor(const velmor_fit* fit, double* eta) {
  if (!has_rows(fit) || eta == nullptr) return VELMOR_E_ARGUMENT;
  return copy_out(fit->result.linear_predictor, eta);
}

int velmor_fit_marginal_probabilities(const velmor_fit* fit, double* probability) {
  if (!has_rows(fit) || probability == nullptr) return VELMOR_E_ARGUMENT;
  return copy_out(fit->result.marginal, probability);
}

int velmor_fit_cluster_ids(const velmor_fit* fit, int64_t* ids) {
  if (!has_rows(fit) || ids == nullptr) return VELMOR_E_ARGUMENT;
  const std::vector<int64_t>& values = fit->result.cluster_ids;
  // copy_out takes doubles only, so the ids are copied here, with the same care for an empty
  // vector.
  if (!values.empty()) std::memcpy(ids, values.data(), values.size() * sizeof(int64_t));
  return VELMOR_OK;
}

int velmor_fit_cluster_probabilities(const velmor_fit* fit, double* probability) {
  if (!has_rows(fit) || probability == nullptr) return VELMOR_E_ARGUMENT;
  return copy_out(fit->result.cluster_probability, probability);
}

// Predicts from plain parameters, without a model or fit handle, so faults are told by code alone.
// The parameters start with 1 value for a binary response or categories - 1 increasing ones for an
// ordinal response, followed by one per column: 4 categories and 2 columns take 3 + 2 = 5. Either
// output may be null; probability needs rows x categories places.
int velmor_predict(int response_kind, int categories, size_t columns, const double* parameters, size_t rows,
                   const double* covariates, double* eta, double* probability) {
  const bool binary = response_kind == VELMOR_BINARY;
  if (!binary && response_kind != VELMOR_ORDINAL) return VELMOR_E_ARGUMENT;
  if (categories < 2 || (binary && categories != 2)) return VELMOR_E_ARGUMENT;
  if (parameters == nullptr || (rows > 0 && columns > 0 && covariates == nullptr)) return VELMOR_E_ARGUMENT;
  const size_t first = binary ? 1 : static_cast<size_t>(categories - 1);
  const size_t limit = std::numeric_limits<size_t>::max();
  // Guards each sum and product of sizes used below before it is formed. Columns may be 0 and is
  // tested before the division, while categories is at least 2 by now.
  if (columns > limit - first || (columns > 0 && rows > limit / columns) ||
      rows > limit / static_cast<size_t>(categories)) {
    return VELMOR_E_ARGUMENT;
  }
  bool finite = true;
  for (size_t i = 0; i < first + columns; ++i) finite = finite && std::isfinite(parameters[i]);
  // All input is scanned before any row is predicted, so a single NaN or infinite covariate turns
  // the output of every row into NaN.
  for (size_t i = 0; i < rows * columns; ++i) finite = finite && std::isfinite(covariates[i]);
  if (!finite) {
    // The null test sits in the loop condition, so an output the caller did not ask for is
    // skipped.
    for (size_t i = 0; eta != nullptr && i < rows; ++i) eta[i] = kNaN;
    for (size_t i = 0; probability != nullptr && i < rows * categories; ++i) probability[i] = kNaN;
    return VELMOR_E_NOT_FINITE;
  }
  // The leading ordinal values must rise strictly: 0.5 followed by 0.5 is refused. With 3
  // categories first is 2 and there is one comparison. A refusal here leaves the outputs
  // unwritten, unlike the case above.
  for (size_t c = 1; c < first && !binary; ++c) {
    if (!(parameters[c - 1] < parameters[c])) return VELMOR_E_INADMISSIBLE;
  }
  for (size_t row = 0; row < rows; ++row) {
    double value = 0.0;
    // Covariates are stored row by row, and so are the probabilities: with 3 categories, row 2
    // starts at place 6. The local value gives predict_row a target even when eta is null.
    velmor::engine::predict_row(binary, categories, columns, parameters, covariates + row * columns, &value,
                                probability == nullptr ? nullptr : probability + row * categories);
    if (eta != nullptr) eta[row] = value;
  }
  return VELMOR_OK;
}

// Returns constant text that the caller must not free, or null for an unknown code.
const char* velmor_likelihood_name(int likelihood) {
  switch (likelihood) {
    case VELMOR_LIKELIHOOD_APPROX: return "approx";
    case VELMOR_LIKELIHOOD_EXACT: return "exact";
  }
  return nullptr;
}

const char* velmor_engine_version(void) { return VELMOR_ENGINE_VERSION; }

}  // extern "C"
