/*
 * Reads a TOML parameter set into a Settings value, or gives a text with path, line and reason.
 * load_parameter_set reads the file under a size limit and hands the text to parse_parameter_set,
 * which screens it for characters toml++ must not see, lets toml++ parse it and applies each key
 * through the table in keys(). The functions in that table check a value before they store it.
 * What depends on several keys, the region and the recording, is checked after all keys are
 * applied. The first error ends the work, so a partly filled Settings never reaches the caller.
 */
#include "parameter_set.hpp"

#include "recording.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#if defined(__unix__) || defined(__APPLE__)
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
// Selects the read_text() that examines the opened descriptor; other platforms get the one built
// on std::filesystem and streams.
#  define SRSIM_POSIX_FILES 1
#endif

#if __has_include(<toml++/toml.hpp>)
#  include <toml++/toml.hpp>
#else
#  include <toml++/toml.h>  // Debian ships the single header under this name
#endif

namespace srsim {
namespace {

using Error = std::optional<std::string>;
using Apply = std::function<Error(const toml::node &, Settings &)>;

// The lambda returns views of string literals only, so they outlive it. The default branch serves
// the TOML types left over: date, time and date-time.
Error wrong_type(const toml::node &node, std::string_view expected) {
    std::string text = "expected ";
    text += expected;
    text += ", found ";
    text += [&]() -> std::string_view {
        switch (node.type()) {
            case toml::node_type::string: return "a string";
            case toml::node_type::integer: return "an integer";
            case toml::node_type::floating_point: return "a float";
            case toml::node_type::boolean: return "a boolean";
            case toml::node_type::table: return "a table";
            case toml::node_type::array: return "an array";
            default: return "a date or time";
        }
    }();
    return text;
}

// Makes the table function for a direct int32_t member of Settings. value_exact does not convert,
// so 5.0 or "5" is a type error. `what` and `unit` are captured as views and must live as long as
// the returned function; the table passes literals.
Apply integer(int32_t Settings::*field, std::string_view what, Limits<int32_t> limits,
              std::string_view unit = {}) {
    return [=](const toml::node &node, Settings &s) -> Error {
        auto value = node.value_exact<int64_t>();
        if (!value) return wrong_type(node, "an integer");
        // Checked before the assignment, so a refused value leaves the setting as it was.
        if (auto e = check_range(what, *value, limits, unit)) return e;
        s.*field = static_cast<int32_t>(*value);
        return std::nullopt;
    };
}

// Like integer(), for targets that a pointer to a member of Settings cannot name, such as
// roi.width or exposure_us[0]. The accessor returns a reference into the Settings it is given.
Apply integer_at(std::function<int32_t &(Settings &)> field, std::string_view what,
                 Limits<int32_t> limits, std::string_view unit = {}) {
    return [=](const toml::node &node, Settings &s) -> Error {
        auto value = node.value_exact<int64_t>();
        if (!value) return wrong_type(node, "an integer");
        if (auto e = check_range(what, *value, limits, unit)) return e;
        field(s) = static_cast<int32_t>(*value);
        return std::nullopt;
    };
}

// Lets a setting of real type be written as 2 as well as 2.0. Anything else, a quoted number
// included, gives nullopt.
std::optional<double> number(const toml::node &node) {
    if (auto v = node.value_exact<double>()) return *v;
    if (auto v = node.value_exact<int64_t>()) return static_cast<double>(*v);
    return std::nullopt;
}

// Makes the table function for a float member. The range check sees the converted float, which is
// the value stored, and not the double from the file.
Apply real(float Settings::*field, std::string_view what, Limits<float> limits,
           std::string_view unit = {}) {
    return [=](const toml::node &node, Settings &s) -> Error {
        auto value = number(node);
        if (!value) return wrong_type(node, "a number");
        // Beyond float's range the conversion itself would be undefined.
        if (std::abs(*value) > std::numeric_limits<float>::max()) {
            return range_detail(what, format_double(*value), format_float(limits.lo),
                                format_float(limits.hi), unit);
        }
        // Infinity was stopped above, but a NaN compares false there and gets as far as this
        // check.
        if (auto e = check_real(what, static_cast<float>(*value), limits, unit)) return e;
        s.*field = static_cast<float>(*value);
        return std::nullopt;
    };
}

// Makes the table function for a length of the scene, which is why the unit in the error text is
// fixed to mm.
Apply scene_real(double SceneSettings::*field, std::string_view what, double lo, double hi) {
    return [=](const toml::node &node, Settings &s) -> Error {
        auto value = number(node);
        if (!value) return wrong_type(node, "a number");
        // Written as a negated "inside the range" so that NaN, for which both comparisons are
        // false, is refused as well.
        if (!(*value >= lo && *value <= hi)) {
            return range_detail(what, format_double(*value), format_double(lo), format_double(hi),
                                "mm");
        }
        s.scene.*field = *value;
        return std::nullopt;
    };
}

// Only the TOML words true and false pass; 0 and 1 are integers and count as a wrong type.
Apply boolean(std::function<bool &(Settings &)> field) {
    return [=](const toml::node &node, Settings &s) -> Error {
        auto value = node.value_exact<bool>();
        if (!value) return wrong_type(node, "true or false");
        field(s) = *value;
        return std::nullopt;
    };
}

Apply one_of(int32_t Settings::*field, std::string_view what, std::initializer_list<int32_t> list) {
    // Copied into a vector because the array behind an initializer_list is gone once the table row
    // is built, while the lambda stays.
    std::vector<int32_t> allowed(list);
    return [=](const toml::node &node, Settings &s) -> Error {
        auto value = node.value_exact<int64_t>();
        if (!value) return wrong_type(node, "an integer");
        for (int32_t a : allowed) {
            // Compared in 64 bits, so 4294967297 is not mistaken for 1 as it would be after a
            // cast. A refusal reads like "profile image type 5 is not one of 1 9 3", in the order
            // the list was given.
            if (*value == a) {
                s.*field = a;
                return std::nullopt;
            }
        }
        std::string text(what);
        text += ' ' + std::to_string(*value) + " is not one of";
        for (int32_t a : allowed) text += ' ' + std::to_string(a);
        return text;
    };
}

// Maps "section.key" to the function that checks and stores its value. Each function writes one
// setting of its own and looks at no other, so the order of application does not matter. The table
// is built on the first call and only read afterwards. A new key needs a row here, and a new
// section an entry in is_section() too.
const std::map<std::string, Apply, std::less<>> &keys() {
    static const std::map<std::string, Apply, std::less<>> table = {
        {"acquisition.type",
         [](const toml::node& node, Settings& s) -> Error {
             auto value = node.value_exact<int64_t>();
             if (!value) return wrong_type(node, "an integer");
             // Has to come before the cast: 4294967300 would shrink to 4, which is one of the
             // listed types.
             if (*value < INT32_MIN || *value > INT32_MAX) {
                 return "acquisition type " + std::to_string(*value) + " is not one of 0 4 5 7";
             }
             if (auto e = check_acquisition_type(static_cast<int32_t>(*value))) return e;
             s.acquisition_type = static_cast<int32_t>(*value);
             return std::nullopt;
         }},
        {"acquisition.profiles", integer(&Settings::profiles, "profiles", kProfilesLimits)},
        {"acquisition.packet_size", integer(&Settings::packet_size, "packet size", kPacketSizeLimits)},
        {"acquisition.packet_timeout_ms",
         integer(&Settings::packet_timeout_ms, "packet time-out", kPacketTimeoutLimits, "ms")},
        {"acquisition.profile_rate",
         integer(&Settings::profile_rate, "profile rate", kProfileRateLimits, "profiles/s")},
        {"acquisition.transport_resolution",
         real(&Settings::transport_resolution, "transport resolution",
              kTransportResolutionLimits, "mm")},
        {"acquisition.profile_image_type",
         one_of(&Settings::profile_image_type, "profile image type", {1, 9, 3})},
        {"acquisition.zmap_image_type",
         one_of(&Settings::zmap_image_type, "ZMap image type", {10, 11, 12})},
        {"acquisition.meta_data", boolean([](Settings& s) -> bool& { return s.meta_data; })},
        {"acquisition.smart_xccelerate",
         boolean([](Settings& s) -> bool& { return s.smart_xccelerate; })},
        {"roi.origin_x", integer_at([](Settings& s) -> int32_t& { return s.roi.origin_x; },
                                    "region origin x", {0, kFrameWidth - 1})},
        {"roi.width", integer_at([](Settings& s) -> int32_t& { return s.roi.width; },
                                 "region width", {1, kFrameWidth})},
        {"roi.origin_y", integer_at([](Settings& s) -> int32_t& { return s.roi.origin_y; },
                                    "region origin y", {0, kFrameHeight - 1})},
        {"roi.height", integer_at([](Settings& s) -> int32_t& { return s.roi.height; },
                                  "region height", {1, kFrameHeight})},
        {"exposure.time_us", integer_at([](Settings& s) -> int32_t& { return s.exposure_us[0]; },
                                        "exposure time", kExposureLimits, "us")},
        {"exposure.second_time_us",
         integer_at([](Settings& s) -> int32_t& { return s.exposure_us[1]; },
                    "second exposure time", kExposureLimits, "us")},
        {"exposure.gain_enabled", boolean([](Settings& s) -> bool& { return s.gain_enabled; })},
        {"exposure.gain", integer(&Settings::gain, "gain", kGainLimits)},
        {"trigger.mode",
         [](const toml::node& node, Settings& s) -> Error {
             // The comparison is exact, so "Internal" with a capital is refused.
             auto value = node.value_exact<std::string>();
             if (!value) return wrong_type(node, "\"internal\" or \"external\"");
             if (*value == "internal") {
                 s.trigger_mode = TriggerMode::Internal;
             } else if (*value == "external") {
                 s.trigger_mode = TriggerMode::External;
             } else {
                 return "trigger mode \"" + *value + "\" is not \"internal\" or \"external\"";
             }
             return std::nullopt;
         }},
        {"trigger.divider",
         integer(&Settings::trigger_divider, "trigger divider", kTriggerDividerLimits)},
        {"trigger.delay", integer(&Settings::trigger_delay, "trigger delay", kTriggerDelayLimits)},
        {"trigger.direction",
         integer(&Settings::trigger_direction, "trigger direction", kTriggerDirectionLimits)},
        {"geometry.tilt_pitch_deg",
         real(&Settings::tilt_pitch_deg, "tilt correction pitch", kTiltPitchLimits, "degrees")},
        {"geometry.zmap_vertical_resolution",
         real(&Settings::zmap_vertical_resolution, "ZMap vertical resolution",
              kZmapResolutionLimits, "mm")},
        {"scene.seed",
         [](const toml::node& node, Settings& s) -> Error {
             auto value = node.value_exact<int64_t>();
             if (!value) return wrong_type(node, "an integer");
             // TOML integers are signed 64-bit, so both ends need a test before the cast to 32
             // bits; 4294967295 is the largest seed.
             if (*value < 0 || *value > UINT32_MAX) {
                 return range_detail("seed", std::to_string(*value), "0",
                                     std::to_string(UINT32_MAX));
             }
             s.scene.seed = static_cast<uint32_t>(*value);
             return std::nullopt;
         }},
        {"scene.shape",
         [](const toml::node& node, Settings& s) -> Error {
             auto value = node.value_exact<std::string>();
             if (!value) return wrong_type(node, "a string");
             // Only these four names get into Settings, where the shape is kept as text.
             if (*value != "steps" && *value != "slope" && *value != "dome" && *value != "mixed") {
                 return "scene shape \"" + *value +
                        "\" is not one of \"steps\", \"slope\", \"dome\", \"mixed\"";
             }
             s.scene.shape = *value;
             return std::nullopt;
         }},
        {"scene.part_length_mm", scene_real(&SceneSettings::part_length_mm, "part length", 0.1, 1000)},
        {"scene.part_width_mm", scene_real(&SceneSettings::part_width_mm, "part width", 0.1, 1000)},
        {"scene.part_height_mm", scene_real(&SceneSettings::part_height_mm, "part height", 0, 50)},
        {"scene.gap_mm", scene_real(&SceneSettings::gap_mm, "gap", 0, 1000)},
        {"scene.belt_height_mm", scene_real(&SceneSettings::belt_height_mm, "belt height", 0, 50)},
        {"scene.noise_mm", scene_real(&SceneSettings::noise_mm, "noise", 0, 5)},
        {"scene.occlusion", boolean([](Settings& s) -> bool& { return s.scene.occlusion; })},
        {"scene.source",
         [](const toml::node& node, Settings& s) -> Error {
             auto value = node.value_exact<std::string>();
             if (!value) return wrong_type(node, "a string (the recording's folder)");
             // parse_parameter_set takes an empty scene_source to mean that there is no recording,
             // so an empty text would otherwise be ignored without a word.
             if (value->empty()) return std::string("the recording's folder is empty");
             s.scene_source = *value;
             return std::nullopt;
         }},
        {"scene.loop", boolean([](Settings& s) -> bool& { return s.scene_loop; })},
        {"scene.intensity",
         integer_at([](Settings& s) -> int32_t& { return s.scene.intensity; }, "intensity",
                    {0, 1023})},
    };
    return table;
}

// Has to list every section that occurs in keys(): with a name missing here, its whole table is
// refused as an unknown key before the keys are looked up.
bool is_section(std::string_view name) {
    return name == "acquisition" || name == "roi" || name == "exposure" || name == "trigger" ||
           name == "geometry" || name == "scene";
}

// Gives messages of the form "sets/a.toml:12: key 'roi.width': reason".
std::string located(const std::string &path, const toml::source_region &where, std::string_view key,
                    std::string_view reason) {
    std::string text = path;
    text += ':';
    text += std::to_string(where.begin.line);
    text += ": key '";
    text += key;
    text += "': ";
    text += reason;
    return text;
}

// toml++ 3.3 (Debian's) reaches __builtin_unreachable when it tests some
// non-ASCII characters for whitespace, which it does wherever it reads
// tokens (upstream issues #190 and #295). Parameter sets need non-ASCII text
// nowhere but in comments, so it is refused everywhere else before toml++
// sees it. Strings are followed only so that a '#' inside one starts no
// comment; a quote that toml++ would not take as a string keeps the check
// strict. Returns the line of the first such character, 0 when none.
std::size_t line_of_unsafe_character(std::string_view text) {
    // Basic strings stand in double quotes and know escapes, Literal ones stand in single quotes
    // and do not; the Multi forms use three quotes and may span lines.
    enum class In { Code, Comment, Basic, Literal, MultiBasic, MultiLiteral };
    In in = In::Code;
    std::size_t line = 1;
    std::size_t i = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;  // a leading byte-order mark
    // Looks at the current position, as `i` is captured by reference.
    auto opens = [&](std::string_view quote) { return text.substr(i, quote.size()) == quote; };
    // A multi-line string ends at its three quotes plus up to two more.
    auto close_multi = [&](char quote) {
        // TOML allows one or two quotes right before the closing three, so a run of five ends the
        // string as a whole. Were the extra ones left over, they would seem to open a new string,
        // and a '#' after it would no longer start a comment.
        i += 3;
        for (int extra = 0; extra < 2 && i < text.size() && text[i] == quote; ++extra) ++i;
        in = In::Code;
    };
    while (i < text.size()) {
        const char c = text[i];
        // Every line end must pass through here to be counted. The jumps below therefore step over
        // quotes or escaped characters, but not over a line end.
        if (c == '\n') ++line;
        // The cast is needed because a signed char would make these bytes negative and the test
        // false.
        if (static_cast<unsigned char>(c) >= 0x80 && in != In::Comment) return line;
        switch (in) {
            case In::Code:
                // Three quotes are tested before one; otherwise """ would read as an empty string
                // followed by the start of another.
                if (c == '#') {
                    in = In::Comment;
                } else if (opens("\"\"\"")) {
                    in = In::MultiBasic;
                    // Steps over the whole opening mark, so its own quotes cannot be taken for the
                    // end of the string.
                    i += 3;
                    continue;
                } else if (opens("'''")) {
                    in = In::MultiLiteral;
                    i += 3;
                    continue;
                } else if (c == '"') {
                    in = In::Basic;
                } else if (c == '\'') {
                    in = In::Literal;
                }
                break;
            case In::Comment:
                // A comment ends with its line, and from there on non-ASCII text is refused again.
                if (c == '\n') in = In::Code;
                break;
            case In::Basic:
                // In "a\"b" the escaped quote is stepped over and the string goes on. A backslash
                // at the end of a line is left alone, so the line end is seen in the next round,
                // where it is counted and ends the string.
                if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
                    ++i;  // an escaped character, never the end
                } else if (c == '"' || c == '\n') {
                    in = In::Code;
                }
                break;
            case In::Literal:
                // A backslash has no meaning here: 'C:\' ends at its second quote.
                if (c == '\'' || c == '\n') in = In::Code;
                break;
            case In::MultiBasic:
                // A backslash may end a line inside such a string; the line end is not skipped, so
                // that the line count stays right.
                if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
                    ++i;
                } else if (opens("\"\"\"")) {
                    close_multi('"');
                    continue;
                }
                break;
            case In::MultiLiteral:
                if (opens("'''")) {
                    close_multi('\'');
                    continue;
                }
                break;
        }
        ++i;
    }
    return 0;
}

}  // namespace

