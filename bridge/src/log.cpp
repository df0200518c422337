#include "log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <iostream>
#include <utility>
#include <vector>

#include "log_hold.hpp"
#include "mutex.hpp"
#include "thread_annotations.hpp"

namespace veltrane::log {

namespace detail {
thread_local constinit int deliveryHolds = 0;
thread_local constinit bool linesWaiting = false;
}  // namespace detail

namespace {

// A line left open longer than this goes to the sink as it stands, so that a
// thread that never ends its line cannot grow its buffer without bound.
constexpr std::size_t kOpenLineLimit = 64 * 1024;

void writeStandardOutput(std::string_view text, End end) {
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

// The sink and the calls of it in progress, counted by the parity of the
// sink's generation: a setter waits for the previous generation's calls.
// Never destroyed: SR_API's threads may log during the process's exit.
struct SinkState {
    Mutex lock;  // a leaf: nothing is called while it is held
    ConditionVariable callEnded;
    Sink sink GUARDED_BY(lock) = nullptr;
    void *context GUARDED_BY(lock) = nullptr;
    uint64_t generation GUARDED_BY(lock) = 0;
    std::array<uint32_t, 2> calls GUARDED_BY(lock){};
};

SinkState &sinkState() {
    static SinkState *const state = new SinkState();
    return *state;
}

// Whether a sink is set: the fast path to standard output reads only this.
std::atomic<bool> sinkSet{false};

// This thread's lines on their way to a sink.
struct ThreadLines {
    std::string open;                // the line begun and not yet ended
    std::vector<std::string> ready;  // whole lines not yet delivered, oldest first
    bool delivering = false;         // a sink called on this thread runs
};
thread_local ThreadLines threadLines;
// The parity of the sink generation this thread is calling, -1 when none.
thread_local int callingParity = -1;

void deliverLine(const std::string &line) noexcept {
    SinkState &state = sinkState();
    Sink sink = nullptr;
    void *context = nullptr;
    std::size_t parity = 0;
    {
        MutexLocker guard(state.lock);
        sink = state.sink;
        context = state.context;
        if (sink != nullptr) {
            parity = state.generation & 1;
            ++state.calls[parity];
        }
    }
    if (sink == nullptr) {  // removed while the line was under way
        writeStandardOutput(line, End::kLine);
        return;
    }
    const int outerParity = std::exchange(callingParity, static_cast<int>(parity));
    sink(context, line.c_str(),
         static_cast<int32_t>(std::min<std::size_t>(line.size(), INT32_MAX)));
    callingParity = outerParity;
    {
        MutexLocker guard(state.lock);
        --state.calls[parity];
    }
    state.callEnded.notifyAll();
}

// Ends the open line of this thread as it stands.
void closeOpenLine(ThreadLines &lines) {
    lines.ready.push_back(std::move(lines.open));
    lines.open = std::string();
    detail::linesWaiting = true;
}

void deliverUnlessHeld() noexcept {
    if (detail::deliveryHolds == 0 && detail::linesWaiting) detail::deliverWaitingLines();
}

}  // namespace

void detail::deliverWaitingLines() noexcept {
    ThreadLines &lines = threadLines;
    // A sink that calls back into the library queues its lines behind the
    // ones being delivered; this loop delivers them in order.
    if (lines.delivering) return;
    lines.delivering = true;
    for (std::size_t next = 0; next < lines.ready.size(); ++next) {
        const std::string line = std::move(lines.ready[next]);
        deliverLine(line);
    }
    lines.ready.clear();
    lines.delivering = false;
    linesWaiting = false;
}

void emit(std::string_view text, End end) noexcept {
    ThreadLines &lines = threadLines;
    if (!sinkSet.load(std::memory_order_acquire) && lines.open.empty()) {
        writeStandardOutput(text, end);
        return;
    }
    try {
        lines.open.append(text);
        if (end == End::kLine || lines.open.size() >= kOpenLineLimit) closeOpenLine(lines);
    } catch (...) {
        // No memory for the line's copy: its text is not lost.
        writeStandardOutput(text, end);
        return;
    }
    deliverUnlessHeld();
}

void callbackReturns() noexcept {
    if (!sinkSet.load(std::memory_order_acquire)) return;
    ThreadLines &lines = threadLines;
    if (lines.open.empty()) return;
    try {
        closeOpenLine(lines);
    } catch (...) {
        return;  // it stays open
    }
    deliverUnlessHeld();
}

void setSink(Sink sink, void *context) {
    SinkState &state = sinkState();
    MutexLocker guard(state.lock);
    const std::size_t previous = state.generation & 1;
    state.sink = sink;
    state.context = context;
    ++state.generation;
    sinkSet.store(sink != nullptr, std::memory_order_release);
    // Inside a sink it does not wait: two sinks each waiting for the other's
    // setter would never return. Elsewhere nothing a sink call waits for is
    // held here, so the wait ends. (Calls of a newer generation that share
    // the slot only make it wait a little longer.)
    if (callingParity >= 0) return;
    while (state.calls[previous] > 0) state.callEnded.wait(guard);
}

}  // namespace veltrane::log
