// The bridge's log. Every line and piece the library writes goes through
// emit(), the one place that knows where the log goes: standard output, or
// a sink that takes whole lines (veltrane_set_log_sink).
//
// Threads: any. With a sink each thread builds its lines in a buffer of its
// own, so a line is never cut by another thread's text; a line is handed to
// the sink on the thread that wrote it, never while that thread holds one of
// the library's locks (log_hold.hpp), and never under a lock of the log.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

namespace veltrane::log {

enum class End {
    kNone,   // the text continues the line; later output ends it
    kFlush,  // no line end, but the text is written out now
    kLine,   // a line end that flushes
};

// Never throws: with no memory for a sink's line the text goes to standard
// output.
void emit(std::string_view text, End end) noexcept;

// Receives each whole line without its line end (`length` bytes, NUL after).
using Sink = void (*)(void *context, const char *line, int32_t length);
// Null: standard output. Returns once no thread is in the previous sink (nor
// will call it); called from inside a sink it returns at once.
void setSink(Sink sink, void *context);

// An SR_API callback returns: with a sink, the line it left open is
// delivered now, as no later text of this thread belongs to it.
void callbackReturns() noexcept;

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
