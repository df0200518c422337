#pragma once
// The process-wide state of the virtual SR_API: whether it is initialised,
// the virtual sensor of every record that made a call, the sensor last seen
// at each address, and the addresses where no sensor answers.
//
// Thread safety: every member may be called from any thread. state_lock_ is
// taken after a sensor's connection lock and before its other locks, and
// never held while a callback runs, a delivery thread is joined or a sensor
// is released (its last reference may be the one that ends it).
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "SR_API.h"
#include "status.hpp"
#include "virtual_sensor.hpp"

namespace srsim {

class Library {
public:
    static Library &get();

    void initialise();
    // Stops every acquisition and joins every delivery thread.
    void exit();
    bool initialised() const;

    // The record's sensor, created on first use (which also makes it the
    // sensor of the record's address); null and a status when not possible.
    std::pair<std::shared_ptr<VirtualSensor>, int32_t> sensor(SRSensorRecord *record);

    // The sensor of the record with this address that made the latest call.
    std::shared_ptr<VirtualSensor> find(std::string_view address) const;

    // Absent, a sensor also loses every connection at that address at once.
    void set_present(std::string_view address, bool present);
    bool present(std::string_view address) const;
    void forget_absent();

private:
    Library() = default;

    mutable std::mutex state_lock_;
    bool initialised_ = false;  // guarded by state_lock_
    struct Entry {
        std::shared_ptr<VirtualSensor> sensor;
        // The record's address at its latest call: a record the caller has
        // freed since must not be read.
        std::string address;
    };
    std::map<SRSensorRecord *, Entry> sensors_;  // guarded by state_lock_
    // Kept after SR_API_Exit so that statistics stay readable.
    std::map<std::string, std::shared_ptr<VirtualSensor>, std::less<>> by_address_;  // guarded
    std::set<std::string, std::less<>> absent_;  // guarded by state_lock_
};

}  // namespace srsim
