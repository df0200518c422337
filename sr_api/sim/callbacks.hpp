#pragma once
// The callbacks that the caller registered with SR_API. They are process-wide
// (one set for every sensor) and read by the delivery threads at the moment
// of each call, so a registration takes effect with the next packet.
#include <atomic>

#include "SR_API.h"

namespace srsim {

struct CallbackTable {
    std::atomic<SRMessageCB> message{nullptr};
    std::atomic<SRLiveImageCB> live_image{nullptr};
    std::atomic<SRPilImageCB> profile_image{nullptr};
    std::atomic<SRZilImageCB> zmap_image{nullptr};
    std::atomic<SRPointCloudCB> point_cloud{nullptr};

    void clear() {
        message = nullptr;
        live_image = nullptr;
        profile_image = nullptr;
        zmap_image = nullptr;
        point_cloud = nullptr;
    }
};

CallbackTable &callbacks();

}  // namespace srsim