namespace {

std::string quoted(const std::string &path) { return "'" + path + "'"; }

// The limit appears in words and has to follow kMaxParameterSetBytes. For a file that grew during
// reading, `size` is what had been read, not the file's full size.
std::string too_large(const std::string &path, uintmax_t size) {
    return "parameter-set file " + quoted(path) + " is larger than 16 MiB (" +
           std::to_string(size) + " bytes)";
}

#ifdef SRSIM_POSIX_FILES

// What a file that is no regular file is, for the error text.
const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// A folder gets its own wording because the path is then not that of a file at all.
std::string not_regular(const std::string &path, mode_t mode) {
    const char *kind = kind_of(mode);
    if (S_ISDIR(mode)) return "parameter-set path " + quoted(path) + " is a folder, not a file";
    return "parameter-set file " + quoted(path) + " is " + kind + ", not a regular file";
}

// Owns the descriptor and closes it on every way out of read_text(). Copying is ruled out since
// two owners would close the same number twice. A negative value stands for a failed open and is
// not closed.
struct Descriptor {
    int fd;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
};

// The file's text, or the error. Non-blocking open, then the kind and size
// of what was opened: a FIFO never blocks the open, and a file swapped
// between a check and the open cannot slip through.
std::variant<std::string, std::string> read_text(const std::string &path) {
    using Result = std::variant<std::string, std::string>;
    // Both alternatives of the result are std::string, so only the index tells them apart: 0 is
    // the file's text, 1 the error. A plain conversion from a string would be ambiguous.
    const auto error = [](std::string text) {
        return Result(std::in_place_index<1>, std::move(text));
    };
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile, and O_NOCTTY keeps a
    // terminal at this path from becoming the controlling one.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.fd < 0) {
        // Saved at once, because the stat() below may overwrite errno before the message is put
        // together.
        const int reason = errno;
        struct stat info {};
        // A socket cannot be opened at all; say what it is.
        if (reason == ENXIO && ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            return error(not_regular(path, info.st_mode));
        }
        return error("cannot open parameter-set file " + quoted(path) + " (" +
                     std::strerror(reason) + ")");
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        return error("cannot read parameter-set file " + quoted(path) + " (" +
                     std::strerror(errno) + ")");
    }
    if (!S_ISREG(info.st_mode)) return error(not_regular(path, info.st_mode));
    if (static_cast<uintmax_t>(info.st_size) > kMaxParameterSetBytes) {
        return error(too_large(path, static_cast<uintmax_t>(info.st_size)));
    }
    // The file may grow while it is read: at most one byte past the limit.
    std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
    // The buffer has one byte more than the reported size. A file of 100 bytes gets 101: the first
    // read fills 100, the second finds the end, and nothing has to grow.
    std::size_t used = 0;
    for (;;) {
        // A full buffer means there may be more than the reported size. It doubles up to one byte
        // past the limit, and when that is full too, the file is too large. A file that reports
        // size 0 and still has content is read the same way, through buffers of 1, 2, 4 bytes and
        // so on.
        if (used == text.size()) {
            if (text.size() > kMaxParameterSetBytes) return error(too_large(path, text.size()));
            text.resize(std::min(text.size() * 2, kMaxParameterSetBytes + 1));
        }
        const ssize_t got = ::read(file.fd, text.data() + used, text.size() - used);
        // A signal interrupted the call before it read anything, so the same read is simply
        // repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            return error("cannot read parameter-set file " + quoted(path) + " (" +
                         std::strerror(errno) + ")");
        }
        // The buffer has room at this point, so 0 can only mean the end of the file.
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    // Cuts off the unused zero bytes, which would otherwise reach the parser as part of the text.
    text.resize(used);
    return Result(std::in_place_index<0>, std::move(text));
}

