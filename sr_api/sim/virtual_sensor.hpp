#pragma once
// One virtual sensor: the settings of the record it belongs to, its
// connection, and its delivery thread.
//
// Threads. Every callback for this sensor runs on its delivery thread
// (messages, generated packets and the packets injected through
// corvane_sim), so the callbacks of one sensor never run at the same time.
// The thread runs only while the sensor is connected or has work: a connect
// or a job (a corvane_sim delivery) starts it, and it ends by itself once the
// sensor is neither connected nor acquiring and no job is left, or at
// shut_down. While it runs it holds a reference to its sensor, so the sensor
// outlives every callback; when that reference is the last one, the sensor
// is destroyed on the thread's way out, after the thread's last use of it.
// All other members are called from the caller's threads.
//
// Locks (never held while a callback runs or a thread is joined; order:
// connection_lock_, then the library's state lock, then settings_lock_, then
// worker_lock_):
//  - connection_lock_ orders connects, disconnects and losses of the
//    connection (held while the connection message is queued, not while it
//    is delivered);
//  - settings_lock_ guards settings_ and scene_;
//  - worker_lock_ guards the jobs, the acquisition, the thread and the flags
//    of the delivery thread; connected_ changes only under it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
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
    uint64_t packets_dropped =
        0;  // generated while no callback was registered, or too large for memory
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
    int32_t trigger_count;  // counted trigger pulses (external trigger mode)
};
static_assert(sizeof(ProfileMetaData) == 24);

// The name of every delivery thread (where the system names threads).
inline constexpr char kDeliveryThreadName[] = "sr-delivery";

// The record's address as text (at most the 16 characters of the field).
std::string record_address(const SRSensorRecord *record);

// The delivery thread could not be started (threads or address space used
// up); what() says why.
class ThreadStartFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class VirtualSensor : public std::enable_shared_from_this<VirtualSensor> {
public:
    // Owned by a shared_ptr (make_shared): the delivery thread shares it.
    explicit VirtualSensor(SRSensorRecord *record);
    ~VirtualSensor();
    VirtualSensor(const VirtualSensor &) = delete;
    VirtualSensor &operator=(const VirtualSensor &) = delete;

    SRSensorRecord *record() const { return record_; }

    // ---- settings (caller threads) ----
    template <class F>
    auto with_settings(F &&f) {
        std::lock_guard guard(settings_lock_);
        return f(settings_);
    }
    // f(settings) under the settings lock, for getters: no copy of the whole set.
    template <class F>
    auto read_settings(F &&f) const {
        std::lock_guard guard(settings_lock_);
        return f(static_cast<const Settings &>(settings_));
    }
    Settings settings_copy() const;

    // ---- connection (caller threads) ----
    bool connected() const { return connected_.load(); }
    // Whether the latest connection ended because the sensor went away
    // (lose_connection) rather than by a disconnect.
    bool connection_lost() const { return connection_lost_.load(); }

    enum class ConnectOutcome { Connected, AlreadyConnected, Absent, ShutDown };
    // Connects unless already connected or `present()` says that no sensor
    // answers: status 30, and the connection message has been handled on
    // return (on this sensor's delivery thread it is delivered at once).
    // Throws ThreadStartFailure when the delivery thread cannot be started;
    // nothing has changed then.
    ConnectOutcome connect(const std::function<bool()> &present);
    // Stops the acquisition, ends the connection (status 0) and delivers the
    // message, handled on return; false when not connected. Not on a
    // delivery thread.
    bool disconnect();
    // A pulled cable: the connection ends at once (status 0, no packet starts
    // any more) and the connection-lost message is queued for the delivery
    // thread, which delivers it once the callback in progress returned; does
    // not wait for it, so it may be called from any thread, this sensor's
    // callbacks included. False when not connected.
    bool lose_connection();
    // For SR_API_Exit, after shut_down: the connection ends without a message.
    void end_connection_at_exit();

    // ---- delivery thread ----
    // Runs `job` on the delivery thread, starting the thread when it is not
    // running, and waits for it; nullopt when the sensor was shut down. On
    // the delivery thread itself it runs at once. Throws ThreadStartFailure.
    std::optional<int32_t> run_on_worker(std::function<int32_t()> job);

