#include "virtual_sensor.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <system_error>

#if defined(__linux__)
#  include <pthread.h>
#  include <sys/mman.h>
#  include <unistd.h>
#endif

#include "callbacks.hpp"
#include "large_block.hpp"
#include "recording.hpp"

namespace srsim {
namespace {

using Clock = std::chrono::steady_clock;

// The sensor whose delivery thread this is; null on every other thread.
thread_local VirtualSensor *tl_delivery_sensor = nullptr;

// A packet's block of values, grown without being written: every packet
// writes all of it (copied from the scene, or zero_block), so the zeros a
// vector's resize writes would only fault its pages in early, and for a
// plane the type does not carry, pages no one ever needs. Large blocks are on
// huge pages (corvane::allocate_large_block).
class PacketBlock {
public:
    // `count` values; the contents are not kept. Throws std::bad_alloc.
    void resize(std::size_t count) {
        if (count > capacity_) {
            if (count > SIZE_MAX / sizeof(uint16_t)) throw std::bad_alloc();
            Values fresh(
                static_cast<uint16_t *>(corvane::allocate_large_block(count * sizeof(uint16_t))));
            if (!fresh) throw std::bad_alloc();
            values_ = std::move(fresh);
            capacity_ = count;
        }
        size_ = count;
    }
    uint16_t *data() noexcept { return values_.get(); }
    std::size_t size() const noexcept { return size_; }

private:
    struct Free {
        void operator()(uint16_t *values) const noexcept { std::free(values); }
    };
    using Values = std::unique_ptr<uint16_t[], Free>;
    Values values_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Copies rows [begin, begin + count) of an image from a rendered period.
void copy_rows(const std::vector<uint16_t> &source, int32_t period, int32_t width, int32_t begin,
               int32_t count, uint16_t *target) {
    const std::size_t row_values = static_cast<std::size_t>(width);
    int32_t done = 0;
    while (done < count) {
        const int32_t row = (begin + done) % period;
        const int32_t run = std::min(count - done, period - row);
        std::memcpy(target + done * row_values, source.data() + row * row_values,
                    run * row_values * sizeof(uint16_t));
        done += run;
    }
}

// Sets a block to zeros. On Linux the whole pages inside it are handed back
// (MADV_DONTNEED) instead of written: they read as zeros again, and pages no
// one touched since the last packet cost nothing, where writing them cost
// the memory bandwidth of two blocks per packet (the receiver of a type
// without those planes never reads them). Only pages of the block's own
// allocation are handed back; what the allocator keeps lies outside it.
void zero_block(PacketBlock &block) {
    auto *begin = reinterpret_cast<unsigned char *>(block.data());
    auto *end = begin + block.size() * sizeof(uint16_t);
    if (begin == end) return;
#if defined(__linux__)
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto at = [](std::uintptr_t address) {
        return reinterpret_cast<unsigned char *>(address);
    };
    unsigned char *first = at((reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1));
    unsigned char *last = at(reinterpret_cast<std::uintptr_t>(end) & ~(page - 1));
    if (first < last &&
        madvise(first, static_cast<std::size_t>(last - first), MADV_DONTNEED) == 0) {
        std::memset(begin, 0, static_cast<std::size_t>(first - begin));
        std::memset(last, 0, static_cast<std::size_t>(end - last));
        return;
    }
#endif
    std::memset(begin, 0, static_cast<std::size_t>(end - begin));
}

// Fills a packet's three blocks from the scene: the first one always, the
// intensity and thickness blocks when the image type carries them, else with
// zeros (again for every packet, because the receiver may have written them).
void fill_blocks(const SceneData &scene, const std::vector<uint16_t> &first, bool intensity,
                 bool thickness, int32_t begin, int32_t count, PacketBlock &first_out,
                 PacketBlock &intensity_out, PacketBlock &thickness_out) {
    const std::size_t values = static_cast<std::size_t>(count) * scene.width;
    first_out.resize(values);
    intensity_out.resize(values);
    thickness_out.resize(values);
    copy_rows(first, scene.period, scene.width, begin, count, first_out.data());
    if (intensity) {
        copy_rows(scene.intensity, scene.period, scene.width, begin, count, intensity_out.data());
    } else {
        zero_block(intensity_out);
    }
    if (thickness) {
        copy_rows(scene.thickness, scene.period, scene.width, begin, count, thickness_out.data());
    } else {
        zero_block(thickness_out);
    }
}

// The same from image `image` of a recording, whose planes are those of the
// image type.
void fill_recorded_blocks(const Recording &recording, uint64_t image, bool intensity,
                          bool thickness, int32_t begin, int32_t count, PacketBlock &first_out,
                          PacketBlock &intensity_out, PacketBlock &thickness_out) {
    const std::size_t values = static_cast<std::size_t>(count) * recording.width();
    first_out.resize(values);
    intensity_out.resize(values);
    thickness_out.resize(values);
    recording.copy_rows(RecordedPlane::Heights, image, begin, count, first_out.data());
    if (intensity) {
        recording.copy_rows(RecordedPlane::Intensity, image, begin, count, intensity_out.data());
    } else {
        zero_block(intensity_out);
    }
    if (thickness) {
        recording.copy_rows(RecordedPlane::LaserLineThickness, image, begin, count,
                            thickness_out.data());
    } else {
        zero_block(thickness_out);
    }
}

}  // namespace

std::string record_address(const SRSensorRecord *record) {
    return std::string(record->ipAddress, strnlen(record->ipAddress, sizeof record->ipAddress));
}

struct VirtualSensor::Acquisition {
    Settings settings;
    std::shared_ptr<const SceneData> scene;  // null when replaying settings.recording
    Clock::time_point start;
    int32_t rate = 0;             // profiles per second; 0 = as fast as taken
    bool external = false;        // profiles come from trigger pulses
    int32_t image_profiles = 0;   // profiles per image
    int32_t packet_profiles = 0;  // profiles per full packet
    std::chrono::milliseconds timeout{0};
    uint64_t profiles_done = 0;  // delivered since the start
    int32_t position = 0;        // next profile within the image
    uint32_t images_done = 0;
    // External trigger: profiles released by pulses, and pulse counting.
    uint64_t triggered = 0;
    int64_t delay_left = 0;
    int32_t divider_count = 0;
    // Wraps around like a hardware counter. Atomic: trigger() adds to it under
    // the worker lock while the worker reads it for the meta-data of a packet
    // it delivers without that lock.
    std::atomic<uint32_t> counted_pulses{0};
    std::optional<Clock::time_point> pending_since;  // first waiting profile
    bool stopping = false;
    uint64_t serial = 0;  // tells a stopped acquisition from a later one

