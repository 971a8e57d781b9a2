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

struct velmor_fit {
  velmor::engine::FitResult result;
  int structure = VELMOR_EXCHANGEABLE;
  int likelihood = VELMOR_LIKELIHOOD_EXACT;
  int response = VELMOR_BINARY;
};
