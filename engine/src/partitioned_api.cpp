// The C entries of fits over partitions (velmor_engine.h, "fits over partitions"): a
// partition's model (the whole data set's positions, the relaxed data checks), its
// additive statistics and its parts of a driver's requests, and the driver's fit over a
// callback (partitioned.h). Every entry checks its pointers and arguments, catches every
// exception (guarded) and keeps the message of a fault; nothing is printed.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "guarded.h"
#include "handles.h"
#include "partitioned.h"
#include "velmor_engine.h"

using velmor::engine::guarded;
using velmor::engine::PartitionParts;
using velmor::engine::Status;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Room for the callback's message.
constexpr std::size_t kCallbackMessageSize = 1024;

Status argument_fault(const std::string& message) { return velmor::engine::fault(VELMOR_E_ARGUMENT, message); }

// The layout's positions of a model: those velmor_model_set_partition fixed, or the data's own.
std::vector<double> layout_positions(const velmor_model& model) {
  // The worker's statistics and the driver's fit both take their positions from here. An active
  // layout wins even when its positions are empty, which happens when only a count was given; the
  // data's own positions are not consulted then.
  return model.partition.active ? model.partition.positions : velmor::engine::data_positions(model.data);
}

// Codes that speak of the parameter point and not of the partition. The driver's evaluator passes
// them on with the callback's words unchanged, while any other code gets the prefix "partition
// evaluation failed".
bool unusable_point(int code) {
  return code == VELMOR_E_PARAMETER_NOT_FINITE || code == VELMOR_E_INADMISSIBLE || code == VELMOR_E_PROBABILITY ||
         code == VELMOR_E_APPROXIMATION;
}

// Every kind other than binary is reported as ordinal.
int response_code(const velmor::engine::Dataset& data) {
  return data.kind == velmor::engine::ResponseKind::binary ? VELMOR_BINARY : VELMOR_ORDINAL;
}

}  // namespace

