/*
 * Keeps one failure, kind and text, per thread and turns a caught exception into such an entry.
 * The guards in the header clear the slot, run the export's body and call recordCurrentException()
 * when it throws; the caller then fetches the entry with takeLastError(), which empties it again.
 */
#include "export_guard.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "veltrane.h"

namespace veltrane {

namespace {

constexpr std::size_t kTextCapacity = VELTRANE_ERROR_TEXT_SIZE;

struct LastError {
    int32_t kind = VELTRANE_ERROR_NONE;
    char text[kTextCapacity] = {};
};

// Being per thread, the slot needs no lock, but a failure can be read only on the thread whose
// call failed.
thread_local LastError lastError;

}  // namespace

void clearLastError() noexcept {
    lastError.kind = VELTRANE_ERROR_NONE;
    lastError.text[0] = '\0';
}

void setLastError(int32_t kind, const char *text) noexcept {
    lastError.kind = kind;
    // One byte is kept back for the terminator; a longer text is cut and a null text is stored as
    // empty.
    const std::size_t length = text == nullptr ? 0 : strnlen(text, kTextCapacity - 1);
    if (length > 0) std::memcpy(lastError.text, text, length);
    lastError.text[length] = '\0';
}

// The slot is emptied even when no buffer is given, so the text cannot be fetched by a second
// call. A bufferSize of 1 receives just the terminator.
int32_t takeLastError(char *buffer, int32_t bufferSize) noexcept {
    const int32_t kind = lastError.kind;
    if (buffer != nullptr && bufferSize > 0) {
        const std::size_t length =
            std::min(std::strlen(lastError.text), static_cast<std::size_t>(bufferSize) - 1);
        std::memcpy(buffer, lastError.text, length);
        buffer[length] = '\0';
    }
    clearLastError();
    return kind;
}

namespace detail {

void recordCurrentException() noexcept {
    try {
        // Rethrows the exception being handled to sort it by type, so this may be called only from
        // inside a catch block; elsewhere the bare throw ends the process.
        throw;
    } catch (const FatalErrorException &error) {
        setLastError(VELTRANE_ERROR_FATAL, error.what());
    } catch (const WaitEndedException &error) {
        setLastError(error.kind(), error.what());
    } catch (const std::bad_alloc &) {
        // Has to stand before the std::exception handler, which would also match bad_alloc.
        setLastError(VELTRANE_ERROR_NO_MEMORY, "out of memory");
    } catch (const std::exception &error) {
        // Not a report of ours (e.g. a failing system lock): still fatal to
        // the call, told apart by its text.
        setLastError(VELTRANE_ERROR_FATAL, "FATAL: internal error: ");
        const std::size_t used = std::strlen(lastError.text);
        const char *what = error.what();
        // The prefix takes 23 bytes, leaving kTextCapacity - 24 for the exception's own text after
        // the terminator is set aside.
        const std::size_t length = std::min(strnlen(what, kTextCapacity), kTextCapacity - 1 - used);
        std::memcpy(lastError.text + used, what, length);
        lastError.text[used + length] = '\0';
    } catch (...) {
        setLastError(VELTRANE_ERROR_FATAL, "FATAL: internal error: unknown exception");
    }
}

}  // namespace detail

}  // namespace veltrane
