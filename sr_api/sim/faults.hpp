#pragma once
// Fault injection: the next calls of a named SR_API function fail with a
// status chosen by a test, without doing anything.
//
// Thread safety: every function may be called from any thread.
#include <cstdint>
#include <optional>
#include <string_view>

namespace srsim {

// Arms `times` failures of `function` with `status` (non-zero).
void fault_arm(std::string_view function, int32_t status, int32_t times);

// Consumes one armed failure of `function`, if any, and returns its status.
std::optional<int32_t> fault_take(std::string_view function);

void fault_clear();

// Whether `function` is one of the SR_API functions.
bool is_api_function(std::string_view function);

}  // namespace srsim
