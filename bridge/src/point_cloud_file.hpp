// The point-cloud text file: header lines and data lines.
#pragma once

#include <cstdint>
#include <string>

#include "point_cloud.hpp"

namespace veltrane {

// Replaces fileName with the header lines (empty line, the transport
// resolution note, empty line, column header). Writes nothing and reports
// nothing when the file cannot be opened.
void writePointCloudFileHeader(const std::string &fileName, float transportResolution);

// Appends one data line per written point, numbering them from lastId + 1,
// and logs the "--- Saving Point Cloud data to file..." progress line.
// Returns the last id written (lastId when nothing was written).
uint32_t appendPointCloudToFile(const std::string &fileName, bool includeInvalidPoints,
                                const PointCloud &pointCloud, uint32_t lastId);

}  // namespace veltrane
