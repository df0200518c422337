#pragma once
// Parameter-set files of the virtual sensor: TOML, every key optional, read
// with toml++. An empty file gives the defaults of Settings.
#include <string>
#include <variant>

#include "settings.hpp"

namespace srsim {

// The settings the file describes, or the text of the first error (naming
// the file, the line and the key).
std::variant<Settings, std::string> load_parameter_set(const std::string& path);

}  // namespace srsim
