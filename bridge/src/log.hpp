// The bridge's console log. Every line and piece the library writes goes
// through emit(), the one place that knows where the log goes (standard
// output today).
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace veltrane::log {

enum class End {
    kNone,   // the text continues the line; later output ends it
    kFlush,  // no line end, but the text is written out now
    kLine,   // a line end that flushes
};

void emit(std::string_view text, End end);

// The pieces in the stream's default format (integers in decimal, floats
// with six significant digits, truth values as 1 or 0).
template <typename... Pieces>
std::string format(const Pieces &...pieces) {
    thread_local std::ostringstream stream;
    stream.str(std::string());
    stream.clear();
    if constexpr (sizeof...(pieces) > 0) (stream << ... << pieces);
    return stream.str();
}

// One whole line.
template <typename... Pieces>
void line(const Pieces &...pieces) {
    emit(format(pieces...), End::kLine);
}

// A piece of a line that later output ends.
template <typename... Pieces>
void piece(const Pieces &...pieces) {
    emit(format(pieces...), End::kNone);
}

// A piece of a line, written out at once (progress dots).
template <typename... Pieces>
void flushedPiece(const Pieces &...pieces) {
    emit(format(pieces...), End::kFlush);
}

}  // namespace veltrane::log
