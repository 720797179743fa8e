// Decimal text of the offsets handed to the runtime.
#pragma once

#include <stdint.h>

namespace starter {

// The digits of a positive value, most significant first, without sign or
// leading zeros, as a new heap string. Zero has no significant digit and
// gives the empty text: callers that may meet zero use offset_argument.
char* to_decimal(uint32_t value);

// An offset as an argument: its digits, or "0" for zero. The value must not
// be negative.
const char* offset_argument(int32_t value);

}  // namespace starter
