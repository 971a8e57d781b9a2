// The rectangle-probability entries of velmor_engine.h (velmor_mvn_*): C wrappers over
// the engine's internal rectangle_probability. Not yet implemented: every entry refuses
// its arguments with VELMOR_E_ARGUMENT.
#include "velmor_engine.h"

#include <cstdint>
#include <cstring>

namespace {

const char kNotImplemented[] = "rectangle probabilities are not available yet";

void write_message(char* message, std::size_t message_size, const char* text) {
  if (message == nullptr || message_size == 0) return;
  std::size_t length = std::strlen(text);
  if (length >= message_size) length = message_size - 1;
  std::memcpy(message, text, length);
  message[length] = '\0';
}

}  // namespace

extern "C" {

VELMOR_ENGINE_API void velmor_mvn_default_options(velmor_mvn_options* options) {
  if (options == nullptr) return;
  options->abseps = 1e-6;
  options->releps = 0.0;
  options->seed = 20261222;
  options->max_points = std::uint64_t{1} << 25;
  options->method = VELMOR_MVN_AUTO;
  options->threads = 0;
}

VELMOR_ENGINE_API const char* velmor_mvn_method_name(int) { return nullptr; }

VELMOR_ENGINE_API int velmor_mvn_probability(size_t, const double*, const double*, const double*, int,
                                             const velmor_mvn_options*, velmor_mvn_result*,
                                             char* message, size_t message_size) {
  write_message(message, message_size, kNotImplemented);
  return VELMOR_E_ARGUMENT;
}

VELMOR_ENGINE_API int velmor_mvn_probability_batch(size_t, size_t, const double*, const double*,
                                                   const double*, int, const velmor_mvn_options*,
                                                   velmor_mvn_result*, char* message,
                                                   size_t message_size) {
  write_message(message, message_size, kNotImplemented);
  return VELMOR_E_ARGUMENT;
}

VELMOR_ENGINE_API int velmor_mvn_probability_pairs(size_t, size_t, const double*, const double*,
                                                   const double*, int, const velmor_mvn_options*,
                                                   velmor_mvn_result*, char* message,
                                                   size_t message_size) {
  write_message(message, message_size, kNotImplemented);
  return VELMOR_E_ARGUMENT;
}

}  // extern "C"
