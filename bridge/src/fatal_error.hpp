// The library's one failure policy: a failed checked SR_API call or a failed
// wait is fatal. It is logged, connected sensors are stopped and disconnected,
// the registry is emptied, SR_API is shut down and FatalErrorException thrown
// (the teardown itself is the VendorSession's). A wait that its sensor's
// stop, disconnection, cancel or the end of its session ended is no failure
// of its own: it ends with WaitEndedException and no report.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "wait_signal.hpp"

namespace veltrane {

// Thrown by report_fatal_error; what() is "FATAL: " + the reported message.
class FatalErrorException : public std::exception {
public:
    explicit FatalErrorException(std::string text) : text_(std::move(text)) {}
    const char *what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// Thrown by a wait that ended early (stop, disconnection, cancel, the end of
// its session): no fatal report of its own. `kind` is VELTRANE_ERROR_FATAL
// when a fatal report ended the wait (the text is the report's), else
// VELTRANE_ERROR_ENDED with the ending's own text.
class WaitEndedException : public std::exception {
public:
    WaitEndedException(int32_t kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    const char *what() const noexcept override { return text_.c_str(); }
    int32_t kind() const { return kind_; }

private:
    int32_t kind_;
    std::string text_;
};

// The message of a failed SR_API call: SR_API's text + " Error code:" +
// status, or " Smartray API call failed with error code: " + status when
// SR_API has no text for the status.
std::string describeApiFailure(int32_t status);

// Returns when status is 0; otherwise reports describeApiFailure(status)
// as a fatal error and does not return.
void check_api_result(int32_t status);

// Logs "FATAL: " + message, winds the sensors and SR_API down and throws
// FatalErrorException. A report raised on this thread inside a clean-up step
// (a failing stop or disconnect of a shut-down or a free) is logged and
// thrown without a clean-up of its own; the step contains it and the
// clean-up carries on with the next step. Callers on the caller's thread
// only: SR_API's callback threads never report fatal errors.
[[noreturn]] void report_fatal_error(const std::string &message);

// Ends a wait with `ending`: logs the ending's own text (a fatal report has
// logged its text already) and throws WaitEndedException.
[[noreturn]] void endWait(const WaitEnding &ending);

namespace detail {
extern thread_local int cleanupDepth;
}

// One step of a clean-up: nothing it throws (a nested fatal report, an
// allocation failure) keeps the clean-up from its next step.
template <typename Step>
void cleanupStep(Step &&step) noexcept {
    ++detail::cleanupDepth;
    try {
        step();
    } catch (...) {
    }
    --detail::cleanupDepth;
}

}  // namespace veltrane
