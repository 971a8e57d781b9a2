// The C interface's handles (velmor_engine.h): a model holds a copy of the data as a
// Dataset with its patterns under the chosen structure and the options; a fit holds the
// FitResult of one run. Shared by the entries of c_api.cpp and partitioned_api.cpp. A
// model that holds one partition of a larger data set also carries the positions of the
// whole and, once evaluated, its likelihood (kept between a driver's requests).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data.h"
#include "fit.h"
#include "patterns.h"
#include "status.h"
#include "velmor_engine.h"

namespace velmor::engine {

constexpr int kDefaultIterations = 500;
constexpr int kDefaultEvaluations = 5000;
constexpr double kDefaultGradientTolerance = 1e-6;

struct PartitionCache;  // partitioned.h: a partition's likelihood and thread pool

}  // namespace velmor::engine

struct velmor_model {
  bool has_data = false;
  velmor::engine::Dataset data;
  velmor::engine::PatternSet patterns;  // under structure
  std::vector<std::string> names;
  velmor::engine::Structure structure = velmor::engine::Structure::exchangeable;
  int likelihood = VELMOR_LIKELIHOOD_EXACT;
  int threads = 0;
  bool has_start = false;
  std::vector<double> start;
  int max_iterations = velmor::engine::kDefaultIterations;
  int max_evaluations = velmor::engine::kDefaultEvaluations;
  double gradient_tolerance = velmor::engine::kDefaultGradientTolerance;
  velmor_progress_fn progress = nullptr;
  void* progress_user = nullptr;

  // One partition of a larger data set (velmor_model_set_partition): the positions of
  // the whole, and the likelihood built at the first request, dropped with the data.
  velmor::engine::PartitionLayout partition;
  std::shared_ptr<velmor::engine::PartitionCache> partition_cache;

  mutable std::mutex message_lock;
  mutable std::string message;

  int report(const velmor::engine::Status& status) const {
    std::lock_guard<std::mutex> lock(message_lock);
    try {
      message = status.message;
    } catch (...) {
      message.clear();  // no memory for the words; the code still tells
    }
    return status.code;
  }

  // Patterns and names for the current data and structure.
  velmor::engine::Status refresh() {
    names.clear();
    patterns = velmor::engine::PatternSet();
    partition_cache.reset();
    if (!has_data) return velmor::engine::ok_status();
    velmor::engine::Status status = velmor::engine::find_patterns(data, structure, &patterns);
    if (!status.ok()) return status;
    names = velmor::engine::model_parameter_names(data, structure);
    return status;
  }
};

namespace velmor::engine {

// The likelihood a fit maximises, from its code in velmor_engine.h.
inline LikelihoodOptions likelihood_options_of(int likelihood) {
  LikelihoodOptions options;
  options.kind = likelihood == VELMOR_LIKELIHOOD_EXACT ? LikelihoodKind::exact : LikelihoodKind::approx;
  return options;
}

// A fit's settings from a model's options (the progress callback called with its user
// pointer, a non-zero return cancelling).
inline FitSettings fit_settings_of(const velmor_model& model) {
  FitSettings settings;
  settings.structure = model.structure;
  settings.likelihood = likelihood_options_of(model.likelihood);
  settings.threads = static_cast<unsigned>(model.threads);
  settings.has_start = model.has_start;
  settings.start = model.start;
  settings.max_iterations = model.max_iterations;
  settings.max_evaluations = model.max_evaluations;
  settings.gradient_tolerance = model.gradient_tolerance;
  if (model.progress != nullptr) {
    const velmor_progress_fn progress = model.progress;
    void* const user = model.progress_user;
    settings.progress = [progress, user](int iteration, double value, double norm) {
      return progress(user, iteration, value, norm) != 0;
    };
  }
  return settings;
}

}  // namespace velmor::engine

struct velmor_fit {
  velmor::engine::FitResult result;
  int structure = VELMOR_EXCHANGEABLE;
  int likelihood = VELMOR_LIKELIHOOD_EXACT;
  int response = VELMOR_BINARY;
};
