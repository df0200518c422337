/*
 * Checks a recorded folder against its manifest and then serves image rows, per-profile meta-data
 * and resolutions from the files by byte offset. Recording::open() does the checking: the manifest
 * fixes type, width, profiles and planes, each .npy header must agree with it, and the image count
 * shrinks to what the shortest file holds. Helpers report a failure by throwing Bad, which open()
 * turns into its error text. The copy methods then compute offsets from the checked header values
 * without checking again, so a layout that open() accepts must be one they can address.
 * recording_misfit() compares an opened recording with the settings that are to replay it.
 */
#include "recording.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "SR_API.h"
#include "npy.hpp"
#include "settings.hpp"

#if defined(__unix__) || defined(__APPLE__)
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
// Selects how File reads: with pread, which takes its offset as an argument, or else through a
// stream whose position is shared and needs a lock.
#  define SRSIM_POSITIONED_READS 1
#endif

namespace srsim {
namespace {

// Checked before the manifest is read, because the whole text is then held in memory.
constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
// Size of one profile's meta-data: open() requires it as the item size of meta.npy, and
// copy_meta_data() uses it as its stride.
constexpr std::size_t kMetaDataBytes = 24;

// The name serves twice in open(): as the entry expected in the manifest's 'planes' and, with
// ".npy" added, as the plane's file name.
const char *plane_name(RecordedPlane plane) {
    switch (plane) {
        case RecordedPlane::Heights: return "heights";
        case RecordedPlane::Intensity: return "intensity";
        case RecordedPlane::LaserLineThickness: return "laser_line_thickness";
    }
    // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
    // when a new plane lacks a case.
    return "?";
}

// The planes an image data type carries, in the manifest's order of names.
std::vector<RecordedPlane> planes_of(int32_t image_data_type) {
    switch (image_data_type) {
        case SR_IMAGE_PROFILE:
        case SR_IMAGE_ZMAP: return {RecordedPlane::Heights};
        case SR_IMAGE_PROFILE_INTENSITY:
        case SR_IMAGE_ZMAP_INTENSITY: return {RecordedPlane::Heights, RecordedPlane::Intensity};
        case SR_IMAGE_PROFILE_INTENSITY_LLT:
        case SR_IMAGE_ZMAP_INTENSITY_LLT:
            return {RecordedPlane::Heights, RecordedPlane::Intensity,
                    RecordedPlane::LaserLineThickness};
        // open() checks the type with is_profile_type() or is_zmap_type() first, and those accept
        // just the types listed above, so a type added there needs a case here too.
        default: return {};
    }
}

bool is_profile_type(int64_t type) {
    return type == SR_IMAGE_PROFILE || type == SR_IMAGE_PROFILE_INTENSITY ||
           type == SR_IMAGE_PROFILE_INTENSITY_LLT;
}
bool is_zmap_type(int64_t type) {
    return type == SR_IMAGE_ZMAP || type == SR_IMAGE_ZMAP_INTENSITY ||
           type == SR_IMAGE_ZMAP_INTENSITY_LLT;
}

// Thrown inside open() with the text of what is wrong; caught there.
struct Bad {
    // Holds only the reason; open() puts the recording's folder in front of it.
    std::string why;
};

}  // namespace

// One file of the recording, open for positioned reads, and its .npy header.
class Recording::File {
public:
    static std::unique_ptr<File> open(const std::filesystem::path &path, const std::string &name) {
        // The constructor is private, so make_unique cannot reach it. Owning the object from the
        // start also means that a throw further down closes the descriptor.
        auto file = std::unique_ptr<File>(new File());
        file->name_ = name;
#ifdef SRSIM_POSITIONED_READS
        // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before fstat can
        // reject it. O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC
        // keeps the descriptor out of programs started later.
        file->fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (file->fd_ < 0) throw Bad{name + " cannot be opened (" + std::strerror(errno) + ")"};
        struct stat info {};
        // The check is made on the open descriptor, not on the path, so it concerns the very file
        // that will be read even if the path is replaced meanwhile.
        if (::fstat(file->fd_, &info) != 0 || !S_ISREG(info.st_mode))
            throw Bad{name + " is not a regular file"};
        file->size_ = static_cast<std::size_t>(info.st_size);
#else
        std::error_code failed;
        if (!std::filesystem::is_regular_file(path, failed))
            throw Bad{name + " is missing or not a regular file"};
        file->stream_.open(path, std::ios::binary);
        if (!file->stream_) throw Bad{name + " cannot be opened"};
        file->size_ = static_cast<std::size_t>(std::filesystem::file_size(path, failed));
#endif
        // Reads only the start of the file, and no more than it has, so the cost does not grow
        // with the recording.
        std::string head(std::min(file->size_, kMaxNpyHeaderBytes + 16), '\0');
        file->read(0, head.size(), head.data());
        auto header = parse_npy_header(head);
        if (auto *error = std::get_if<std::string>(&header)) throw Bad{name + ": " + *error};
        file->header_ = std::get<NpyHeader>(std::move(header));
        return file;
    }

