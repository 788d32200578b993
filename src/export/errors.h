// The export area's named errors.
#pragma once

#include "common/error.h"

namespace kestrelon::exports {

// "not found": no profile, column, code map or batch has the id, or a
// batch's file lies outside the export directory.
const Error& ErrNotFound();
// "export file is no longer on the server".
const Error& ErrFileMissing();

}  // namespace kestrelon::exports
