#pragma once
// Parameter-set files of the virtual sensor: TOML, every key optional, read
// with toml++. An empty file gives the defaults of Settings.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "settings.hpp"

namespace srsim {

// Largest parameter-set file read; a larger one is an error.
inline constexpr std::size_t kMaxParameterSetBytes = std::size_t{16} << 20;

// The settings the file describes, or the text of the first error (naming
// the file, the line and the key). Only a regular file (after following
// symbolic links) of at most kMaxParameterSetBytes is read; anything else
// (a FIFO, a device, a socket, a folder) fails at once, without blocking.
std::variant<Settings, std::string> load_parameter_set(const std::string &path);

// The same for a file's text already read; `path` names it in errors and,
// with `open_recording`, is where a relative [scene] source is found from
// (without it the source is only kept as text).
std::variant<Settings, std::string>
parse_parameter_set(std::string_view text, const std::string &path, bool open_recording = false);

}  // namespace srsim
