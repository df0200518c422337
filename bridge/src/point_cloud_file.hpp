// The point-cloud text file: header lines and data lines.
#pragma once

#include <cstdint>
#include <string>

#include "point_cloud.hpp"

namespace veltrane {

// Both steps tell a caller that passes `firstError` whether the file is
// whole: an open, write or close that fails stores its errno there (EIO when
// the system gave none) unless an earlier failure of the same save is there.

// Replaces fileName with the header lines (empty line, the transport
// resolution note, empty line, column header). Writes nothing and logs
// nothing when the file cannot be opened.
void writePointCloudFileHeader(const std::string &fileName, float transportResolution,
                               int *firstError = nullptr);

// Appends one data line per written point, numbering them from lastId + 1,
// and logs the "--- Saving Point Cloud data to file..." progress line.
// Returns the last id written (lastId when nothing was written).
uint32_t appendPointCloudToFile(const std::string &fileName, bool includeInvalidPoints,
                                const PointCloud &pointCloud, uint32_t lastId,
                                int *firstError = nullptr);

}  // namespace veltrane
