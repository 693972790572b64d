// The field sanitizer: applies to each text field the modifiers its `mod` tag names, in order.
// Modifiers: "trim", "ltrim", "rtrim" (Unicode white space), "lcase", "ucase" (ASCII letters).
// Records nested in a record are sanitized too.
#pragma once

#include "tools/errors/errors.h"
#include "tools/rest/validation/fields.h"

namespace tools::rest_service {

// Fails on a modifier name it does not know.
Status SanitizeRecord(validation::RecordPtr record);

}  // namespace tools::rest_service
