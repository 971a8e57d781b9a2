// The rectangle-probability entries of velmor_engine.h (velmor_mvn_*): C wrappers over
// the engine's prepared-matrix rectangle_probability (mvn/probability.h).
//
// One rectangle prepares its matrix and runs, like a rectangle of a batch: options, then
// the matrix, then the bounds are checked. A batch prepares its one matrix once (a
// fault there fails the whole call); a call of pairs prepares each pair's matrix in its
// own task (a fault there is that pair's). Rectangles run on a ThreadPool of
// options->threads (never more than there are rectangles), each single-threaded and
// writing only its own result, so the results are the same bits for any thread count.
// The call returns the code of the lowest-numbered failed rectangle, whose message is
// kept under a lock as the tasks finish.
//
// Every entry catches every exception (no memory -> VELMOR_E_MEMORY, anything else ->
// VELMOR_E_TASK); messages are copied into the caller's buffer, truncated to fit and
// always NUL-terminated; nothing is printed.
#include "velmor_engine.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "guarded.h"
#include "mvn/probability.h"
#include "status.h"
#include "thread_pool.h"

using velmor::engine::Status;
using velmor::engine::guarded;
using velmor::engine::ThreadPool;
using velmor::engine::mvn::MatrixKind;
using velmor::engine::mvn::PreparedMatrix;
using velmor::engine::mvn::RectangleMethod;
using velmor::engine::mvn::RectangleOptions;
using velmor::engine::mvn::RectangleResult;

namespace {

constexpr double kDefaultAbseps = 1e-6;
constexpr double kDefaultReleps = 0.0;
constexpr std::uint64_t kDefaultSeed = velmor::engine::mvn::kSovDefaultSeed;
constexpr std::uint64_t kDefaultMaxPoints = velmor::engine::mvn::kSovDefaultMaxPoints;

Status argument_fault(const std::string& message) {
  return velmor::engine::fault(VELMOR_E_ARGUMENT, message);
}

void write_message(char* message, std::size_t message_size, const std::string& text) {
  if (message == nullptr || message_size == 0) return;
  std::size_t length = text.size();
  if (length >= message_size) length = message_size - 1;
  std::memcpy(message, text.data(), length);
  message[length] = '\0';
}

int report(const Status& status, char* message, std::size_t message_size) {
  write_message(message, message_size, status.message);
  return status.code;
}

void fill_fault(velmor_mvn_result* result, int method, int code) {
  result->value = NAN;
  result->log_value = NAN;
  result->error = NAN;
  result->points = 0;
  result->method = method;
  result->code = code;
}

void fill_all_faults(std::size_t count, velmor_mvn_result* results, int method, int code) {
  if (results == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) fill_fault(&results[i], method, code);
}

void copy_result(const RectangleResult& from, const Status& status, velmor_mvn_result* to) {
  to->value = from.value;
  to->log_value = from.log_value;
  to->error = from.error;
  to->points = from.points;
  to->method = static_cast<int>(from.method);
  to->code = status.code;
}

// The internal options of the caller's (defaults for NULL), with the checks of what the
// internal entry does not see: the matrix kind and the thread count.
Status convert_options(const velmor_mvn_options* options, int matrix_kind,
                       RectangleOptions* converted, MatrixKind* kind, int* threads) {
  velmor_mvn_options given;
  velmor_mvn_default_options(&given);
  if (options != nullptr) given = *options;
  if (matrix_kind == VELMOR_MVN_CORRELATION) {
    *kind = MatrixKind::kCorrelation;
  } else if (matrix_kind == VELMOR_MVN_COVARIANCE) {
    *kind = MatrixKind::kCovariance;
  } else {
    return argument_fault("matrix_kind = " + std::to_string(matrix_kind) +
                          " is neither VELMOR_MVN_CORRELATION (0) nor VELMOR_MVN_COVARIANCE (1)");
  }
  if (given.threads < 0)
    return argument_fault("threads = " + std::to_string(given.threads) +
                          ": it must be 0 (all cores) or positive");
  if (given.max_points > SIZE_MAX) return argument_fault("max_points is too large");
  converted->abseps = given.abseps;
  converted->releps = given.releps;
  converted->seed = given.seed;
  converted->max_points = static_cast<std::size_t>(given.max_points);
  converted->method = static_cast<RectangleMethod>(given.method);
  *threads = given.threads;
  return velmor::engine::mvn::check_rectangle_options(*converted);
}

// Threads for count rectangles: the caller's number (0: all cores), at most count.
unsigned pool_threads(int requested, std::size_t count) {
  std::size_t threads = static_cast<std::size_t>(requested);
  if (threads == 0) threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  if (threads > count) threads = count;
  if (threads > ThreadPool::kMaxThreads) threads = ThreadPool::kMaxThreads;
  return static_cast<unsigned>(threads == 0 ? 1 : threads);
}

// The lowest-numbered failed rectangle of a loop and its message.
class FirstFailure {
 public:
  explicit FirstFailure(std::size_t count) : index_(count), count_(count) {}

