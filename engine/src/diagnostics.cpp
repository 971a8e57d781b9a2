// Diagnostics of degenerate fits (see diagnostics.h).
#include "diagnostics.h"

namespace velmor::engine {

std::string separation_message(const Dataset& data, const std::vector<double>& natural) {
  (void)data;
  (void)natural;
  return "";
}

}  // namespace velmor::engine
