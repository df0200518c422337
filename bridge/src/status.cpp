/*
 * Turns a status into its text, and the ending of a wait or the result of a record look-up into a
 * status. The functions share only a constant table and change nothing, so they need no lock. Each
 * failure status that the two switches return has a row in that table, so its text can be looked
 * up afterwards.
 */
#include "status.hpp"

#include "veltrane.h"

namespace veltrane {

namespace {

struct OwnStatus {
    int32_t status;
    // Points to a string literal, so the pointer handed out stays valid for the whole process and
    // must not be freed.
    const char *text;
};

// One row per VELTRANE_STATUS_* but OK, whose text is SR_API's.
constexpr OwnStatus kOwnStatuses[] = {
    {VELTRANE_STATUS_TIMED_OUT, "Veltrane: the wait timed out"},
    {VELTRANE_STATUS_SENSOR_ERROR, "Veltrane: the sensor sent an error message during the wait"},
    {VELTRANE_STATUS_STOPPED, "Veltrane: the acquisition was stopped during the wait"},
    {VELTRANE_STATUS_DISCONNECTED, "Veltrane: the sensor was disconnected during the wait"},
    {VELTRANE_STATUS_CONNECTION_LOST, "Veltrane: the sensor's connection was lost"},
    {VELTRANE_STATUS_CANCELLED, "Veltrane: the wait was cancelled"},
    {VELTRANE_STATUS_SESSION_ENDED,
     "Veltrane: the sensor's session has ended (its manager was freed, or a fatal error shut "
     "SR_API down)"},
    {VELTRANE_STATUS_NOT_CONNECTED, "Veltrane: the sensor is not connected"},
    {VELTRANE_STATUS_ACQUIRING, "Veltrane: the sensor is acquiring already"},
    {VELTRANE_STATUS_NO_RECORD,
     "Veltrane: no such record (none is complete yet, or its sequence number was not given out "
     "yet)"},
    {VELTRANE_STATUS_RECORD_DROPPED,
     "Veltrane: the record was dropped by the sensor's record limit"},
    {VELTRANE_STATUS_RECORD_CLEARED, "Veltrane: the record was cleared from the sensor's store"},
    {VELTRANE_STATUS_INVALID_ARGUMENT, "Veltrane: invalid argument"},
    {VELTRANE_STATUS_FAILED, "Veltrane: the library failed (out of memory or an internal error; "
                             "veltrane_take_last_error tells which)"},
};

}  // namespace

const char *ownStatusText(int32_t status) {
    for (const OwnStatus &own : kOwnStatuses) {
        // The first match wins, so a second row with the same status would never be reached.
        if (own.status == status) return own.text;
    }
    return nullptr;
}

int32_t waitEndStatus(WaitEnd reason) {
    switch (reason) {
        case WaitEnd::kStopped: return VELTRANE_STATUS_STOPPED;
        case WaitEnd::kDisconnected: return VELTRANE_STATUS_DISCONNECTED;
        case WaitEnd::kConnectionLost: return VELTRANE_STATUS_CONNECTION_LOST;
        case WaitEnd::kCancelled: return VELTRANE_STATUS_CANCELLED;
        // A manager freed while others live, a fatal report and the last manager's shut-down give
        // one status; the caller cannot tell them apart by it.
        case WaitEnd::kReleased:
        case WaitEnd::kDetached:
        case WaitEnd::kShutDown: return VELTRANE_STATUS_SESSION_ENDED;
        // No ending leaves the switch and gives OK, as would a new enumerator without a case.
        case WaitEnd::kNone: break;
    }
    return VELTRANE_STATUS_OK;
}

int32_t lookupStatus(ImageStore::Lookup lookup) {
    switch (lookup) {
        case ImageStore::Lookup::kFound: return VELTRANE_STATUS_OK;
        case ImageStore::Lookup::kNoRecord: return VELTRANE_STATUS_NO_RECORD;
        case ImageStore::Lookup::kDropped: return VELTRANE_STATUS_RECORD_DROPPED;
        case ImageStore::Lookup::kCleared: return VELTRANE_STATUS_RECORD_CLEARED;
    }
    // A value without a case counts as a failure here, unlike in waitEndStatus, so it never passes
    // for a found record.
    return VELTRANE_STATUS_NO_RECORD;
}

}  // namespace veltrane