    ~File() {
#ifdef SRSIM_POSITIONED_READS
        if (fd_ >= 0) ::close(fd_);
#endif
    }

    const NpyHeader &header() const { return header_; }
    const std::string &name() const { return name_; }

    // How many items of `item_bytes` the file's data held in whole when opened.
    uint64_t items_held(uint64_t item_bytes) const {
        // An item size of zero would divide by zero; the answer 0 makes open() refuse the
        // recording as holding no whole image.
        if (item_bytes == 0) return 0;
        // The division rounds down, so a partly written last item is not counted: 100 data bytes
        // at 24 bytes an item give 4.
        return (size_ - header_.data_offset) / item_bytes;
    }

    // `count` bytes from `offset`; where the file no longer has them, zeros.
    void read(std::size_t offset, std::size_t count, void *out) const {
        auto *bytes = static_cast<char *>(out);
        std::size_t done = 0;
#ifdef SRSIM_POSITIONED_READS
        while (done < count) {
            const ssize_t got =
                ::pread(fd_, bytes + done, count - done, static_cast<off_t>(offset + done));
            // An interrupted call has transferred nothing, so it is repeated with the same offset
            // and count.
            if (got < 0 && errno == EINTR) continue;
            // Zero means the end of the file and a negative value an error; both leave the rest to
            // the zero fill below. If 24 bytes are wanted and the file ends after 10, the last 14
            // become zeros.
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
#else
        // Position and state of the stream are shared by all readers of this file, so seeking and
        // reading must happen under one lock.
        std::lock_guard guard(stream_lock_);
        // An earlier read past the end leaves the fail bit set, and with it set the seek and read
        // below would do nothing.
        stream_.clear();
        stream_.seekg(static_cast<std::streamoff>(offset));
        stream_.read(bytes, static_cast<std::streamsize>(count));
        done = static_cast<std::size_t>(std::max<std::streamsize>(stream_.gcount(), 0));
#endif
        std::memset(bytes + done, 0, count - done);
    }

private:
    File() = default;
    std::string name_;
    // Taken once in open(); items_held() counts from it, while read() relies on what the file
    // really delivers.
    std::size_t size_ = 0;
    NpyHeader header_;
#ifdef SRSIM_POSITIONED_READS
    int fd_ = -1;
#else
    // Mutable, as is the stream, because read() is const yet has to lock, seek and read.
    mutable std::mutex stream_lock_;
    mutable std::ifstream stream_;
#endif
};

// Defined here because the unique_ptr members need the complete File type to delete it, and the
// header only declares it.
Recording::~Recording() = default;

namespace {

using Json = nlohmann::json;

// The reference points into `manifest` and is valid only as long as that object lives and is not
// changed.
const Json &member(const Json &manifest, const char *key) {
    auto it = manifest.find(key);
    if (it == manifest.end()) throw Bad{std::string("manifest.json has no '") + key + "'"};
    return *it;
}

// A number written with a fraction, such as 1.0, is refused too, as JSON parsing stores it as
// floating point. The result stays 64 bits wide so that callers can check its range before
// narrowing.
int64_t integer(const Json &manifest, const char *key) {
    const Json &value = member(manifest, key);
    if (!value.is_number_integer())
        throw Bad{std::string("manifest.json: '") + key + "' is not an integer"};
    return value.get<int64_t>();
}

std::string read_manifest(const std::filesystem::path &path) {
    std::error_code failed;
    // status() follows symbolic links, so a link to a regular file is accepted; the error_code
    // overload reports a missing file through its result instead of throwing.
    const auto status = std::filesystem::status(path, failed);
    if (!std::filesystem::exists(status)) throw Bad{"manifest.json is missing"};
    if (!std::filesystem::is_regular_file(status)) throw Bad{"manifest.json is not a regular file"};
    if (std::filesystem::file_size(path, failed) > kMaxManifestBytes)
        throw Bad{"manifest.json is larger than 1 MiB"};
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) throw Bad{"manifest.json cannot be read"};
    return text;
}

// The type text must match exactly, byte order included: "<f4" and ">f4" differ. After this
// returns, header().field(name) is not null, which open() relies on when it takes the offsets.
void expect_field(const Recording::File &file, const char *name, std::string_view dtype) {
    const NpyField *field = file.header().field(name);
    if (!field) throw Bad{file.name() + " has no field '" + name + "'"};
    if (field->dtype != dtype) {
        throw Bad{file.name() + ": field '" + name + "' is '" + field->dtype + "', expected '" +
                  std::string(dtype) + "'"};
    }
}

// The copy methods need the values of one row side by side and the rows of an image one after
// another, which only C order gives.
void expect_c_order(const Recording::File &file) {
    if (file.header().fortran_order)
        throw Bad{file.name() + " is in Fortran order, expected C order"};
}

}  // namespace

// Checks run from the manifest to the files, since the files are judged by the manifest's values.
// On failure the half-filled object is dropped, and with it the files opened so far.
std::variant<std::shared_ptr<const Recording>, std::string>
Recording::open(const std::string &folder) {
    auto recording = std::shared_ptr<Recording>(new Recording());
    recording->folder_ = folder;
    const std::filesystem::path root(folder);
    try {
        std::error_code failed;
        if (!std::filesystem::is_directory(root, failed)) throw Bad{"it is not a folder"};

        Json manifest;
        try {
            manifest = Json::parse(read_manifest(root / "manifest.json"));
        } catch (const Json::exception &error) {
            throw Bad{std::string("manifest.json does not parse: ") + error.what()};
        }
        if (!manifest.is_object()) throw Bad{"manifest.json is not a JSON object"};
        const Json &format = member(manifest, "format");
        if (!format.is_string() || format.get<std::string>() != "corvane-recording") {
            throw Bad{"manifest.json: 'format' is not \"corvane-recording\""};
        }
        if (const int64_t version = integer(manifest, "version"); version != 1) {
            throw Bad{"manifest.json: version " + std::to_string(version) +
                      " is not supported (1)"};
        }
        const Json &kind = member(manifest, "kind");
        if (!kind.is_string() || (kind != "profile" && kind != "zmap")) {
            throw Bad{"manifest.json: 'kind' is not \"profile\" or \"zmap\""};
        }
        recording->zmap_ = kind == "zmap";
        const int64_t type = integer(manifest, "image_data_type");
        // The kind picks which list the type must be in, so a profile type under kind "zmap" is
        // refused, and the other way round.
        if (recording->zmap_ ? !is_zmap_type(type) : !is_profile_type(type)) {
            throw Bad{"manifest.json: image data type " + std::to_string(type) + " is not one of " +
                      (recording->zmap_ ? "10, 11, 12 (zmap)" : "1, 9, 3 (profile)")};
        }
        // Narrowing loses nothing here, because the type has just been matched against the known
        // constants.
        recording->image_data_type_ = static_cast<int32_t>(type);
        const int64_t width = integer(manifest, "width");
        const int64_t profiles = integer(manifest, "profiles");
        // Width and profiles are compared as 64-bit values; narrowed first, 4294967297 would turn
        // into 1 and pass.
        if (width < 1 || width > kFrameWidth) {
            throw Bad{"manifest.json: width " + std::to_string(width) + " is outside 1.." +
                      std::to_string(kFrameWidth)};
        }
        if (profiles < kProfilesLimits.lo || profiles > kProfilesLimits.hi) {
            throw Bad{"manifest.json: profiles " + std::to_string(profiles) + " is outside 1.." +
                      std::to_string(kProfilesLimits.hi)};
        }
        recording->width_ = static_cast<int32_t>(width);
        recording->profiles_ = static_cast<int32_t>(profiles);

        const std::vector<RecordedPlane> planes = planes_of(recording->image_data_type_);
        const Json &listed = member(manifest, "planes");
        std::vector<std::string> expected;
        for (RecordedPlane plane : planes) expected.emplace_back(plane_name(plane));
        // Comparing JSON arrays takes order into account, so ["intensity", "heights"] is refused
        // even though it names the right planes.
        if (!listed.is_array() || listed != Json(expected)) {
            std::string names;
            for (const auto &name : expected) names += (names.empty() ? "" : ", ") + name;
            throw Bad{"manifest.json: 'planes' is not [" + names +
                      "], the planes of image data type " + std::to_string(type)};
        }
        const Json &meta = member(manifest, "meta_data");
        if (!meta.is_boolean()) throw Bad{"manifest.json: 'meta_data' is not true or false"};

        const uint64_t image_values =
            static_cast<uint64_t>(profiles) * static_cast<uint64_t>(width);
        // Starts at the largest value so that the first file's count replaces it; each file after
        // that can only lower it.
        uint64_t images = UINT64_MAX;
        for (RecordedPlane plane : planes) {
            const std::string name = std::string(plane_name(plane)) + ".npy";
            auto file = File::open(root / name, name);
            const NpyHeader &header = file->header();
            // copy_rows() depends on this exact type: two bytes a value, low byte first. A
            // structured array has an empty dtype, hence the word put in its place in the message.
            if (header.dtype != "<u2") {
                throw Bad{name + ": dtype '" +
                          (header.dtype.empty() ? "structured" : header.dtype) +
                          "', expected '<u2' (uint16)"};
            }
            expect_c_order(*file);
            if (header.shape.size() != 3 || header.shape[1] != static_cast<uint64_t>(profiles) ||
                header.shape[2] != static_cast<uint64_t>(width)) {
                throw Bad{name + ": shape " + shape_text(header.shape) + " is not (N, " +
                          std::to_string(profiles) + ", " + std::to_string(width) +
                          ") of the manifest's profiles and width"};
            }
            // Takes the smaller of what the header claims and what the bytes hold. With 2 profiles
            // of width 4 an image is 8 values or 16 bytes, so a header claiming 10 images over 40
            // data bytes yields 2.
            images = std::min({images, header.shape[0], file->items_held(image_values * 2)});
            // The enum value is the index into planes_; slots of planes the type does not carry
            // stay null.
            recording->planes_[static_cast<int>(plane)] = std::move(file);
        }

        auto rows = File::open(root / "images.npy", "images.npy");
        expect_c_order(*rows);
        if (!rows->header().dtype.empty() || rows->header().shape.size() != 1) {
            throw Bad{"images.npy is not a one-dimensional structured array"};
        }
        expect_field(*rows, "sequence", "<u8");
        expect_field(*rows, "received_at", "<f8");
        expect_field(*rows, "first_packet_at", "<f8");
        expect_field(*rows, "last_packet_at", "<f8");
        expect_field(*rows, "skipped", "<u4");
        expect_field(*rows, "vertical_resolution", "<f4");
        expect_field(*rows, "horizontal_resolution", "<f4");
        // Offsets are taken from the header, so the columns of images.npy may come in a different
        // order or with others between them.
        recording->vertical_offset_ = rows->header().field("vertical_resolution")->offset;
        recording->horizontal_offset_ = rows->header().field("horizontal_resolution")->offset;
        images =
            std::min({images, rows->header().shape[0], rows->items_held(rows->header().item_size)});
        recording->images_file_ = std::move(rows);

        if (meta.get<bool>()) {
            auto file = File::open(root / "meta.npy", "meta.npy");
            expect_c_order(*file);
            const NpyHeader &header = file->header();
            if (!header.dtype.empty() || header.shape.size() != 2 ||
                header.shape[1] != static_cast<uint64_t>(profiles)) {
                throw Bad{"meta.npy: shape " + shape_text(header.shape) + " is not (N, " +
                          std::to_string(profiles) + ") of structured meta-data"};
            }
            // Packed in the order the profile callback hands them out.
            const char *fields[][2] = {{"timestamp_us", "<u8"},
                                       {"profile_counter", "<u4"},
                                       {"image_index", "<u4"},
                                       {"profile_in_image", "<u4"},
                                       {"trigger_count", "<i4"}};
            for (const auto &[name, dtype] : fields) expect_field(*file, name, dtype);
            // The five fields add up to 8 + 4 * 4 = 24 bytes, so an item of this size leaves no
            // room for padding or a further field.
            if (header.item_size != kMetaDataBytes ||
                header.fields.front().name != "timestamp_us" ||
                header.fields.back().name != "trigger_count") {
                throw Bad{"meta.npy: the meta-data fields are not the 24 bytes in their order"};
            }
            // An item is one profile's meta-data, so a whole image needs `profiles` of them: 100
            // profiles take 2400 bytes.
            images = std::min({images, header.shape[0],
                               file->items_held(kMetaDataBytes * static_cast<uint64_t>(profiles))});
            recording->meta_ = std::move(file);
        }
        if (images == 0) throw Bad{"it holds no whole image"};
        recording->images_ = images;
    } catch (const Bad &bad) {
        return "recording '" + folder + "': " + bad.why;
    } catch (const std::exception &error) {
        return "recording '" + folder + "': " + error.what();
    }
    return std::shared_ptr<const Recording>(std::move(recording));
}

// The caller must pass a plane the recording holds, image < images(), and rows that stay within
// the image; rows past its end would come from the next image. With 100 profiles of width 4, image
// 2 and row 5 give row 205 of the file, 205 * 8 = 1640 bytes into the data.
void Recording::copy_rows(RecordedPlane plane, uint64_t image, int32_t row, int32_t rows,
                          uint16_t *out) const {
    const File &file = *planes_[static_cast<int>(plane)];
    const std::size_t row_bytes = static_cast<std::size_t>(width_) * sizeof(uint16_t);
    const std::size_t first_row =
        static_cast<std::size_t>(image) * profiles_ + static_cast<std::size_t>(row);
    file.read(file.header().data_offset + first_row * row_bytes, rows * row_bytes, out);
    // The file stores the low byte first, so a big-endian machine reads 0x1234 as 0x3412 and has
    // to swap. The cast drops the bits that the left shift moves above 16.
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0, n = static_cast<std::size_t>(rows) * width_; i < n; ++i) {
            out[i] = static_cast<uint16_t>(out[i] >> 8 | out[i] << 8);
        }
    }
}

