#include "log.hpp"

#include <iostream>

namespace veltrane::log {

void emit(std::string_view text, End end) {
    // A line goes out in one write with its line end, so that lines written
    // by several threads at once do not break into each other.
    if (end == End::kLine) {
        thread_local std::string line;
        line.assign(text);
        line += '\n';
        std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
        std::cout.flush();
        return;
    }
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (end == End::kFlush) std::cout.flush();
}

}  // namespace veltrane::log
