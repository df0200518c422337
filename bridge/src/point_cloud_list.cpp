/*
 * Keeps received packets in arrival order and turns them into one text file on save, with add,
 * save and clear serialised by the same lock.
 */
#include "point_cloud_list.hpp"

#include "point_cloud_file.hpp"

namespace veltrane {

void PointCloudList::add(std::unique_ptr<PointCloud> pointCloud, int32_t profiles) {
    ScopedLock guard(lock_);
    pointClouds_.push_back(std::move(pointCloud));
    // A count of zero or less adds nothing; cast to unsigned, -1 would become 4294967295 and lower
    // the total by one.
    if (profiles > 0) receivedProfiles_.fetch_add(static_cast<uint32_t>(profiles));
}

int PointCloudList::save(const std::string &fileName, bool includeInvalidPoints,
                         const std::function<float()> &readTransportResolution) {
    ScopedLock guard(lock_);
    int firstError = 0;
    try {
        writePointCloudFileHeader(fileName, readTransportResolution(), &firstError);
        // Ids run on across packets: if the first writes 1 to 500, the second starts at 501.
        uint32_t id = 0;
        for (const auto &pointCloud : pointClouds_) {
            id = appendPointCloudToFile(fileName, includeInvalidPoints, *pointCloud, id,
                                        &firstError);
        }
    } catch (...) {
        discard();  // however the save ends
        throw;
    }
    discard();
    return firstError;
}

void PointCloudList::discard() {
    pointClouds_.clear();
    receivedProfiles_.store(0);
}

void PointCloudList::clear() {
    ScopedLock guard(lock_);
    pointClouds_.clear();
}

}  // namespace veltrane