#else

std::variant<std::string, std::string> read_text(const std::string &path) {
    using Result = std::variant<std::string, std::string>;
    const auto error = [](std::string text) {
        return Result(std::in_place_index<1>, std::move(text));
    };
    std::error_code failed;
    // A missing file is not reported here: it is neither a folder nor existing, so the failed open
    // below gives the message.
    const auto status = std::filesystem::status(path, failed);
    if (std::filesystem::is_directory(status)) {
        return error("parameter-set path " + quoted(path) + " is a folder, not a file");
    }
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        return error("parameter-set file " + quoted(path) + " is not a regular file");
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) return error("cannot open parameter-set file " + quoted(path));
    // Room for one byte past the limit, so that a file that is too large shows itself by filling
    // it.
    std::string text(kMaxParameterSetBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Tests bad() and not fail(): a file shorter than the buffer sets the fail bit as well, and
    // that is the normal case. gcount() then tells how much arrived.
    if (file.bad()) return error("cannot read parameter-set file " + quoted(path));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > kMaxParameterSetBytes) return error(too_large(path, text.size()));
    return Result(std::in_place_index<0>, std::move(text));
}

#endif

}  // namespace

// The path goes along for the error texts and as the base of a relative recording folder.
std::variant<Settings, std::string> load_parameter_set(const std::string &path) {
    auto text = read_text(path);
    if (text.index() == 1) return std::get<1>(std::move(text));
    return parse_parameter_set(std::get<0>(text), path, true);
}

