// The library's one failure policy: a failed checked SR_API call or a failed
// wait is fatal. It is logged, connected sensors are stopped and disconnected,
// the registry is emptied, SR_API is shut down and FatalErrorException thrown.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace veltrane {

// Thrown by report_fatal_error; what() is "FATAL: " + the reported message.
class FatalErrorException : public std::exception {
public:
    explicit FatalErrorException(std::string text) : text_(std::move(text)) {}
    const char *what() const noexcept override { return text_.c_str(); }

private:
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
// FatalErrorException. A report raised on this thread while its clean-up is
// running (a failing stop or disconnect) is logged and thrown without a
// second clean-up; the first clean-up carries on with the next step.
// Callers on the caller's thread only: SR_API's callback threads never
// report fatal errors.
[[noreturn]] void report_fatal_error(const std::string &message);

}  // namespace veltrane