void Recording::copy_meta_data(uint64_t image, int32_t row, int32_t rows,
                               unsigned char *out) const {
    // Meta-data rows run on from image to image just as plane rows do, so the same image and row
    // numbers address the same profile in both.
    const std::size_t first =
        static_cast<std::size_t>(image) * profiles_ + static_cast<std::size_t>(row);
    meta_->read(meta_->header().data_offset + first * kMetaDataBytes, rows * kMetaDataBytes, out);
}

// Reads just the two floats out of the image's row in images.npy; bytes the file no longer has
// make the resolution 0.
std::pair<float, float> Recording::resolutions(uint64_t image) const {
    const std::size_t base = images_file_->header().data_offset +
                             static_cast<std::size_t>(image) * images_file_->header().item_size;
    float vertical = 0, horizontal = 0;
    // The code below treats whatever is not big-endian as little-endian, so a platform with mixed
    // byte order must not compile.
    static_assert(std::endian::native == std::endian::little ||
                  std::endian::native == std::endian::big);
    images_file_->read(base + vertical_offset_, sizeof vertical, &vertical);
    images_file_->read(base + horizontal_offset_, sizeof horizontal, &horizontal);
    if constexpr (std::endian::native == std::endian::big) {
        vertical = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<uint32_t>(vertical)));
        horizontal = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<uint32_t>(horizontal)));
    }
    return {vertical, horizontal};
}

