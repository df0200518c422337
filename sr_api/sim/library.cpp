#include "library.hpp"

#include <vector>

#include "callbacks.hpp"

namespace srsim {

CallbackTable &callbacks() {
    static CallbackTable table;
    return table;
}

Library &Library::get() {
    // Never destroyed: joining delivery threads during static destruction
    // could wait for callbacks into an interpreter that is already gone.
    static Library *const library = new Library();
    return *library;
}

void Library::initialise() {
    std::lock_guard guard(state_lock_);
    initialised_ = true;
}

void Library::exit() {
    std::map<SRSensorRecord *, Entry> sensors;
    {
        std::lock_guard guard(state_lock_);
        initialised_ = false;
        sensors.swap(sensors_);
    }
    callbacks().clear();
    // Outside every lock: a callback in progress may call back into SR_API.
    for (auto &[record, entry] : sensors) {
        entry.sensor->shut_down();
        entry.sensor->end_connection_at_exit();
    }
}

bool Library::initialised() const {
    std::lock_guard guard(state_lock_);
    return initialised_;
}

std::pair<std::shared_ptr<VirtualSensor>, int32_t> Library::sensor(SRSensorRecord *record) {
    // Declared before the guard, so released after it: the sensor that a
    // newer record takes the address from may end here.
    std::shared_ptr<VirtualSensor> displaced;
    std::lock_guard guard(state_lock_);
    if (!initialised_) return {nullptr, static_cast<int32_t>(Status::NotInitialised)};
    if (!record) return {nullptr, static_cast<int32_t>(Status::NullArgument)};
    auto &entry = sensors_[record];
    if (!entry.sensor) entry.sensor = std::make_shared<VirtualSensor>(record);
    entry.address = record_address(record);
    auto &latest = by_address_[entry.address];
    if (latest != entry.sensor) displaced = std::exchange(latest, entry.sensor);
    return {entry.sensor, 0};
}

std::shared_ptr<VirtualSensor> Library::find(std::string_view address) const {
    std::lock_guard guard(state_lock_);
    auto it = by_address_.find(address);
    return it == by_address_.end() ? nullptr : it->second;
}

void Library::set_present(std::string_view address, bool present) {
    std::vector<std::shared_ptr<VirtualSensor>> gone;
    {
        std::lock_guard guard(state_lock_);
        if (present) {
            if (auto it = absent_.find(address); it != absent_.end()) absent_.erase(it);
            return;
        }
        absent_.emplace(address);
        // Every sensor at the address, connected or not: a connect that has
        // already found it present ends its connection before a loss can
        // start (the sensor's connection lock orders the two).
        for (const auto &[record, entry] : sensors_) {
            if (entry.address == address) gone.push_back(entry.sensor);
        }
    }
    for (const auto &sensor : gone) sensor->lose_connection();
}

bool Library::present(std::string_view address) const {
    std::lock_guard guard(state_lock_);
    return absent_.find(address) == absent_.end();
}

void Library::forget_absent() {
    std::lock_guard guard(state_lock_);
    absent_.clear();
}

}  // namespace srsim
