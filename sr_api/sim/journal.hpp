#pragma once
// The journal: one line per SR_API call, `NAME(ARGS) = STATUS`, oldest first.
//
// Arguments are formatted by type: a record as its name in double quotes,
// integers and truth values in decimal, floats as the shortest text that
// reads back as the same float, `const char*` strings in double quotes, and
// every other pointer (out-parameters, blocks, callbacks) as `*`.
//
// Calls whose arguments are all numbers or non-text pointers (the filters,
// called for every packet) are kept as their values and formatted only when
// the journal is read; the text is the same either way.
//
// Thread safety: every function may be called from any thread, callback
// threads included.
#include <array>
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
        add_pointer();
    }
    void add_pointer() {
        separate();
        text_ += '*';
    }

    std::string finish(int32_t status) &&;

private:
    void separate();
    std::string text_;
    bool first_ = true;
};

// An argument kept as its value: a number, or a pointer shown as `*`.
struct CallValue {
    enum class Kind : uint8_t { Int32, UInt32, Bool, Float, Pointer };
    Kind kind = Kind::Pointer;
    union {
        int32_t int32;
        uint32_t uint32;
        bool truth;
        float real;
    };
    CallValue() : int32(0) {}
    CallValue(int32_t v) : kind(Kind::Int32), int32(v) {}
    CallValue(uint32_t v) : kind(Kind::UInt32), uint32(v) {}
    CallValue(bool v) : kind(Kind::Bool), truth(v) {}
    CallValue(float v) : kind(Kind::Float), real(v) {}
    template <class T>
    CallValue(T*) : kind(Kind::Pointer), int32(0) {}
};

// Whether an argument of type T can be kept as a CallValue: text and records
// are formatted at once, since they may change after the call.
template <class T>
inline constexpr bool kKeptAsValue =
    std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, bool> ||
    std::is_same_v<T, float> ||
    (std::is_pointer_v<T> && !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char> &&
     !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, SRSensorRecord>);

// A call kept as its values; `function` must outlive the journal (a literal).
struct KeptCall {
    static constexpr std::size_t kMaxValues = 8;
    std::string_view function;
    std::array<CallValue, kMaxValues> values{};
    uint8_t count = 0;
    int32_t status = 0;
};

void journal_add(std::string entry);
void journal_add(const KeptCall& call);
std::vector<std::string> journal_entries();
void journal_clear();

}  // namespace srsim