    enum class StartOutcome { Started, Busy, NotConnected };
    // Starts delivering from a snapshot of the settings; Busy (nothing
    // started) while an acquisition runs or is still being stopped, or once
    // the sensor was shut down.
    StartOutcome start_acquisition(const Settings &settings);
    // Stops the acquisition; returns when no acquisition callback runs or will
    // start. Must not be called on the delivery thread.
    void stop_acquisition();
    bool acquiring() const;
    // External trigger pulses; false when the sensor is not in external
    // data-trigger mode (that of the running acquisition, else of the
    // settings).
    bool trigger(int32_t pulses);
    // Stops everything, cancels waiting jobs and joins the thread; no thread
    // starts afterwards.
    void shut_down();

    SensorStats stats() const;

    // Whether the calling thread is the delivery thread of any sensor.
    static bool on_delivery_thread();

    void count_message() { messages_delivered_.fetch_add(1); }
    void count_injected(uint64_t profiles);

private:
    struct Job;
    struct Acquisition;
    struct Buffers;
    // A job handed to the delivery thread: queued (`job`), to be run by the
    // caller because it is that thread (`here`), or neither (shut down).
    struct Ticket {
        std::shared_ptr<Job> job;
        bool here = false;
    };

    // Queues `job`, starting the thread when needed; `prepare` runs first,
    // under worker_lock_, so that the thread cannot end in between. With
    // `run_here`, on this sensor's own delivery thread the job is not queued
    // but left to the caller. Throws ThreadStartFailure (nothing prepared or
    // queued then).
    Ticket post(std::function<int32_t()> job, const std::function<void()> &prepare, bool run_here);
    std::optional<int32_t> wait(const Ticket &ticket);
    void start_thread();  // worker_lock_ held
    std::function<int32_t()> connection_message(int32_t sub_type, std::string text);
    void end_connection(bool lost);  // worker_lock_ held
    void drop_scene();
    void set_status(int32_t status);

    void thread_main();
    // Delivers the next packet if one is due; else returns the time to wait
    // until (or nullopt: wait for a wake-up). Called with worker_lock_ held
    // in `lock`; unlocks it around the callback.
    std::optional<std::chrono::steady_clock::time_point>
    step_acquisition(std::unique_lock<std::mutex> &lock, Buffers &buffers);
    void deliver_packet(Acquisition &acq, int32_t begin, int32_t count, Buffers &buffers);

    SRSensorRecord *const record_;

    std::mutex connection_lock_;

    mutable std::mutex settings_lock_;
    Settings settings_;  // guarded by settings_lock_
    // Last rendered scene, dropped when the connection ends; guarded by settings_lock_.
    std::shared_ptr<const SceneData> scene_;

    std::atomic<bool> connected_{false};  // written under worker_lock_
    std::atomic<bool> connection_lost_{false};

    mutable std::mutex worker_lock_;
    std::condition_variable worker_wake_;       // new job, trigger, stop, shut-down
    std::condition_variable worker_idle_;       // a job finished, a callback returned
    std::deque<std::shared_ptr<Job>> jobs_;     // guarded by worker_lock_
    std::unique_ptr<Acquisition> acquisition_;  // guarded by worker_lock_
    uint64_t acquisition_serial_ = 0;           // guarded by worker_lock_
    bool shutting_down_ = false;                // guarded by worker_lock_
    bool in_callback_ = false;                  // guarded by worker_lock_
    bool thread_running_ = false;               // guarded by worker_lock_
    // The running thread; a thread that ends by itself detaches itself, one
    // that ends at shut_down is joined there. Guarded by worker_lock_.
    std::thread thread_;

    std::atomic<uint64_t> profiles_delivered_{0}, packets_delivered_{0}, images_delivered_{0},
        injected_packets_{0}, messages_delivered_{0}, packets_dropped_{0}, trigger_pulses_{0},
        acquisitions_started_{0};
};

}  // namespace srsim
