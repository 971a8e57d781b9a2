// guarded: runs a body that returns a Status at the C boundary, turning an exception into
// a fault (storage into VELMOR_E_MEMORY, anything else into VELMOR_E_TASK), so that none
// leaves the library.
#pragma once

#include <exception>
#include <new>
#include <string>

#include "status.h"
#include "velmor_engine.h"

namespace velmor::engine {

template <typename Body>
Status guarded(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fault(VELMOR_E_MEMORY, "storage could not be had");
  } catch (const std::exception& error) {
    return fault(VELMOR_E_TASK, std::string("internal failure: ") + error.what());
  } catch (...) {
    return fault(VELMOR_E_TASK, "internal failure");
  }
}

}  // namespace velmor::engine
