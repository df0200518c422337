// The exception firewall of the C interface and the per-thread failure slot
// behind veltrane_take_last_error.
#pragma once

#include <cstdint>

#include "fatal_error.hpp"
#include "vendor_session.hpp"

namespace veltrane {

// The calling thread's last failure (kind and text); cleared by every export
// when it starts. Fixed storage, so recording a failure cannot itself fail.
void clearLastError() noexcept;
void setLastError(int32_t kind, const char *text) noexcept;
// Copies the text, cut to bufferSize - 1 bytes, clears the slot, returns
// the kind.
int32_t takeLastError(char *buffer, int32_t bufferSize) noexcept;

// Runs one export's body. Every exception stops here: it is recorded in the
// calling thread's slot and the export returns `fallback`. The process goes on.
// The body runs in an ExportScope: a fatal report it makes never ends a
// session that began after the export.
template <typename Result, typename Body>
Result guarded(Result fallback, Body &&body) noexcept;

template <typename Body>
void guardedVoid(Body &&body) noexcept;

namespace detail {
void recordCurrentException() noexcept;
}

template <typename Result, typename Body>
Result guarded(Result fallback, Body &&body) noexcept {
    clearLastError();
    try {
        VendorSession::ExportScope scope;
        return body();
    } catch (...) {
        detail::recordCurrentException();
    }
    return fallback;
}

template <typename Body>
void guardedVoid(Body &&body) noexcept {
    clearLastError();
    try {
        VendorSession::ExportScope scope;
        body();
    } catch (...) {
        detail::recordCurrentException();
    }
}

}  // namespace veltrane
