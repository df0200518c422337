#pragma once
// The closed table of statuses that the virtual sensor returns, and the texts
// that SR_API_GetErrorMsg hands out for them.
//
// Each failure kind has its own negative status. A status carries a fixed
// summary; the call that returned it may add a detail (the value and its
// limit, the file, line and key). SR_API_GetErrorMsg gives the text of the
// last failure with that status. Texts are interned for the life of the
// process, so a pointer handed out stays valid even after the next failure
// with the same status replaces the text.
//
// Thread safety: every function may be called from any thread.
#include <cstdint>
#include <string_view>

namespace srsim {

enum class Status : int32_t {
    Ok = 0,
    NotInitialised = -1,
    NullArgument = -2,
    BadAddress = -3,
    ConnectTimeout = -4,
    NotConnected = -5,
    ParameterSet = -6,
    AlreadyConnected = -7,
    AlreadyAcquiring = -8,
    CalledFromCallback = -9,
    OutOfRange = -10,
    NoCallback = -11,
    Internal = -12,
};

// Fixed summary of a status of the table; empty for any other value.
std::string_view status_summary(int32_t status);

// Record that `status` was returned with this detail; returns the status for
// `return fail(...)`.
int32_t fail(Status status, std::string_view detail);

// Record the text of a status injected by a test (null: no text).
void set_injected_text(int32_t status, const char *text);

// Text for a status returned so far, or nullptr.
const char *error_text(int32_t status);

// Forget injected texts (the texts of the table's own statuses stay).
void forget_injected_texts();

}  // namespace srsim
