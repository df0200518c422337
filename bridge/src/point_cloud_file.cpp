#include "point_cloud_file.hpp"

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <memory>

#include "log.hpp"
#include "number_format.hpp"

namespace veltrane {

namespace {

// Column widths, in the order of the columns.
constexpr std::size_t idWidth = 10;
constexpr std::size_t coordinateWidth = 12;
constexpr std::size_t profileWidth = 12;
constexpr std::size_t columnWidth = 10;
constexpr std::size_t intensityWidth = 10;
constexpr std::size_t thicknessWidth = 10;

// Points whose x is at or below this are SR_API's marker for "no point".
constexpr float invalidXLimit = -999990.0f;

// Longest possible data line: every field at its longest, and the line end.
constexpr std::size_t maxDataLineChars = maxUnsignedChars + 3 * maxFixed3Chars + profileWidth +
                                         columnWidth + intensityWidth + thicknessWidth + 1;

// Lines are gathered in blocks of this size and written to the file at once.
constexpr std::size_t blockChars = std::size_t{1} << 20;

// Keeps the errno of a failed file step as the save's first failure.
void noteFailure(int *firstError, int error) {
    if (firstError != nullptr && *firstError == 0) {
        *firstError = error != 0 ? error : EIO;
    }
}

bool isWritten(float x, bool includeInvalidPoints) {
    // A NaN x fails the comparison but is written all the same.
    return includeInvalidPoints || x > invalidXLimit || x != x;
}

// Gathers text in one block and hands it to the file when the block is full.
// Lines end with '\n': the file is open in text mode, so the platform's line
// end reaches the disk.
class BlockWriter {
public:
    explicit BlockWriter(std::ofstream &file)
        : file_(file),
          block_(std::make_unique_for_overwrite<char[]>(blockChars)) {}

    // Start of room for one more line of at most `chars` characters.
    char *reserve(std::size_t chars) {
        if (blockChars - used_ < chars) {
            flush();
        }
        return block_.get() + used_;
    }

    void commit(const char *end) { used_ = static_cast<std::size_t>(end - block_.get()); }

    void flush() {
        errno = 0;
        file_.write(block_.get(), static_cast<std::streamsize>(used_));
        if (file_.fail() && error_ == 0) {
            error_ = errno;  // later writes fail on the stream's state alone
        }
        used_ = 0;
    }

    // errno of the write that failed first, 0 when none failed (or the
    // system gave none).
    int error() const { return error_; }

private:
    std::ofstream &file_;
    std::unique_ptr<char[]> block_;
    std::size_t used_ = 0;
    int error_ = 0;
};

}  // namespace

void writePointCloudFileHeader(const std::string &fileName, float transportResolution,
                               int *firstError) {
    errno = 0;
    std::ofstream file(fileName, std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
        noteFailure(firstError, errno);
        return;
    }
    std::string header;
    header += "\nNOTE: transportRes = ";
    header += formatDefaultFloat(transportResolution);
    header += "\n\n";

    char columns[128];
    char *end = columns;
    end = appendText(end, "id", idWidth);
    end = appendText(end, "p.x", coordinateWidth);
    end = appendText(end, "p.y", coordinateWidth);
    end = appendText(end, "p.z", coordinateWidth);
    end = appendText(end, "Profile", profileWidth);
    end = appendText(end, "Column", columnWidth);
    end = appendText(end, "Intens.", intensityWidth);
    end = appendText(end, "LLT", thicknessWidth);
    *end++ = '\n';
    header.append(columns, end);

    errno = 0;
    file.write(header.data(), static_cast<std::streamsize>(header.size()));
    file.close();
    if (file.fail()) {
        noteFailure(firstError, errno);
    }
}

uint32_t appendPointCloudToFile(const std::string &fileName, bool includeInvalidPoints,
                                const PointCloud &pointCloud, uint32_t lastId, int *firstError) {
    const float *coordinates = pointCloud.coordinates.get();
    if (coordinates == nullptr && pointCloud.pointCount > 0) {
        log::line("WARN: point cloud without coordinates, no points written");
        return lastId;
    }

    log::flushedPiece("--- Saving Point Cloud data to file...");
    errno = 0;
    std::ofstream file(fileName, std::ios::out | std::ios::app);
    if (!file.is_open()) {
        noteFailure(firstError, errno);
        log::line(" Failed!");
        return lastId;
    }

    const uint16_t *intensity = pointCloud.intensity.get();
    const uint16_t *thickness = pointCloud.laserLineThickness.get();
    const uint32_t *profile = pointCloud.profileIndex.get();
    const uint32_t *column = pointCloud.columnIndex.get();

    BlockWriter writer(file);
    uint32_t id = lastId;
    for (uint32_t i = 0; i < pointCloud.pointCount; ++i) {
        const float *point = coordinates + 3 * static_cast<std::size_t>(i);
        if (!isWritten(point[0], includeInvalidPoints)) {
            continue;
        }
        ++id;
        char *line = writer.reserve(maxDataLineChars);
        char *end = appendUnsigned(line, id, idWidth);
        end = appendFixed3(end, point[0], coordinateWidth);
        end = appendFixed3(end, point[1], coordinateWidth);
        end = appendFixed3(end, point[2], coordinateWidth);
        if (profile != nullptr) {
            end = appendUnsigned(end, profile[i], profileWidth);
        }
        if (column != nullptr) {
            end = appendUnsigned(end, column[i], columnWidth);
        }
        if (intensity != nullptr) {
            end = appendUnsigned(end, intensity[i], intensityWidth);
        }
        if (thickness != nullptr) {
            end = appendUnsigned(end, thickness[i], thicknessWidth);
        }
        *end++ = '\n';
        writer.commit(end);
    }
    writer.flush();
    const bool writeFailed = file.fail();
    errno = 0;
    file.close();
    if (file.fail()) {
        noteFailure(firstError, writeFailed ? writer.error() : errno);
    }

    // A write or close that failed (disk full, I/O error) lost lines: say so
    // rather than report success. The ids stay counted, so that the next
    // point cloud's ids do not repeat ones that may have reached the file.
    log::line(file.fail() ? " Failed!" : " Done!");
    return id;
}

}  // namespace veltrane