extern "C" {

// Builds the layout in a local and moves it into the model only after every check has passed, so a
// rejected call leaves the earlier layout in place.
int velmor_model_set_partition(velmor_model* model, size_t position_count, const double* positions) {
  if (model == nullptr) return VELMOR_E_ARGUMENT;
  return model->report(guarded([&]() -> Status {
    // The layout has to be known before the data come in, so a model that already holds data
    // refuses both a new layout and the removal of one.
    if (model->has_data) return argument_fault("the model holds data: mark it as a partition before its data");
    velmor::engine::PartitionLayout layout;
    // A count of zero stores a default layout, which takes back an earlier mark.
    if (position_count == 0) {
      model->partition = layout;
      return velmor::engine::ok_status();
    }
    // The layout keeps its count as an int; this bound makes the narrowing cast further down
    // exact.
    if (position_count > static_cast<size_t>(std::numeric_limits<int>::max())) {
      return argument_fault("position_count is " + std::to_string(position_count) + ", too many positions");
    }
    // Null positions with a positive count are accepted: the layout then becomes active with its
    // count alone and an empty position vector.
    if (positions != nullptr) {
      for (size_t i = 0; i < position_count; ++i) {
        if (!std::isfinite(positions[i])) {
          return velmor::engine::fault(VELMOR_E_NOT_FINITE, "positions[" + std::to_string(i) + "] is not finite");
        }
        // Equal neighbours fail as well as falling ones: 0, 1, 1 is refused at i = 2 because 1 > 1
        // is false. The finiteness test comes first, so no NaN reaches this comparison.
        if (i > 0 && !(positions[i] > positions[i - 1])) {
          return argument_fault("positions[" + std::to_string(i) + "] is not above positions[" +
                                std::to_string(i - 1) + "]; give the distinct positions in increasing order");
        }
      }
      layout.positions.assign(positions, positions + position_count);
    }
    layout.active = true;
    layout.position_count = static_cast<int>(position_count);
    model->partition = std::move(layout);
    return velmor::engine::ok_status();
  }));
}

size_t velmor_partition_statistic_count(const velmor_model* model) {
  // No error can be returned through a size, so a null model and a model without data both give 0.
  if (model == nullptr || !model->has_data) return 0;
  return velmor::engine::partition_statistic_count(model->data, model->structure);
}

// The caller's buffer must hold velmor_partition_statistic_count(model) doubles; its length is not
// passed and so cannot be checked here.
int velmor_partition_statistics(const velmor_model* model, double* statistics) {
  if (model == nullptr) return VELMOR_E_ARGUMENT;
  return model->report(guarded([&]() -> Status {
    if (statistics == nullptr) return argument_fault("the statistics pointer is null");
    if (!model->has_data) return argument_fault("the model has no data");
    const std::vector<double> values = velmor::engine::partition_statistics(
        model->data, model->patterns, model->structure, velmor::engine::likelihood_options_of(model->likelihood).kind,
        layout_positions(*model));
    // An empty vector may give a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!values.empty()) std::memcpy(statistics, values.data(), values.size() * sizeof(double));
    return velmor::engine::ok_status();
  }));
}

// Each output pointer may be null and is then skipped. The gradient needs room for p doubles and
// score_outer for p x p, where p is the model's own number of names and not the caller's count:
// with p = 3 that is 3 and 9.
int velmor_partition_evaluate(velmor_model* model, int request, size_t count, const double* parameters,
                              double target, double* nll, double* gradient, double* score_outer,
                              double* nll_error_linear, double* nll_error_squares, int* changed) {
  if (model == nullptr) return VELMOR_E_ARGUMENT;
  const size_t p = model->names.size();
  // Runs after any fault, so that figures left in the caller's buffers from an earlier call cannot
  // pass for this one's. It writes p entries even when the fault was a wrong count.
  auto fill_nan = [&]() {
    if (nll != nullptr) *nll = kNaN;
    if (gradient != nullptr) {
      for (size_t i = 0; i < p; ++i) gradient[i] = kNaN;
    }
    if (score_outer != nullptr) {
      for (size_t i = 0; i < p * p; ++i) score_outer[i] = kNaN;
    }
    if (nll_error_linear != nullptr) *nll_error_linear = kNaN;
    if (nll_error_squares != nullptr) *nll_error_squares = kNaN;
    if (changed != nullptr) *changed = 0;
  };
  const int code = model->report(guarded([&]() -> Status {
    if (parameters == nullptr) return argument_fault("the parameters pointer is null");
    if (!model->has_data) return argument_fault("the model has no data");
    if (count != p) {
      return velmor::engine::fault(VELMOR_E_PARAMETER_LENGTH, "the parameter vector has " + std::to_string(count) +
                                                                  " entries; the partition's model has " +
                                                                  std::to_string(p));
    }
    PartitionParts parts;
    // The cache belongs to the model and is handed over by address, so the likelihood built at one
    // request serves the next. This is why the model is not const here, unlike in the statistics
    // entry.
    Status status = velmor::engine::evaluate_partition(
        model->data, model->patterns, model->structure, velmor::engine::likelihood_options_of(model->likelihood),
        static_cast<unsigned>(model->threads), &model->partition_cache, request,
        std::vector<double>(parameters, parameters + count), target, &parts);
    if (!status.ok()) return status;
    if (nll != nullptr) *nll = parts.nll;
    // A refine yields just the nll and the changed flag; the other outputs keep what the caller
    // had in them.
    if (request == velmor::engine::kPartitionRefine) {
      if (changed != nullptr) *changed = parts.changed ? 1 : 0;
      return status;
    }
    if (gradient != nullptr) std::memcpy(gradient, parts.gradient.data(), p * sizeof(double));
    // A gradient request of either sort ends here, with score_outer and the error parts untouched.
    if (request != velmor::engine::kPartitionScores) return status;
    if (score_outer != nullptr) std::memcpy(score_outer, parts.score_outer.data(), p * p * sizeof(double));
    if (nll_error_linear != nullptr) *nll_error_linear = parts.nll_error_linear;
    if (nll_error_squares != nullptr) *nll_error_squares = parts.nll_error_squares;
    return status;
  }));
  if (code != VELMOR_OK) fill_nan();
  return code;
}

// Unless fit is null or the allocation fails, the caller receives a handle even when the fit
// fails, since the fault's message is kept in it.
int velmor_partitioned_fit_run(const velmor_model* shape, size_t statistic_count, const double* statistics,
                               velmor_partition_fn evaluate, void* user, velmor_fit** fit) {
  if (fit == nullptr) return VELMOR_E_ARGUMENT;
  *fit = nullptr;
  velmor_fit* result = nullptr;
  try {
    result = new velmor_fit();
  } catch (...) {
    return VELMOR_E_MEMORY;
  }
  *fit = result;
  result->result.partitioned = true;
  Status status = guarded([&]() -> Status {
    if (shape == nullptr) return argument_fault("the shape model is null");
    // Copied ahead of the remaining checks, so that a fit refused by one of them still tells its
    // structure, likelihood and response.
    result->structure = static_cast<int>(shape->structure);
    result->likelihood = shape->likelihood;
    result->response = response_code(shape->data);
    if (!shape->has_data) return argument_fault("the shape model has no data");
    if (evaluate == nullptr) return argument_fault("the partition callback is null");
    if (statistics == nullptr && statistic_count > 0) return argument_fault("the statistics pointer is null");
    const std::vector<double> sums(statistics, statistics + statistic_count);
    const size_t p = shape->names.size();
    const velmor::engine::PartitionEvaluator evaluator = [&](int request, const std::vector<double>& natural,
                                                             double target, PartitionParts* parts) -> Status {
      const bool with_gradient = request != velmor::engine::kPartitionRefine;
      const bool with_scores = request == velmor::engine::kPartitionScores;
      // Outputs start as NaN, so a callback that reports success without writing one of them
      // yields NaN and not a plausible zero.
      parts->nll = kNaN;
      parts->gradient.assign(with_gradient ? p : 0, kNaN);
      parts->score_outer.assign(with_scores ? p * p : 0, kNaN);
      parts->nll_error_linear = kNaN;
      parts->nll_error_squares = kNaN;
      int changed = 0;
      char message[kCallbackMessageSize] = {0};
      // Outputs the request does not ask for are passed as null, so the callback must test them: a
      // refine gets no gradient, and the changed flag goes to a refine alone.
      const int code = evaluate(user, request, natural.size(), natural.data(), target, &parts->nll,
                                with_gradient ? parts->gradient.data() : nullptr,
                                with_scores ? parts->score_outer.data() : nullptr,
                                with_scores ? &parts->nll_error_linear : nullptr,
                                with_scores ? &parts->nll_error_squares : nullptr,
                                with_gradient ? nullptr : &changed, message, sizeof message);
      // The callback may fill all 1024 bytes without a terminator; this ends the text before it is
      // read as a string.
      message[sizeof message - 1] = '\0';
      parts->changed = changed != 0;
      if (code == VELMOR_OK) return velmor::engine::ok_status();
      const std::string words = message[0] != '\0' ? message : "fault code " + std::to_string(code);
      if (unusable_point(code)) return velmor::engine::fault(code, words);
      return velmor::engine::fault(code, "partition evaluation failed: " + words);
    };
    result->result = velmor::engine::fit_partitions(shape->data, layout_positions(*shape),
                                                    velmor::engine::fit_settings_of(*shape), sums, evaluator);
    return result->result.status;
  });
  // Covers faults raised before the fit as well as those it returned, so the handle's status and
  // message agree with the returned code and no estimates are offered.
  if (!status.ok()) {
    result->result.status = status;
    result->result.message = status.message;
    result->result.has_estimates = false;
  }
  return status.code;
}

}  // extern "C"
