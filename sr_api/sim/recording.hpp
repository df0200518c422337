#pragma once
// A recording (a folder of manifest.json and .npy files, format version 1)
// opened for replay. The files stay open and are read row by row as images
// are replayed (positioned reads, through the page cache): a recording of
// any size costs no memory at load, and a file cut or changed meanwhile
// gives zeros where its bytes are gone, never a crash (as a mapping's
// SIGBUS would be).
//
// A recording cut short holds whole images up to the smallest first
// dimension of its files, never more than a file's bytes hold; bytes beyond
// are ignored.
//
// Thread safety: immutable once opened; shared between the sensors whose
// parameter sets name it and read from their delivery threads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace srsim {

struct Settings;

enum class RecordedPlane { Heights, Intensity, LaserLineThickness };

class Recording {
public:
    // The recording in `folder`, or the text of what is wrong with it.
    static std::variant<std::shared_ptr<const Recording>, std::string>
    open(const std::string &folder);

    ~Recording();
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;

    const std::string &folder() const { return folder_; }
    bool zmap() const { return zmap_; }
    int32_t image_data_type() const { return image_data_type_; }
    int32_t width() const { return width_; }
    int32_t profiles() const { return profiles_; }
    uint64_t images() const { return images_; }
    bool has_meta_data() const { return meta_ != nullptr; }

    // Rows [row, row + rows) of image `image` of a plane the recording holds
    // (its image data type carries it) into `out` (rows x width values).
    void copy_rows(RecordedPlane plane, uint64_t image, int32_t row, int32_t rows,
                   uint16_t *out) const;
    // The same rows' 24-byte meta-data; only with has_meta_data().
    void copy_meta_data(uint64_t image, int32_t row, int32_t rows, unsigned char *out) const;
    // The vertical and horizontal resolution the ZMap callback gave for the image.
    std::pair<float, float> resolutions(uint64_t image) const;

    class File;

private:
    Recording() = default;

    std::string folder_;
    bool zmap_ = false;
    int32_t image_data_type_ = 0;
    int32_t width_ = 0;
    int32_t profiles_ = 0;
    uint64_t images_ = 0;
    std::unique_ptr<File> planes_[3];
    std::unique_ptr<File> images_file_;
    std::size_t vertical_offset_ = 0, horizontal_offset_ = 0;  // in an images.npy row
    std::unique_ptr<File> meta_;
};

// What does not fit between the recording and the settings that would
// replay it (acquisition type, image data type, region width, profiles per
// image); nullopt when it fits.
std::optional<std::string> recording_misfit(const Recording &recording, const Settings &settings);

}  // namespace srsim
