#include "library.hpp"

#include <cstring>

#include "callbacks.hpp"

namespace srsim {

CallbackTable& callbacks() {
    static CallbackTable table;
    return table;
}

Library& Library::get() {
    // Never destroyed: joining delivery threads during static destruction
    // could wait for callbacks into an interpreter that is already gone.
    static Library* const library = new Library();
    return *library;
}

std::string record_address(const SRSensorRecord* record) {
    return std::string(record->ipAddress, strnlen(record->ipAddress, sizeof record->ipAddress));
}

void Library::initialise() {
    std::lock_guard guard(state_lock_);
    initialised_ = true;
}

void Library::exit() {
    std::map<SRSensorRecord*, std::shared_ptr<VirtualSensor>> sensors;
    {
        std::lock_guard guard(state_lock_);
        initialised_ = false;
        sensors.swap(sensors_);
    }
    callbacks().clear();
    // Outside every lock: a callback in progress may call back into SR_API.
    for (auto& [record, sensor] : sensors) {
        sensor->shut_down();
        if (sensor->connected()) {
            sensor->set_connected(false);
            record->status = 0;
        }
    }
}

bool Library::initialised() const {
    std::lock_guard guard(state_lock_);
    return initialised_;
}

std::pair<std::shared_ptr<VirtualSensor>, int32_t> Library::sensor(SRSensorRecord* record) {
    std::lock_guard guard(state_lock_);
    if (!initialised_) return {nullptr, static_cast<int32_t>(Status::NotInitialised)};
    if (!record) return {nullptr, static_cast<int32_t>(Status::NullArgument)};
    auto& sensor = sensors_[record];
    if (!sensor) sensor = std::make_shared<VirtualSensor>(record);
    by_address_[record_address(record)] = sensor;
    return {sensor, 0};
}

std::shared_ptr<VirtualSensor> Library::find(std::string_view address) const {
    std::lock_guard guard(state_lock_);
    auto it = by_address_.find(address);
    return it == by_address_.end() ? nullptr : it->second;
}

void Library::set_present(std::string_view address, bool present) {
    std::lock_guard guard(state_lock_);
    if (present) {
        if (auto it = absent_.find(address); it != absent_.end()) absent_.erase(it);
    } else {
        absent_.emplace(address);
    }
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
