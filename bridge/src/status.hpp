// The library's own statuses (VELTRANE_STATUS_* of veltrane.h): their texts,
// and the statuses that waits and record look-ups end with.
#pragma once

#include <cstdint>

#include "image_store.hpp"
#include "wait_signal.hpp"

namespace veltrane {

// The text of one of the library's own statuses; null for any other value
// (SR_API's statuses among them).
const char *ownStatusText(int32_t status);

// What a wait of the sequence-numbered interface returns for an ending.
int32_t waitEndStatus(WaitEnd reason);

// What taking a record returns for a look-up.
int32_t lookupStatus(ImageStore::Lookup lookup);

}  // namespace veltrane
