/*
 * Each named error is a function-local static Sentinel, built once on its first call, so every
 * call returns the same object.
 */
#include "export/errors.h"

namespace kestrelon::exports {

const Error& ErrNotFound() {
  static const Error e = Error::Sentinel("not found");
  return e;
}

const Error& ErrFileMissing() {
  static const Error e = Error::Sentinel("export file is no longer on the server");
  return e;
}

}  // namespace kestrelon::exports
