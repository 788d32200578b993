/*
 * Renders the exception now being handled as text, rethrowing it so the catch clauses can sort it
 * by type.
 */
#include "daemon/guard.h"

#include <string>

namespace kestrelon::daemon {

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace kestrelon::daemon