    uint64_t available(Clock::time_point now) const {
        if (external) return triggered;
        if (rate == 0) return UINT64_MAX;
        const double seconds = std::chrono::duration<double>(now - start).count();
        return static_cast<uint64_t>(seconds * rate);
    }
    // When profile number k (0-based, since the start) has been taken.
    Clock::time_point ready_time(uint64_t k) const {
        return start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>((k + 1.0) / rate));
    }
};

struct VirtualSensor::Job {
    std::function<int32_t()> run;
    std::optional<int32_t> result;
    bool done = false;
};

// The packets' blocks, reused from packet to packet by the delivery thread
// and freed when it ends.
struct VirtualSensor::Buffers {
    PacketBlock profile, intensity, thickness;
    std::vector<float> coordinates;
    std::vector<uint32_t> profile_index, column_index;
    std::vector<ProfileMetaData> meta;
};

VirtualSensor::VirtualSensor(SRSensorRecord *record) : record_(record) {}

VirtualSensor::~VirtualSensor() {
    // No thread of this sensor runs any more: a running one holds a
    // reference. Only on that thread's own way out (it held the last
    // reference) is the thread object still attached, and a thread cannot
    // join itself.
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

Settings VirtualSensor::settings_copy() const {
    std::lock_guard guard(settings_lock_);
    return settings_;
}

bool VirtualSensor::on_delivery_thread() { return tl_delivery_sensor != nullptr; }

void VirtualSensor::count_injected(uint64_t profiles) {
    injected_packets_.fetch_add(1);
    packets_delivered_.fetch_add(1);
    profiles_delivered_.fetch_add(profiles);
}

void VirtualSensor::set_status(int32_t status) {
    // The caller's record; its owner may read the field on any thread.
    std::atomic_ref<int32_t>(record_->status).store(status);
}

void VirtualSensor::start_thread() {
    try {
        thread_ = std::thread([self = shared_from_this()] { self->thread_main(); });
    } catch (const std::system_error &error) {
        throw ThreadStartFailure(error.what());
    }
    thread_running_ = true;
}

VirtualSensor::Ticket VirtualSensor::post(std::function<int32_t()> job,
                                          const std::function<void()> &prepare, bool run_here) {
    auto entry = std::make_shared<Job>();
    entry->run = std::move(job);
    std::lock_guard guard(worker_lock_);
    if (shutting_down_) return {};
    if (run_here && tl_delivery_sensor == this) {
        if (prepare) prepare();
        return {std::move(entry), true};
    }
    if (!thread_running_) start_thread();
    if (prepare) prepare();
    jobs_.push_back(entry);
    worker_wake_.notify_all();
    return {std::move(entry), false};
}

std::optional<int32_t> VirtualSensor::wait(const Ticket &ticket) {
    if (!ticket.job) return std::nullopt;
    if (ticket.here) return ticket.job->run();  // a callback calling back in
    std::unique_lock lock(worker_lock_);
    worker_idle_.wait(lock, [&] { return ticket.job->done; });
    return ticket.job->result;
}

std::optional<int32_t> VirtualSensor::run_on_worker(std::function<int32_t()> job) {
    return wait(post(std::move(job), {}, true));
}

std::function<int32_t()> VirtualSensor::connection_message(int32_t sub_type, std::string text) {
    // Runs on the delivery thread, which holds a reference to this sensor.
    return [this, sub_type, text = std::move(text)] {
        auto *callback = callbacks().message.load();
        if (!callback) return int32_t{0};
        count_message();
        return callback(record_, SR_MSG_CONNECTION_STATUS, sub_type, 0, text.c_str());
    };
}

void VirtualSensor::end_connection(bool lost) {
    connected_ = false;
    connection_lost_ = lost;
    set_status(0);
    // A start that raced the end of the connection delivers nothing.
    if (acquisition_) acquisition_->stopping = true;
    worker_wake_.notify_all();
}

void VirtualSensor::drop_scene() {
    std::lock_guard guard(settings_lock_);
    scene_.reset();
}

VirtualSensor::ConnectOutcome VirtualSensor::connect(const std::function<bool()> &present) {
    std::unique_lock connection(connection_lock_);
    if (connected_.load()) return ConnectOutcome::AlreadyConnected;
    if (!present()) return ConnectOutcome::Absent;
    const std::string address = record_address(record_);
    const Ticket ticket = post(
        connection_message(SR_CONNECTION_OPEN, "connected to the virtual sensor at " + address),
        [this] {
            connected_ = true;
            connection_lost_ = false;
            set_status(SR_STATUS_CONNECTED);
        },
        true);
    if (!ticket.job) return ConnectOutcome::ShutDown;
    connection.unlock();
    wait(ticket);
    return ConnectOutcome::Connected;
}

bool VirtualSensor::disconnect() {
    if (!connected_.load()) return false;
    // Before the connection lock: the callback that the stop waits for may
    // itself connect or make the sensor go away. A start in between is
    // stopped when the connection ends.
    stop_acquisition();
    std::unique_lock connection(connection_lock_);
    if (!connected_.load()) return false;  // another disconnect or a loss came first
    // Connected, so the thread runs: queueing starts none and cannot fail.
    const Ticket ticket = post(
        connection_message(SR_CONNECTION_CLOSED,
                           "disconnected from the virtual sensor at " + record_address(record_)),
        [this] { end_connection(false); }, false);
    if (!ticket.job) {
        std::lock_guard guard(worker_lock_);
        end_connection(false);
    }
    connection.unlock();
    drop_scene();
    wait(ticket);
    return true;
}

bool VirtualSensor::lose_connection() {
    std::lock_guard connection(connection_lock_);
    if (!connected_.load()) return false;
    const Ticket ticket = post(
        connection_message(SR_CONNECTION_CLOSED, "lost the connection to the virtual sensor at " +
                                                     record_address(record_) +
                                                     ": it no longer answers"),
        [this] { end_connection(true); }, false);
    if (!ticket.job) {
        std::lock_guard guard(worker_lock_);
        end_connection(true);
    }
    drop_scene();
    return true;
}

void VirtualSensor::end_connection_at_exit() {
    std::lock_guard connection(connection_lock_);
    std::lock_guard guard(worker_lock_);
    if (connected_.load()) end_connection(false);
}

VirtualSensor::StartOutcome VirtualSensor::start_acquisition(const Settings &settings) {
    std::shared_ptr<const SceneData> scene;
    if (!settings.recording) {
        const SceneKey key = scene_key(settings);
        std::lock_guard guard(settings_lock_);
        if (!scene_ || !(scene_->key == key)) scene_ = render_scene(key);
        scene = scene_;
    }
    auto acq = std::make_unique<Acquisition>();
    acq->settings = settings;
    acq->scene = std::move(scene);
    acq->start = Clock::now();
    acq->rate = effective_profile_rate(settings);
    acq->external = settings.trigger_mode == TriggerMode::External;
    acq->delay_left = settings.trigger_delay;
    if (settings.acquisition_type == SR_ACQ_LIVE_IMAGE) {
        // A live frame is one packet of the region's height; it takes as long
        // as that many profiles.
        acq->image_profiles = settings.roi.height;
        acq->packet_profiles = settings.roi.height;
    } else {
        acq->image_profiles = settings.profiles;
        acq->packet_profiles = settings.packet_size == 0
                                   ? settings.profiles
                                   : std::min(settings.packet_size, settings.profiles);
        acq->timeout = std::chrono::milliseconds(settings.packet_timeout_ms);
    }
    std::lock_guard guard(worker_lock_);
    // Checked here, under the lock, so that two racing starts cannot both
    // pass and a start cannot outrun the end of the connection (which is
    // also what keeps the delivery thread running); a stopping acquisition
    // may still have a callback running on it.
    if (!connected_.load()) return StartOutcome::NotConnected;
    if (acquisition_ || shutting_down_) return StartOutcome::Busy;
    acq->serial = ++acquisition_serial_;
    acquisition_ = std::move(acq);
    acquisitions_started_.fetch_add(1);
    worker_wake_.notify_all();
    return StartOutcome::Started;
}

void VirtualSensor::stop_acquisition() {
    std::unique_lock lock(worker_lock_);
    if (!acquisition_) return;
    acquisition_->stopping = true;
    const uint64_t serial = acquisition_->serial;
    worker_wake_.notify_all();
    // The delivery thread never starts a packet of a stopping acquisition;
    // wait for the callback in progress (which may be holding the thread
    // until its caller sees the stop) to return. The thread may have
    // dropped the stopped acquisition meanwhile, and another may have
    // started since: only this one is dropped here.
    worker_idle_.wait(lock, [&] { return !in_callback_; });
    if (acquisition_ && acquisition_->serial == serial) acquisition_.reset();
}

bool VirtualSensor::acquiring() const {
    std::lock_guard guard(worker_lock_);
    return acquisition_ && !acquisition_->stopping;
}

bool VirtualSensor::trigger(int32_t pulses) {
    const bool configured = settings_copy().trigger_mode == TriggerMode::External;
    std::lock_guard guard(worker_lock_);
    Acquisition *acq = acquisition_.get();
    // A running acquisition keeps the mode it was started with, whatever
    // parameter set was loaded since.
    const bool running = acq && !acq->stopping;
    if (running ? !acq->external : !configured) return false;
    trigger_pulses_.fetch_add(static_cast<uint64_t>(pulses < 0 ? -int64_t{pulses} : pulses));
    if (!running) return true;
    const int32_t direction = acq->settings.trigger_direction;
    int64_t counted = 0;
    if (pulses > 0 && direction != 1) counted = pulses;
    if (pulses < 0 && direction != 0) counted = -int64_t{pulses};
    acq->counted_pulses.fetch_add(static_cast<uint32_t>(counted), std::memory_order_relaxed);
    const int64_t skipped = std::min(counted, acq->delay_left);
    acq->delay_left -= skipped;
    counted -= skipped;
    const int64_t total = acq->divider_count + counted;
    const int64_t divider = acq->settings.trigger_divider;
    if (total / divider > 0 && acq->triggered == acq->profiles_done) {
        acq->pending_since = Clock::now();
    }
    acq->triggered += static_cast<uint64_t>(total / divider);
    acq->divider_count = static_cast<int32_t>(total % divider);
    worker_wake_.notify_all();
    return true;
}

void VirtualSensor::shut_down() {
    std::thread thread;
    {
        std::lock_guard guard(worker_lock_);
        shutting_down_ = true;
        if (acquisition_) acquisition_->stopping = true;
        worker_wake_.notify_all();
        thread = std::move(thread_);
    }
    if (thread.joinable()) {
        // Released from inside one of its own callbacks: it cannot join itself.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
    std::lock_guard guard(worker_lock_);
    acquisition_.reset();
}

SensorStats VirtualSensor::stats() const {
    SensorStats s;
    s.profiles_delivered = profiles_delivered_.load();
    s.packets_delivered = packets_delivered_.load();
    s.images_delivered = images_delivered_.load();
    s.injected_packets = injected_packets_.load();
    s.messages_delivered = messages_delivered_.load();
    s.packets_dropped = packets_dropped_.load();
    s.trigger_pulses = trigger_pulses_.load();
    s.acquisitions_started = acquisitions_started_.load();
    s.acquiring = acquiring();
    s.connected = connected();
    return s;
}

void VirtualSensor::thread_main() {
    tl_delivery_sensor = this;
#if defined(__linux__)
    // Named, so that a debugger, top or a test can tell the delivery threads.
    pthread_setname_np(pthread_self(), kDeliveryThreadName);
#endif
    Buffers buffers;
    std::unique_lock lock(worker_lock_);
    for (;;) {
        if (shutting_down_) {
            for (auto &job : jobs_) job->done = true;  // result stays empty
            jobs_.clear();
            thread_running_ = false;  // shut_down joins this thread
            worker_idle_.notify_all();
            break;
        }
        if (!jobs_.empty()) {
            auto job = jobs_.front();
            jobs_.pop_front();
            in_callback_ = true;
            lock.unlock();
            std::optional<int32_t> result;
            try {
                result = job->run();
            } catch (...) {
                result = std::nullopt;  // reported to the waiter as a failure
            }
            lock.lock();
            in_callback_ = false;
            job->result = result;
            job->done = true;
            worker_idle_.notify_all();
            continue;
        }
        // A stopped acquisition has no callback running (this thread runs
        // them): nothing of it is needed any more.
        if (acquisition_ && acquisition_->stopping) acquisition_.reset();
        const auto wake = step_acquisition(lock, buffers);
        if (wake == Clock::time_point::min()) continue;  // delivered a packet
        if (!jobs_.empty() || shutting_down_) continue;
        if (!acquisition_ && !connected_.load()) {
            // Nothing to deliver and no connection to serve: the thread
            // ends; a connect or a delivery starts a new one.
            thread_running_ = false;
            thread_.detach();
            break;
        }
        if (wake) {
            worker_wake_.wait_until(lock, *wake);
        } else {
            worker_wake_.wait(lock);
        }
    }
    tl_delivery_sensor = nullptr;
}

std::optional<Clock::time_point> VirtualSensor::step_acquisition(std::unique_lock<std::mutex> &lock,
                                                                 Buffers &buffers) {
    Acquisition *acq = acquisition_.get();
    if (!acq || acq->stopping) return std::nullopt;
    // A replay without loop delivers nothing after the recording's last image.
    const Recording *recording = acq->settings.recording.get();
    if (recording && !acq->settings.scene_loop && acq->images_done >= recording->images()) {
        return std::nullopt;
    }
    const auto now = Clock::now();
    const int32_t begin = acq->position;
    const int32_t wanted = std::min(acq->packet_profiles, acq->image_profiles - begin);
    const uint64_t available = acq->available(now);
    const uint64_t ready = available > acq->profiles_done ? available - acq->profiles_done : 0;
    int32_t count = static_cast<int32_t>(std::min<uint64_t>(ready, wanted));

    std::optional<Clock::time_point> wake;
    if (count < wanted) {
        if (!acq->external && acq->rate > 0)
            wake = acq->ready_time(acq->profiles_done + wanted - 1);
        const bool timing = acq->timeout.count() > 0 && (count > 0 || !acq->external);
        if (!timing) return wake;
        // The time-out runs from the moment the packet's first profile was taken.
        const auto first =
            acq->external ? acq->pending_since.value_or(now) : acq->ready_time(acq->profiles_done);
        const auto deadline = first + acq->timeout;
        if (count == 0 || now < deadline) {
            const auto at = std::max(deadline, now);
            return wake ? std::min(*wake, at) : at;
        }
        // Time-out: the packet goes as it is.
    }

    in_callback_ = true;
    lock.unlock();
    try {
        deliver_packet(*acq, begin, count, buffers);
    } catch (const std::exception &) {
        // The packet's blocks did not fit in memory (a huge PacketSize): the
        // packet is lost, as on a real link, instead of ending the process
        // through this thread. No callback ran.
        packets_dropped_.fetch_add(1);
    }
    lock.lock();
    in_callback_ = false;
    acq->profiles_done += count;
    acq->position += count;
    if (acq->position >= acq->image_profiles) {
        acq->position = 0;
        ++acq->images_done;
        images_delivered_.fetch_add(1);
    }
    acq->pending_since.reset();
    if (acq->external && acq->triggered > acq->profiles_done) acq->pending_since = Clock::now();
    worker_idle_.notify_all();
    return Clock::time_point::min();
}

void VirtualSensor::deliver_packet(Acquisition &acq, int32_t begin, int32_t count,
                                   Buffers &buffers) {
    const Settings &settings = acq.settings;
    const Recording *recording = settings.recording.get();
    // Only the profile and ZMap cases replay (the settings were checked at the start).
    const SceneData *scene = acq.scene.get();
    const int32_t width = recording ? recording->width() : scene->width;
    const uint64_t image = recording ? acq.images_done % recording->images() : 0;
    const std::size_t values = static_cast<std::size_t>(count) * width;
    auto &table = callbacks();
    bool called = true;  // false when no callback takes this acquisition type

    switch (settings.acquisition_type) {
        case SR_ACQ_PROFILE: {
            auto *callback = table.profile_image.load();
            if (!callback) {
                called = false;
                break;
            }
            const int32_t type = settings.profile_image_type;
            const bool intensity =
                type == SR_IMAGE_PROFILE_INTENSITY || type == SR_IMAGE_PROFILE_INTENSITY_LLT;
            const bool thickness = type == SR_IMAGE_PROFILE_INTENSITY_LLT;
            if (recording) {
                fill_recorded_blocks(*recording, image, intensity, thickness, begin, count,
                                     buffers.profile, buffers.intensity, buffers.thickness);
            } else {
                fill_blocks(*scene, scene->profile, intensity, thickness, begin, count,
                            buffers.profile, buffers.intensity, buffers.thickness);
            }
            int32_t meta_size = 0;
            const uint8_t *meta = nullptr;
            if (settings.meta_data) buffers.meta.resize(count);
            if (settings.meta_data && recording && recording->has_meta_data()) {
                recording->copy_meta_data(image, begin, count,
                                          reinterpret_cast<unsigned char *>(buffers.meta.data()));
            } else if (settings.meta_data) {
                for (int32_t i = 0; i < count; ++i) {
                    const uint64_t k = acq.profiles_done + i;
                    buffers.meta[i] = ProfileMetaData{
                        acq.rate > 0 ? static_cast<uint64_t>(k * 1e6 / acq.rate) : 0,
                        static_cast<uint32_t>(k), acq.images_done, static_cast<uint32_t>(begin + i),
                        static_cast<int32_t>(acq.counted_pulses.load(std::memory_order_relaxed))};
                }
            }
            if (settings.meta_data) {
                meta_size = sizeof(ProfileMetaData);
                meta = reinterpret_cast<const uint8_t *>(buffers.meta.data());
            }
            callback(record_, type, 0, count, width, buffers.profile.data(),
                     buffers.intensity.data(), buffers.thickness.data(), meta_size, meta);
            break;
        }
        case SR_ACQ_ZMAP: {
            auto *callback = table.zmap_image.load();
            if (!callback) {
                called = false;
                break;
            }
            const int32_t type = settings.zmap_image_type;
            const bool intensity =
                type == SR_IMAGE_ZMAP_INTENSITY || type == SR_IMAGE_ZMAP_INTENSITY_LLT;
            const bool thickness = type == SR_IMAGE_ZMAP_INTENSITY_LLT;
            std::pair<float, float> resolution{settings.zmap_vertical_resolution,
                                               static_cast<float>(kColumnPitchMm)};
            if (recording) {
                fill_recorded_blocks(*recording, image, intensity, thickness, begin, count,
                                     buffers.profile, buffers.intensity, buffers.thickness);
                resolution = recording->resolutions(image);
            } else {
                fill_blocks(*scene, scene->zmap, intensity, thickness, begin, count,
                            buffers.profile, buffers.intensity, buffers.thickness);
            }
            callback(record_, type, count, width, resolution.first, resolution.second,
                     buffers.profile.data(), buffers.intensity.data(), buffers.thickness.data(),
                     0.0f);
            break;
        }
        case SR_ACQ_POINT_CLOUD: {
            auto *callback = table.point_cloud.load();
            if (!callback) {
                called = false;
                break;
            }
            buffers.coordinates.resize(values * 3);
            buffers.intensity.resize(values);
            buffers.thickness.resize(values);
            buffers.profile_index.resize(values);
            buffers.column_index.resize(values);
            copy_rows(scene->intensity, scene->period, width, begin, count,
                      buffers.intensity.data());
            copy_rows(scene->thickness, scene->period, width, begin, count,
                      buffers.thickness.data());
            const float z_step = settings.zmap_vertical_resolution;
            for (int32_t i = 0; i < count; ++i) {
                const int32_t profile = begin + i;
                const std::size_t row = static_cast<std::size_t>(profile % scene->period) * width;
                const float y = static_cast<float>(profile * double{settings.transport_resolution});
                for (int32_t c = 0; c < width; ++c) {
                    const std::size_t n = static_cast<std::size_t>(i) * width + c;
                    const uint16_t z = scene->zmap[row + c];
                    buffers.coordinates[3 * n] = z ? scene->x_mm[c] : SR_INVALID_POINT_X;
                    buffers.coordinates[3 * n + 1] = y;
                    buffers.coordinates[3 * n + 2] = z ? z * z_step : 0.0f;
                    buffers.profile_index[n] = static_cast<uint32_t>(profile);
                    buffers.column_index[n] = static_cast<uint32_t>(c);
                }
            }
            callback(record_, 0, static_cast<uint32_t>(values), count, buffers.coordinates.data(),
                     buffers.intensity.data(), buffers.thickness.data(),
                     buffers.profile_index.data(), buffers.column_index.data());
            break;
        }
        case SR_ACQ_LIVE_IMAGE: {
            auto *callback = table.live_image.load();
            if (!callback) {
                called = false;
                break;
            }
            callback(record_, SR_IMAGE_LIVE, 0, settings.roi.height, width,
                     scene->live_frame.data());
            break;
        }
        default: called = false; break;
    }
    // The callbacks' results are the receiver's affair: the sensor goes on.
    if (!called) {
        packets_dropped_.fetch_add(1);
        return;
    }
    packets_delivered_.fetch_add(1);
    profiles_delivered_.fetch_add(static_cast<uint64_t>(count));
}

}  // namespace srsim
