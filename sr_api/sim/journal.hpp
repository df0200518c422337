#pragma once
// The journal: one line per SR_API call, `NAME(ARGS) = STATUS`, oldest first.
//
// Arguments are formatted by type: a record as its name in double quotes,
// integers and truth values in decimal, floats as the shortest text that
// reads back as the same float, `const char*` strings in double quotes, and
// every other pointer (out-parameters, blocks, callbacks) as `*`.
//
// Calls whose arguments are all numbers, non-text pointers or one record
// (the filters, called for every packet, and the per-sensor getters and
// setters) are kept as their values, the record as its name at the call, and
// formatted only when the journal is read; the text is the same either way.
//
// Thread safety: every function may be called from any thread, callback
// threads included.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

    void add(const SRSensorRecord *record);
    void add(SRSensorRecord *record) { add(static_cast<const SRSensorRecord *>(record)); }
    void add_record_name(std::string_view name);  // a record that had this name
    void add(const char *text);
    void add(char * /*out_buffer*/) {  // a buffer to fill, not a string
        separate();
        text_ += '*';
    }
    void add(bool value);
    void add(float value);
    void add(int32_t value);
    void add(uint32_t value);
    template <class T>
    void add(T * /*pointer*/) requires(!std::is_same_v<std::remove_cv_t<T>, char> &&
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

// The name of a record as the journal shows it (the bytes up to the first NUL).
inline std::string_view record_name(const SRSensorRecord &record) {
    return {record.name, strnlen(record.name, sizeof record.name)};
}

// An argument kept as its value: a number, a pointer shown as `*`, or a
// record (its name is kept in the call: KeptCall::record_name).
struct CallValue {
    enum class Kind : uint8_t { Int32, UInt32, Bool, Float, Pointer, Record, NullRecord };
    union Payload {
        int32_t int32;
        uint32_t uint32;
        bool truth;
        float real;
    };
    Kind kind = Kind::Pointer;
    Payload payload{};

    CallValue() = default;
    CallValue(Kind k, Payload p) : kind(k), payload(p) {}
    CallValue(int32_t v) : kind(Kind::Int32) { payload.int32 = v; }
    CallValue(uint32_t v) : kind(Kind::UInt32) { payload.uint32 = v; }
    CallValue(bool v) : kind(Kind::Bool) { payload.truth = v; }
    CallValue(float v) : kind(Kind::Float) { payload.real = v; }
    template <class T>
    CallValue(T *) requires(!std::is_same_v<std::remove_cv_t<T>, SRSensorRecord>)
        : kind(Kind::Pointer) {}
    CallValue(const SRSensorRecord *record) : kind(record ? Kind::Record : Kind::NullRecord) {}
};

template <class T>
inline constexpr bool kIsRecord = std::is_pointer_v<T>
    &&std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, SRSensorRecord>;

// Whether an argument of type T can be kept as a CallValue: text is formatted
// at once, since it may change or go after the call (a record's name is
// copied at the call for the same reason).
template <class T>
inline constexpr bool kKeptAsValue =
    std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, bool> ||
    std::is_same_v<T, float> ||
    (std::is_pointer_v<T> && !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>);

// A call kept as its values; `function` must outlive the journal (a literal).
// Kinds and payloads lie in arrays of their own, without padding between
// them: the journal holds many of these.
struct KeptCall {
    static constexpr std::size_t kMaxValues = 8;
    std::string_view function;
    std::string record_name;  // of the one record argument, as it was at the call
    int32_t status = 0;
    uint8_t count = 0;
    std::array<CallValue::Kind, kMaxValues> kinds{};
    std::array<CallValue::Payload, kMaxValues> payloads{};

    // Keeps the next argument.
    template <class T>
    void keep(T argument) {
        if constexpr (kIsRecord<T>) {
            if (argument) record_name = srsim::record_name(*argument);
        }
        const CallValue value(argument);
        kinds[count] = value.kind;
        payloads[count] = value.payload;
        ++count;
    }
    CallValue value(std::size_t i) const { return {kinds[i], payloads[i]}; }
};

// Whether a call with these argument types can be kept as a KeptCall (SR_API
// takes at most one record per call).
template <class... Args>
inline constexpr bool kKeptCall = (kKeptAsValue<Args> && ...) &&
                                  sizeof...(Args) <= KeptCall::kMaxValues &&
                                  (0 + ... + (kIsRecord<Args> ? 1 : 0)) <= 1;

void journal_add(std::string entry);
void journal_add(KeptCall call);
std::vector<std::string> journal_entries();
void journal_clear();

}  // namespace srsim
