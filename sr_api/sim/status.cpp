/*
 * Builds the error texts of failed calls and remembers the latest one for each status. fail joins
 * the summary from the table with the caller's detail and stores the result; error_text looks it
 * up later, preferring a text injected for that status. Both maps hold bare pointers into the
 * interned set, so no entry of that set may be erased.
 */
#include "status.hpp"

#include <map>
#include <mutex>
#include <string>
#include <unordered_set>

namespace srsim {
namespace {

struct StatusEntry {
    Status status;
    std::string_view summary;
};

constexpr StatusEntry kStatusTable[] = {
    {Status::NotInitialised, "SR_API is not initialised (call SR_API_Initalize first)"},
    {Status::NullArgument, "a required pointer argument is null"},
    {Status::BadAddress, "the sensor address is not a dotted IPv4 address"},
    {Status::ConnectTimeout, "no sensor answered within the time-out"},
    {Status::NotConnected, "the sensor is not connected"},
    {Status::ParameterSet, "the parameter set could not be loaded"},
    {Status::AlreadyConnected, "the sensor is already connected"},
    {Status::AlreadyAcquiring, "an acquisition is already running"},
    {Status::CalledFromCallback, "not allowed from inside a callback of SR_API"},
    {Status::OutOfRange, "a value is outside its allowed range"},
    {Status::NoCallback, "no callback is registered for this acquisition type"},
    {Status::Internal, "internal error of the virtual sensor"},
};

// Guards everything below. A leaf lock: nothing else is taken while held.
std::mutex texts_lock;
// Every text ever handed out; node-based, so pointers stay valid.
std::unordered_set<std::string> interned_texts;
// Kept even while an injected text hides it, so it shows again once the injected one is forgotten.
std::map<int32_t, const char *> genuine_texts;
// Texts of injected failures; nullptr = the test asked for no text.
std::map<int32_t, const char *> injected_texts;

// The caller must hold texts_lock. An equal text is stored once, so repeating the same failure
// takes no more memory.
const char *intern(std::string text) {
    return interned_texts.insert(std::move(text)).first->c_str();
}

}  // namespace

std::string_view status_summary(int32_t status) {
    for (const auto &entry : kStatusTable) {
        if (static_cast<int32_t>(entry.status) == status) return entry.summary;
    }
    return {};
}

int32_t fail(Status status, std::string_view detail) {
    const auto code = static_cast<int32_t>(status);
    std::string text(status_summary(code));
    if (!detail.empty()) {
        text += ": ";
        text += detail;
    }
    std::lock_guard guard(texts_lock);
    genuine_texts[code] = intern(std::move(text));
    // A real failure replaces an injected text for the same status; otherwise error_text would go
    // on returning the injected one.
    injected_texts.erase(code);
    return code;
}

void set_injected_text(int32_t status, const char *text) {
    std::lock_guard guard(texts_lock);
    injected_texts[status] = text ? intern(text) : nullptr;
}

const char *error_text(int32_t status) {
    std::lock_guard guard(texts_lock);
    // The test is for an entry, not for a non-null pointer: an injected null must come back as
    // null and not fall through to the genuine text.
    if (auto it = injected_texts.find(status); it != injected_texts.end()) return it->second;
    if (auto it = genuine_texts.find(status); it != genuine_texts.end()) return it->second;
    return nullptr;
}

void forget_injected_texts() {
    std::lock_guard guard(texts_lock);
    injected_texts.clear();
}

}  // namespace srsim