// Reports the first difference found, in the order of acquisition type and image data type, width,
// then profiles.
std::optional<std::string> recording_misfit(const Recording &recording, const Settings &settings) {
    const std::string what = "the recording '" + recording.folder() + "' holds " +
                             (recording.zmap() ? "ZMap" : "profile") +
                             " images of image data type " +
                             std::to_string(recording.image_data_type());
    if (settings.acquisition_type == SR_ACQ_PROFILE || settings.acquisition_type == SR_ACQ_ZMAP) {
        const bool zmap = settings.acquisition_type == SR_ACQ_ZMAP;
        // Only the image type belonging to the chosen acquisition type counts; the other setting
        // may hold anything.
        const int32_t wanted = zmap ? settings.zmap_image_type : settings.profile_image_type;
        if (zmap != recording.zmap() || wanted != recording.image_data_type()) {
            return what + "; the settings ask for " + (zmap ? "ZMap" : "profile") +
                   " images (acquisition type " + std::to_string(settings.acquisition_type) +
                   ") of image data type " + std::to_string(wanted);
        }
    } else {
        return what + "; acquisition type " + std::to_string(settings.acquisition_type) +
               " cannot replay it (0 profile or 4 ZMap images can)";
    }
    // The width must be equal, not merely large enough, because copy_rows() writes rows of the
    // recording's own width.
    if (settings.roi.width != recording.width()) {
        return "the recording '" + recording.folder() + "' is " +
               std::to_string(recording.width()) + " values wide; the region is " +
               std::to_string(settings.roi.width) + " wide";
    }
    if (settings.profiles != recording.profiles()) {
        return "the recording '" + recording.folder() + "' holds images of " +
               std::to_string(recording.profiles()) + " profiles; the settings ask for " +
               std::to_string(settings.profiles) + " profiles per image";
    }
    return std::nullopt;
}

}  // namespace srsim
