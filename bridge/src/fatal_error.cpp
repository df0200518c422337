#include "fatal_error.hpp"

#include <sstream>

#include "SR_API.h"
#include "log.hpp"
#include "veltrane.h"
#include "vendor_session.hpp"

namespace veltrane {

namespace detail {
thread_local int cleanupDepth = 0;
}

std::string describeApiFailure(int32_t status) {
    char *text = nullptr;
    SR_API_GetErrorMsg(status, &text);
    std::ostringstream message;
    if (text != nullptr) {
        message << text << " Error code:" << status;
    } else {
        message << " Smartray API call failed with error code: " << status;
    }
    return message.str();
}

void check_api_result(int32_t status) {
    if (status == 0) return;
    report_fatal_error(describeApiFailure(status));
}

void report_fatal_error(const std::string &message) {
    std::string text = "FATAL: " + message;
    log::line(text);
    // Inside a clean-up step the failure is contained by that step; the
    // clean-up that runs carries on.
    if (detail::cleanupDepth == 0) VendorSession::instance().endSessionsForReport(text);
    throw FatalErrorException(std::move(text));
}

void endWait(const WaitEnding &ending) {
    if (ending.reason == WaitEnd::kDetached) {
        // The fatal report that ended it has logged its text.
        throw WaitEndedException(VELTRANE_ERROR_FATAL, ending.text);
    }
    log::line(ending.text);
    throw WaitEndedException(VELTRANE_ERROR_ENDED, ending.text);
}

}  // namespace veltrane
