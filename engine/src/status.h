// Status: the result of an engine component that can fail. Components return or fill a
// Status instead of throwing or printing; code 0 means success, any other code names the
// fault and message says what was wrong in words a user can act on (which row, column or
// cluster). The codes are shared by all engine components and never change meaning.
#pragma once

#include <string>
#include <utility>

namespace velmor::engine {

// Fault codes. Data validation: 1..19; thread pool: 20..29; likelihood: 30..39 (in
// likelihood.h); start values: 40; rectangle probabilities: 50..59 (bad bounds or
// correlations use 3 and 9); parametrisation: 70..79; inference: 80..89. Further
// components add their own ranges here.
enum StatusCode : int {
  kOk = 0,
  kMismatchedLengths = 1,      // arrays of the data set disagree in length or are missing
  kEmptyData = 2,              // no rows, or no row left to fit
  kNonFiniteValue = 3,         // a covariate, position or weight is NaN or infinite
  kResponseOutOfRange = 4,     // a response is not one of the categories
  kTooFewCategories = 5,       // fewer than two categories, or a category no row uses
  kClusterTooLarge = 6,        // a cluster has more rows than the structure allows
  kDuplicatePosition = 7,      // two rows of a cluster share a position
  kInvalidWeight = 8,          // a weight is not > 0, or varies within a cluster
  kInvalidArgument = 9,        // an argument outside its documented range
  kOutOfMemory = 10,           // storage for the data or its patterns could not be allocated
  kTaskFailed = 20,            // a task run on the thread pool failed or threw
  kNotPositiveSemidefinite = 50,  // a correlation or covariance matrix with a negative eigenvalue
  kToleranceNotMet = 51,  // the tolerance was not met within the point limit: the value is the last estimate
};

struct Status {
  int code = kOk;
  std::string message;

  bool ok() const { return code == kOk; }
};

inline Status ok_status() { return Status{}; }

inline Status fault(int code, std::string message) { return Status{code, std::move(message)}; }

}  // namespace velmor::engine
