#pragma once
// The journal: one line per SR_API call, `NAME(ARGS) = STATUS`, oldest first.
//
// Arguments are formatted by type: a record as its name in double quotes,
// integers and truth values in decimal, floats as the shortest text that
// reads back as the same float, `const char*` strings in double quotes, and
// every other pointer (out-parameters, blocks, callbacks) as `*`.
//
// Thread safety: every function may be called from any thread, callback
// threads included.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "SR_API.h"

namespace srsim {

// The journal keeps this many of the newest entries.
inline constexpr std::size_t kJournalCapacity = 200'000;

class CallText {
public:
    explicit CallText(std::string_view function);

    void add(const SRSensorRecord* record);
    void add(SRSensorRecord* record) { add(static_cast<const SRSensorRecord*>(record)); }
    void add(const char* text);
    void add(char* /*out_buffer*/) {  // a buffer to fill, not a string
        separate();
        text_ += '*';
    }
    void add(bool value);
    void add(float value);
    void add(int32_t value);
    void add(uint32_t value);
    template <class T>
    void add(T* /*pointer*/) requires(!std::is_same_v<std::remove_cv_t<T>, char> &&
                                      !std::is_same_v<std::remove_cv_t<T>, SRSensorRecord>) {
        separate();
        text_ += '*';
    }

    std::string finish(int32_t status) &&;

private:
    void separate();
    std::string text_;
    bool first_ = true;
};


void journal_add(std::string entry);
std::vector<std::string> journal_entries();
void journal_clear();

}  // namespace srsim
