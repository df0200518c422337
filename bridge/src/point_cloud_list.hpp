// A sensor's point clouds: the packets the point-cloud callback stored since
// the last save, and the count of their profiles.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "locks.hpp"
#include "point_cloud.hpp"
#include "thread_annotations.hpp"

namespace veltrane {

// Threads: add() runs on SR_API's delivery threads, the rest on the
// caller's thread.
class PointCloudList {
public:
    PointCloudList() = default;
    PointCloudList(const PointCloudList &) = delete;
    PointCloudList &operator=(const PointCloudList &) = delete;

    // Appends a point cloud and adds its profiles to the received count.
    void add(std::unique_ptr<PointCloud> pointCloud, int32_t profiles) EXCLUDES(lock_);
    // Writes every point cloud to `fileName` (header with the transport
    // resolution that `readTransportResolution` gives, then the data lines),
    // then discards them and resets the received count, also when the file
    // cannot be written. The whole save holds the lock, so that no point
    // cloud joins the list while the file is written. Returns 0 when the
    // whole file was written, else the errno of its first failed open, write
    // or close.
    int save(const std::string &fileName, bool includeInvalidPoints,
             const std::function<float()> &readTransportResolution) EXCLUDES(lock_);
    // Destroys every point cloud.
    void clear() EXCLUDES(lock_);

    // Profiles received since the last start or save. Raised and reset by
    // the save under the lock; the start's reset and the waits' reads go
    // without it.
    uint32_t receivedProfiles() const { return receivedProfiles_.load(); }
    void resetReceivedProfiles() { receivedProfiles_.store(0); }

private:
    void discard() REQUIRES(lock_);

    CriticalSectionEx lock_;
    std::vector<std::unique_ptr<PointCloud>> pointClouds_ GUARDED_BY(lock_);  // oldest first
    std::atomic<uint32_t> receivedProfiles_{0};
};

}  // namespace veltrane