  void record(std::size_t index, const Status& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= index_) return;
    index_ = index;
    code_ = status.code;
    try {
      message_ = "rectangle " + std::to_string(index) + ": " + status.message;
    } catch (...) {
      message_.clear();  // no memory for the words; the code still tells
    }
  }

  Status status() const {
    if (index_ == count_) return velmor::engine::ok_status();
    return velmor::engine::fault(code_, message_);
  }

 private:
  std::mutex mutex_;
  std::size_t index_;
  std::size_t count_;
  int code_ = VELMOR_OK;
  std::string message_;
};

// One rectangle on a prepared matrix into the caller's result; never throws.
Status one_rectangle(const PreparedMatrix& prepared, const double* lower, const double* upper,
                     const RectangleOptions& options, velmor_mvn_result* result) {
  RectangleResult internal;
  const Status status = guarded([&] {
    return velmor::engine::mvn::rectangle_probability(prepared, lower, upper, options, &internal);
  });
  if (status.code == VELMOR_E_MEMORY || status.code == VELMOR_E_TASK) {
    fill_fault(result, static_cast<int>(prepared.method), status.code);
  } else {
    copy_result(internal, status, result);
  }
  return status;
}

// One rectangle with its own matrix; never throws.
Status one_pair(std::size_t n, const double* lower, const double* upper, const double* matrix,
                MatrixKind kind, const RectangleOptions& options, velmor_mvn_result* result) {
  PreparedMatrix prepared;
  const Status status = guarded([&] {
    return velmor::engine::mvn::prepare_matrix(n, matrix, kind, options, &prepared);
  });
  if (!status.ok()) {
    fill_fault(result, static_cast<int>(prepared.method), status.code);
    return status;
  }
  return one_rectangle(prepared, lower, upper, options, result);
}

// Runs rectangle(i) for i < count on the pool and gathers the first failure.
template <typename Rectangle>
Status run_rectangles(std::size_t count, int threads, const Rectangle& rectangle) {
  if (count == 0) return velmor::engine::ok_status();
  FirstFailure first(count);
  ThreadPool pool(pool_threads(threads, count));
  const Status loop = pool.parallel_for(count, [&](std::size_t i) {
    const Status status = rectangle(i);
    if (!status.ok()) first.record(i, status);
    return velmor::engine::ok_status();
  });
  if (!loop.ok()) return loop;
  return first.status();
}

// Sizes of a batch: count x n bounds (and count x n x n matrices) must be addressable.
Status check_sizes(std::size_t count, std::size_t n, std::size_t matrices_per_rectangle) {
  if (n == 0) return argument_fault("n = 0: the rectangle has no variables");
  const std::size_t limit = SIZE_MAX / sizeof(double);
  std::size_t per_rectangle = n;
  if (matrices_per_rectangle > 0) {
    if (n > limit / n) return argument_fault("n = " + std::to_string(n) + " is too large");
    per_rectangle = n * n;
  }
  if (count > 0 && per_rectangle > limit / count)
    return argument_fault("count = " + std::to_string(count) + " rectangles of n = " +
                          std::to_string(n) + " variables are too many");
  return velmor::engine::ok_status();
}

Status batch(std::size_t count, std::size_t n, const double* lower, const double* upper,
             const double* matrix, int matrix_kind, const velmor_mvn_options* options,
             velmor_mvn_result* results) {
  RectangleOptions converted;
  MatrixKind kind = MatrixKind::kCorrelation;
  int threads = 0;
  Status status = check_sizes(count, n, 0);
  if (status.ok() && count > 0 && (lower == nullptr || upper == nullptr))
    status = argument_fault(lower == nullptr ? "lower is missing (a null pointer)"
                                             : "upper is missing (a null pointer)");
  if (status.ok()) status = convert_options(options, matrix_kind, &converted, &kind, &threads);
  PreparedMatrix prepared;
  prepared.method = converted.method;
  if (status.ok()) status = velmor::engine::mvn::prepare_matrix(n, matrix, kind, converted, &prepared);
  if (!status.ok()) {
    fill_all_faults(count, results, static_cast<int>(prepared.method), status.code);
    return status;
  }
  return run_rectangles(count, threads, [&](std::size_t i) {
    return one_rectangle(prepared, lower + i * n, upper + i * n, converted, &results[i]);
  });
}

