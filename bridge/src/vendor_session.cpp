#include "vendor_session.hpp"

#include <atomic>

namespace veltrane {

namespace {
std::atomic<bool> shuttingDown{false};
}

void markVendorShuttingDown() { shuttingDown.store(true); }
void markVendorRunning() { shuttingDown.store(false); }
bool vendorShuttingDown() { return shuttingDown.load(); }

}  // namespace veltrane
