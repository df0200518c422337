#include "journal.hpp"

#include <cstring>
#include <deque>
#include <mutex>

#include "settings.hpp"

namespace srsim {
namespace {

// A leaf lock: nothing else is taken while it is held.
std::mutex journal_lock;
std::deque<std::string> journal;  // guarded by journal_lock

}  // namespace

CallText::CallText(std::string_view function) : text_(function) { text_ += '('; }

void CallText::separate() {
    if (!first_) text_ += ", ";
    first_ = false;
}

void CallText::add(const SRSensorRecord* record) {
    separate();
    if (!record) {
        text_ += '*';
        return;
    }
    text_ += '"';
    text_.append(record->name, strnlen(record->name, sizeof record->name));
    text_ += '"';
}

void CallText::add(const char* text) {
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

std::string CallText::finish(int32_t status) && {
    text_ += ") = ";
    text_ += std::to_string(status);
    return std::move(text_);
}

void journal_add(std::string entry) {
    std::lock_guard guard(journal_lock);
    journal.push_back(std::move(entry));
    if (journal.size() > kJournalCapacity) journal.pop_front();
}

std::vector<std::string> journal_entries() {
    std::lock_guard guard(journal_lock);
    return {journal.begin(), journal.end()};
}

void journal_clear() {
    std::lock_guard guard(journal_lock);
    journal.clear();
}

}  // namespace srsim
