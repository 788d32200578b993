// Keeping a service's background loop alive: an exception that escapes one
// round of work (a library failure nobody turned into an Error) is logged and
// the loop goes on, instead of ending the process from a thread that has no
// handler.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "log/log.h"

namespace kestrelon::daemon {

// The text of the exception being handled (call inside a catch block).
std::string CurrentExceptionText();

// Runs f(); when it throws, logs error `message` with the exception's text
// under "error" and returns false.
template <class F>
bool Guard(std::string_view message, F&& f) {
  try {
    std::forward<F>(f)();
    return true;
  } catch (...) {
    log::Error().ErrText(CurrentExceptionText()).Msg(message);
    return false;
  }
}

}  // namespace kestrelon::daemon
