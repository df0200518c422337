#pragma once
// One virtual sensor: the settings of the record it belongs to, its
// connection, and its delivery thread.
//
// Threads. Every callback for this sensor runs on its one delivery thread
// (messages, generated packets and the packets injected through
// corvane_sim), so the callbacks of one sensor never run at the same time.
// All other members are called from the caller's threads.
//
// Locks (never held while a callback runs; order: settings_lock_ before
// worker_lock_, each taken alone otherwise):
//  - settings_lock_ guards settings_, connected_ and scene_;
//  - worker_lock_ guards the job queue, the acquisition and the busy flags.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "SR_API.h"
#include "scene.hpp"
#include "settings.hpp"

namespace srsim {

struct SensorStats {
    uint64_t profiles_delivered = 0;
    uint64_t packets_delivered = 0;
    uint64_t images_delivered = 0;
    uint64_t injected_packets = 0;
    uint64_t messages_delivered = 0;
    uint64_t packets_dropped = 0;  // generated while no callback was registered, or too large for memory
    uint64_t trigger_pulses = 0;
    uint64_t acquisitions_started = 0;
    bool acquiring = false;
    bool connected = false;
};

// Per-profile meta-data handed to the profile callback when enabled.
struct ProfileMetaData {
    uint64_t timestamp_us;     // since the start of the acquisition
    uint32_t profile_counter;  // profiles since the start of the acquisition
    uint32_t image_index;      // images completed before this profile
    uint32_t profile_in_image;
    int32_t trigger_count;     // counted trigger pulses (external trigger mode)
};
static_assert(sizeof(ProfileMetaData) == 24);

class VirtualSensor {
public:
    explicit VirtualSensor(SRSensorRecord* record);
    ~VirtualSensor();
    VirtualSensor(const VirtualSensor&) = delete;
    VirtualSensor& operator=(const VirtualSensor&) = delete;

    SRSensorRecord* record() const { return record_; }

    // ---- settings (caller threads) ----
    template <class F>
    auto with_settings(F&& f) {
        std::lock_guard guard(settings_lock_);
        return f(settings_);
    }
    Settings settings_copy() const;
    bool connected() const { return connected_.load(); }
    // Returns the previous state, so that of two racing callers one wins.
    bool set_connected(bool connected) { return connected_.exchange(connected); }

    // ---- delivery thread ----
    // Runs `job` on the delivery thread and waits for it; nullopt when the
    // sensor was shut down. On the delivery thread itself it runs at once.
    std::optional<int32_t> run_on_worker(std::function<int32_t()> job);

    // Starts delivering from a snapshot of the settings; false (nothing
    // started) while an acquisition runs or is still being stopped, or once
    // the sensor was shut down.
    bool start_acquisition(const Settings& settings);
    // Stops the acquisition; returns when no acquisition callback runs or will
    // start. Must not be called on the delivery thread.
    void stop_acquisition();
    bool acquiring() const;
    // External trigger pulses; false when the sensor is not in external
    // data-trigger mode (that of the running acquisition, else of the
    // settings).
    bool trigger(int32_t pulses);
    // Stops everything, cancels waiting jobs and joins the thread.
    void shut_down();

    SensorStats stats() const;

    // Whether the calling thread is the delivery thread of any sensor.
    static bool on_delivery_thread();

    void count_message() { messages_delivered_.fetch_add(1); }
    void count_injected(uint64_t profiles);

private:
    struct Job {
        std::function<int32_t()> run;
        std::optional<int32_t> result;
        bool done = false;
    };
    struct Acquisition;

    void thread_main();
    // Delivers the next packet if one is due; else returns the time to wait
    // until (or nullopt: wait for a wake-up). Called with worker_lock_ held
    // in `lock`; unlocks it around the callback.
    std::optional<std::chrono::steady_clock::time_point> step_acquisition(
        std::unique_lock<std::mutex>& lock);
    void deliver_packet(Acquisition& acq, int32_t begin, int32_t count);

    SRSensorRecord* const record_;

    mutable std::mutex settings_lock_;
    Settings settings_;  // guarded by settings_lock_
    std::shared_ptr<const SceneData> scene_;  // last rendered scene; guarded by settings_lock_
    std::atomic<bool> connected_{false};

    mutable std::mutex worker_lock_;
    std::condition_variable worker_wake_;  // new job, trigger, stop, shut-down
    std::condition_variable worker_idle_;  // a job finished, a callback returned
    std::deque<std::shared_ptr<Job>> jobs_;  // guarded by worker_lock_
    std::unique_ptr<Acquisition> acquisition_;  // guarded by worker_lock_
    bool shutting_down_ = false;  // guarded by worker_lock_
    bool in_callback_ = false;    // guarded by worker_lock_
    std::thread thread_;

    // Reused by the delivery thread only.
    std::vector<uint16_t> profile_buffer_, intensity_buffer_, thickness_buffer_;
    std::vector<float> coordinate_buffer_;
    std::vector<uint32_t> profile_index_buffer_, column_index_buffer_;
    std::vector<ProfileMetaData> meta_buffer_;

    std::atomic<uint64_t> profiles_delivered_{0}, packets_delivered_{0}, images_delivered_{0},
        injected_packets_{0}, messages_delivered_{0}, packets_dropped_{0}, trigger_pulses_{0},
        acquisitions_started_{0};
};

}  // namespace srsim