// Reads no parameter-set file itself; `path` is used for messages and for finding the recording.
// Without `open_recording` the folder's name is stored but not looked at, and `recording` is not
// set here.
std::variant<Settings, std::string>
parse_parameter_set(std::string_view text, const std::string &path, bool open_recording) {
    // Must run before toml::parse, which may not be given such characters. Lines count from 1, so
    // 0 is free to mean that none was found.
    if (const std::size_t line = line_of_unsafe_character(text)) {
        return path + ':' + std::to_string(line) +
               ": syntax error: non-ASCII text outside a comment";
    }
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error &error) {
        std::string text = path + ':' + std::to_string(error.source().begin.line) +
                           ": syntax error: " + std::string(error.description());
        return text;
    }
    // Keys absent from the file keep the initial values of Settings; an empty file leaves them
    // all.
    Settings settings;
    // toml++ keeps a table sorted by key, so with several mistakes the one reported first need not
    // be the topmost in the file.
    for (const auto &[section_key, section] : root) {
        const std::string_view section_name = section_key.str();
        // Two cases share this exit: a name that is no section, such as a top-level `profiles =
        // 5`, is an unknown key, while `roi = 5` is told that a table is expected.
        if (!is_section(section_name) || !section.is_table()) {
            return located(path, section_key.source(), section_name,
                           is_section(section_name) ? "expected a table" : "unknown key");
        }
        for (const auto &[key, node] : *section.as_table()) {
            const std::string full = std::string(section_name) + '.' + std::string(key.str());
            // A table nested in a section ends here as well: [scene.extra] is looked up as
            // "scene.extra" and is unknown.
            auto it = keys().find(full);
            if (it == keys().end()) return located(path, key.source(), full, "unknown key");
            // A refused value is reported at the line of the value, an unknown key at the line of
            // the key.
            if (auto error = it->second(node, settings)) {
                return located(path, node.source(), full, *error);
            }
        }
    }
    // Each number of the region has passed its own limits by now; the region as a whole can be
    // judged only after the loop, when all four are final. No single key is to blame, so the error
    // names the section.
    if (auto error = check_roi(settings.roi)) {
        const toml::node *roi = root.get("roi");
        return located(path, roi ? roi->source() : toml::source_region{}, "roi", *error);
    }
    if (open_recording && !settings.scene_source.empty()) {
        // The node may be null, in which case an empty source position stands in.
        const toml::node *source = root.at_path("scene.source").node();
        const auto where = source ? source->source() : toml::source_region{};
        std::filesystem::path folder(settings.scene_source);
        // A relative folder is taken from the parameter set's own folder, not from the working
        // directory: "rec1" in sets/a.toml means sets/rec1. An absolute one is used as it is.
        if (folder.is_relative()) folder = std::filesystem::path(path).parent_path() / folder;
        auto opened = Recording::open(folder.string());
        if (auto *error = std::get_if<std::string>(&opened)) {
            return located(path, where, "scene.source", *error);
        }
        // The recording is compared with the finished settings, so this has to stay behind the
        // loop that applies the keys. If it does not fit, the error is returned and the local
        // Settings lets go of it.
        settings.recording = std::get<0>(std::move(opened));
        if (auto misfit = recording_misfit(*settings.recording, settings)) {
            return located(path, where, "scene.source", *misfit);
        }
    }
    return settings;
}

}  // namespace srsim
