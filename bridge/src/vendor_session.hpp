// Whether SR_API is (being) shut down: the signal that releases point-cloud
// callbacks held back on SR_API's threads before SR_API_Exit waits for them.
#pragma once

namespace veltrane {

// Caller's thread, before SR_API_Exit.
void markVendorShuttingDown();
// Caller's thread, before SR_API_Initalize.
void markVendorRunning();
// Any thread (read by the point-cloud callback's hold-back).
bool vendorShuttingDown();

}  // namespace veltrane
