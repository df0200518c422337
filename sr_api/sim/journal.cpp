/*
 * Keeps a bounded log of calls and turns it into text on request. Finished strings and KeptCall
 * values go through add_entry into one deque, so entries stand in the order in which their threads
 * took the lock. Reading copies the deque, then renders each KeptCall through CallText: construct
 * it with the function name, add the arguments in order, finish once.
 */
#include "journal.hpp"

#include <cstring>
#include <deque>
#include <mutex>
#include <variant>

#include "settings.hpp"

namespace srsim {
namespace {

// A leaf lock: nothing else is taken while it is held.
using Entry = std::variant<std::string, KeptCall>;

std::mutex journal_lock;
std::deque<Entry> journal;  // guarded by journal_lock

// Replays the kept values in argument order: function `f` with Int32 3, Bool true and status 0
// gives `f(3, 1) = 0`.
std::string format(const KeptCall &call) {
    CallText text(call.function);
    for (std::size_t i = 0; i < call.count; ++i) {
        const CallValue value = call.value(i);
        switch (value.kind) {
            case CallValue::Kind::Int32: text.add(value.payload.int32); break;
            case CallValue::Kind::UInt32: text.add(value.payload.uint32); break;
            case CallValue::Kind::Bool: text.add(value.payload.truth); break;
            case CallValue::Kind::Float: text.add(value.payload.real); break;
            case CallValue::Kind::Pointer:
            case CallValue::Kind::NullRecord: text.add_pointer(); break;
            // The payload holds nothing for a record; its name comes from the call itself.
            case CallValue::Kind::Record: text.add_record_name(call.record_name); break;
        }
    }
    return std::move(text).finish(call.status);
}

void add_entry(Entry entry) {
    std::lock_guard guard(journal_lock);
    journal.push_back(std::move(entry));
    // Each call adds one entry under the same lock, so dropping one is enough to restore the
    // limit.
    if (journal.size() > kJournalCapacity) journal.pop_front();
}

}  // namespace

CallText::CallText(std::string_view function) : text_(function) { text_ += '('; }

void CallText::separate() {
    if (!first_) text_ += ", ";
    first_ = false;
}

void CallText::add(const SRSensorRecord *record) {
    if (!record) {
        add_pointer();
        return;
    }
    add_record_name(record_name(*record));
}

void CallText::add_record_name(std::string_view name) {
    separate();
    text_ += '"';
    text_ += name;
    text_ += '"';
}

// A null string becomes a bare `*`, which keeps it distinct from an empty one, shown as `""`.
void CallText::add(const char *text) {
    separate();
    if (!text) {
        text_ += '*';
        return;
    }
    text_ += '"';
    text_ += text;
    text_ += '"';
}

void CallText::add(bool value) {
    separate();
    text_ += value ? '1' : '0';
}

void CallText::add(float value) {
    separate();
    text_ += format_float(value);
}

void CallText::add(int32_t value) {
    separate();
    text_ += std::to_string(value);
}

void CallText::add(uint32_t value) {
    separate();
    text_ += std::to_string(value);
}

// Moves the text out, so the object is spent afterwards; callers need std::move on a named
// CallText.
std::string CallText::finish(int32_t status) && {
    text_ += ") = ";
    text_ += std::to_string(status);
    return std::move(text_);
}

void journal_add(std::string entry) { add_entry(std::move(entry)); }

void journal_add(KeptCall call) { add_entry(std::move(call)); }

std::vector<std::string> journal_entries() {
    std::vector<Entry> copy;
    {
        std::lock_guard guard(journal_lock);
        copy.assign(journal.begin(), journal.end());
    }
    // Formatted outside the lock: the calls go on meanwhile.
    std::vector<std::string> texts;
    texts.reserve(copy.size());
    for (auto &entry : copy) {
        if (auto *text = std::get_if<std::string>(&entry)) {
            // Moves from the local copy; the journal keeps its own string for later reads.
            texts.push_back(std::move(*text));
        } else {
            texts.push_back(format(std::get<KeptCall>(entry)));
        }
    }
    return texts;
}

void journal_clear() {
    std::lock_guard guard(journal_lock);
    journal.clear();
}

}  // namespace srsim