Status pairs(std::size_t count, std::size_t n, const double* lower, const double* upper,
             const double* matrices, int matrix_kind, const velmor_mvn_options* options,
             velmor_mvn_result* results) {
  RectangleOptions converted;
  MatrixKind kind = MatrixKind::kCorrelation;
  int threads = 0;
  Status status = check_sizes(count, n, 1);
  if (status.ok() && count > 0 && (lower == nullptr || upper == nullptr || matrices == nullptr))
    status = argument_fault(lower == nullptr   ? "lower is missing (a null pointer)"
                            : upper == nullptr ? "upper is missing (a null pointer)"
                                               : "matrices is missing (a null pointer)");
  if (status.ok()) status = convert_options(options, matrix_kind, &converted, &kind, &threads);
  if (!status.ok()) {
    fill_all_faults(count, results, static_cast<int>(converted.method), status.code);
    return status;
  }
  return run_rectangles(count, threads, [&](std::size_t i) {
    return one_pair(n, lower + i * n, upper + i * n, matrices + i * n * n, kind, converted, &results[i]);
  });
}

// The common part of the batch entries: the results array is checked, body runs guarded
// and its status goes to the caller's message.
template <typename Body>
int run_many(std::size_t count, velmor_mvn_result* results, char* message, std::size_t message_size,
             Body&& body) {
  write_message(message, message_size, "");
  if (results == nullptr && count > 0)
    return report(argument_fault("results is missing (a null pointer)"), message, message_size);
  return report(guarded(body), message, message_size);
}

}  // namespace

extern "C" {

void velmor_mvn_default_options(velmor_mvn_options* options) {
  if (options == nullptr) return;
  options->abseps = kDefaultAbseps;
  options->releps = kDefaultReleps;
  options->seed = kDefaultSeed;
  options->max_points = kDefaultMaxPoints;
  options->method = VELMOR_MVN_AUTO;
  options->threads = 0;
}

const char* velmor_mvn_method_name(int method) {
  if (method == VELMOR_MVN_AUTO) return "auto";
  if (method < VELMOR_MVN_NORMAL || method > VELMOR_MVN_LATTICE) return nullptr;
  return velmor::engine::mvn::rectangle_method_name(static_cast<RectangleMethod>(method));
}

int velmor_mvn_probability(size_t n, const double* lower, const double* upper, const double* matrix,
                           int matrix_kind, const velmor_mvn_options* options,
                           velmor_mvn_result* result, char* message, size_t message_size) {
  write_message(message, message_size, "");
  if (result == nullptr) return report(argument_fault("result is missing (a null pointer)"), message, message_size);
  RectangleOptions converted;
  MatrixKind kind = MatrixKind::kCorrelation;
  int threads = 0;
  Status status = guarded([&] { return convert_options(options, matrix_kind, &converted, &kind, &threads); });
  if (!status.ok()) {
    fill_fault(result, options == nullptr ? VELMOR_MVN_AUTO : options->method, status.code);
    return report(status, message, message_size);
  }
  status = one_pair(n, lower, upper, matrix, kind, converted, result);
  return report(status, message, message_size);
}

int velmor_mvn_probability_batch(size_t count, size_t n, const double* lower, const double* upper,
                                 const double* matrix, int matrix_kind,
                                 const velmor_mvn_options* options, velmor_mvn_result* results,
                                 char* message, size_t message_size) {
  return run_many(count, results, message, message_size, [&] {
    return batch(count, n, lower, upper, matrix, matrix_kind, options, results);
  });
}

int velmor_mvn_probability_pairs(size_t count, size_t n, const double* lower, const double* upper,
                                 const double* matrices, int matrix_kind,
                                 const velmor_mvn_options* options, velmor_mvn_result* results,
                                 char* message, size_t message_size) {
  return run_many(count, results, message, message_size, [&] {
    return pairs(count, n, lower, upper, matrices, matrix_kind, options, results);
  });
}

}  // extern "C"
