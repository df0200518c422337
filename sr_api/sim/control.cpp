// The SRSim_ exports: control of the virtual sensor for corvane_sim. They are
// not journaled and never subject to injected failures.
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "callbacks.hpp"
#include "faults.hpp"
#include "journal.hpp"
#include "library.hpp"
#include "sr_sim_control.h"
#include "status.hpp"

namespace srsim {
namespace {

// Each thread sees only the text of its own failures. A successful call does not clear it, so the
// text means something only right after a call that failed.
thread_local std::string tl_last_error;

// Stores the text and hands the code back, so a check can record its reason and leave in one
// return statement.
int32_t failure(int32_t code, std::string text) {
    tl_last_error = std::move(text);
    return code;
}

// Runs the body of an export and turns whatever it throws into SRSIM_INTERNAL, because an
// exception must not cross the extern "C" boundary into the caller.
template <class Body>
int32_t control_call(Body &&body) noexcept {
    try {
        return body();
    } catch (const std::exception &error) {
        return failure(SRSIM_INTERNAL, error.what());
    } catch (...) {
        return failure(SRSIM_INTERNAL, "unknown exception");
    }
}

// Finds the sensor of `address` and runs `deliver(sensor)` on its delivery
// thread; `deliver` returns nullopt when its callback is not registered. An
// injected packet (`injected_profiles` given) is counted once delivered.
template <class Deliver>
int32_t deliver_to(const char *address, int32_t *result, const char *what, Deliver &&deliver,
                   std::optional<uint64_t> injected_profiles = std::nullopt) {
    // Tested first because the address is added to std::string messages further down, which a null
    // pointer would break.
    if (!address) return failure(SRSIM_BAD_ARGUMENT, "address is null");
    auto sensor = Library::get().find(address);
    if (!sensor) {
        return failure(SRSIM_UNKNOWN_ADDRESS,
                       std::string("no record with address ") + address + " made an SR_API call");
    }
    // Comes after the lookup, so an unknown address is reported as such even while SR_API is not
    // initialised.
    if (!Library::get().initialised()) {
        return failure(SRSIM_NOT_INITIALISED, "SR_API is not initialised");
    }
    // Two separate signals come back from the worker: an empty `outcome` means that the job gave
    // no result, while `registered` turns false when the job ran but found no callback.
    bool registered = true;
    std::optional<int32_t> outcome;
    try {
        outcome = sensor->run_on_worker([&]() -> int32_t {
            std::optional<int32_t> r = deliver(*sensor);
            registered = r.has_value();
            // The -1 only fills the slot. With no callback `registered` is false, and the function
            // returns before `*result` is written.
            return r.value_or(-1);
        });
    } catch (const ThreadStartFailure &error) {
        return failure(SRSIM_INTERNAL, std::string("the delivery thread of the sensor at ") +
                                           address + " could not be started (" + error.what() +
                                           ")");
    }
    // Must precede the test of `registered`, which still holds its initial true if the job never
    // ran.
    if (!outcome) return failure(SRSIM_NOT_INITIALISED, "the virtual sensor was shut down");
    if (!registered)
        return failure(SRSIM_NO_CALLBACK, std::string("no ") + what + " is registered");
    // The callback's own return value goes to the caller unjudged: whatever it is, the control
    // call returns SRSIM_OK. On every failure above, `*result` keeps its old value.
    if (result) *result = *outcome;
    if (injected_profiles) sensor->count_injected(*injected_profiles);
    return SRSIM_OK;
}

// A null block stands for `count` zeros, so a test can pass just the planes it cares about. A
// block that is given must hold at least `count` values: 2 profiles of width 3 read 6.
std::vector<uint16_t> block_or_zeros(const uint16_t *block, std::size_t count) {
    if (!block) return std::vector<uint16_t>(count, 0);
    return std::vector<uint16_t>(block, block + count);
}

// Has to run before the sizes are cast to size_t, where -1 would become a huge count. Zero passes
// and gives an empty block. Callers treat a non-zero return as the error to pass on.
int32_t check_block(int32_t profiles, int32_t width) {
    if (profiles < 0 || width < 0) {
        return failure(SRSIM_BAD_ARGUMENT, "profiles and width must not be negative");
    }
    return SRSIM_OK;
}

}  // namespace
}  // namespace srsim

using namespace srsim;

extern "C" {

// The pointer leads into the calling thread's own string, so it holds until that thread's next
// failing control call. Copy the text to keep it longer.
SR_API_EXPORT const char *SRSim_LastError(void) { return tl_last_error.c_str(); }

// The callbacks registered with SR_API are not cleared here. There is no return value, so an
// exception shows only in SRSim_LastError.
SR_API_EXPORT void SRSim_Reset(void) {
    control_call([] {
        fault_clear();
        forget_injected_texts();
        Library::get().forget_absent();
        journal_clear();
        return SRSIM_OK;
    });
}

SR_API_EXPORT int32_t SRSim_FailNext(const char *function, int32_t status, const char *text,
                                     int32_t times) {
    return control_call([&] {
        if (!function || !is_api_function(function)) {
            return failure(SRSIM_BAD_ARGUMENT, std::string("not an SR_API function: ") +
                                                   (function ? function : "(null)"));
        }
        if (status == 0) return failure(SRSIM_BAD_ARGUMENT, "an injected status must not be 0");
        // fault_take hands out the status before it looks at the count, so an entry armed with 0
        // would still fail one call.
        if (times < 1) return failure(SRSIM_BAD_ARGUMENT, "times must be at least 1");
        // The text is set before the failure is armed, so that a call on another thread which
        // takes the failure finds the text in place.
        set_injected_text(status, text);
        fault_arm(function, status, times);
        return SRSIM_OK;
    });
}

// Meant to be called twice: first with a null buffer to learn the size, then with a buffer of that
// size. Entries "ab" and "c" give "ab\nc\n", 5 characters, so `required` is 6. The journal can
// grow between the two calls, in which case the second one fails again with the new size.
SR_API_EXPORT int32_t SRSim_GetJournal(char *buffer, size_t capacity, size_t *required) {
    return control_call([&] {
        std::string text;
        for (const auto &entry : journal_entries()) {
            text += entry;
            text += '\n';
        }
        // Written before the size check, so a call that fails for lack of room still reports the
        // size.
        if (required) *required = text.size() + 1;
        if (!buffer || capacity < text.size() + 1) {
            return failure(SRSIM_BUFFER_TOO_SMALL, "journal buffer too small");
        }
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return SRSIM_OK;
    });
}

// Failures armed with SRSim_FailNext stay armed, unlike after SRSim_Reset.
SR_API_EXPORT void SRSim_ClearJournal(void) {
    control_call([] {
        journal_clear();
        return SRSIM_OK;
    });
}

// The address is not looked up here, so one that the delivery calls would refuse as unknown is
// accepted.
SR_API_EXPORT int32_t SRSim_SetPresent(const char *address, int32_t present) {
    return control_call([&] {
        if (!address) return failure(SRSIM_BAD_ARGUMENT, "address is null");
        Library::get().set_present(address, present != 0);
        return SRSIM_OK;
    });
}

SR_API_EXPORT int32_t SRSim_SendMessage(const char *address, int32_t msgType, int32_t subType,
                                        int32_t data, const char *text, int32_t *result) {
    return control_call([&] {
        // Keeps a null text apart from an empty one: null reaches the callback as null, "" as an
        // empty string.
        std::optional<std::string> copy;
        if (text) copy = text;
        return deliver_to(address, result, "message callback",
                          [&](VirtualSensor &sensor) -> std::optional<int32_t> {
                              // Loaded once, so the test and the call use the same pointer even if
                              // another thread changes the registration in between.
                              auto *callback = callbacks().message.load();
                              if (!callback) return std::nullopt;
                              // Counted before the callback runs, whereas injected packets are
                              // counted after theirs has returned.
                              sensor.count_message();
                              return callback(sensor.record(), msgType, subType, data,
                                              copy ? copy->c_str() : nullptr);
                          });
    });
}

SR_API_EXPORT int32_t SRSim_DeliverProfilePacket(const char *address, int32_t imageType,
                                                 int32_t profiles, int32_t width,
                                                 const uint16_t *profile, const uint16_t *intensity,
                                                 const uint16_t *laserLineThickness,
                                                 int32_t *result) {
    return control_call([&] {
        if (int32_t bad = check_block(profiles, width)) return bad;
        // The cast comes before the multiplication so that it is done in size_t: 50000 profiles of
        // width 50000 make 2,500,000,000 values, too many for int32_t.
        const std::size_t n = static_cast<std::size_t>(profiles) * width;
        // Fresh writable copies: the receiver filters the profile block in place.
        auto p = block_or_zeros(profile, n), i = block_or_zeros(intensity, n),
             t = block_or_zeros(laserLineThickness, n);
        // The lambda refers to the copies in this frame, which is sound because deliver_to returns
        // only after the callback has finished.
        return deliver_to(
            address, result, "profile-image callback",
            [&](VirtualSensor &sensor) -> std::optional<int32_t> {
                auto *callback = callbacks().profile_image.load();
                if (!callback) return std::nullopt;
                return callback(sensor.record(), imageType, 0, profiles, width, p.data(), i.data(),
                                t.data(), 0, nullptr);
            },
            profiles);
    });
}

SR_API_EXPORT int32_t SRSim_DeliverZmapPacket(const char *address, int32_t imageType,
                                              int32_t profiles, int32_t width, const uint16_t *zmap,
                                              const uint16_t *intensity,
                                              const uint16_t *laserLineThickness,
                                              float verticalResolution, float horizontalResolution,
                                              int32_t *result) {
    return control_call([&] {
        if (int32_t bad = check_block(profiles, width)) return bad;
        const std::size_t n = static_cast<std::size_t>(profiles) * width;
        // As for profile packets, the receiver gets copies that it may write to, and a missing
        // plane arrives as zeros.
        auto z = block_or_zeros(zmap, n), i = block_or_zeros(intensity, n),
             t = block_or_zeros(laserLineThickness, n);
        return deliver_to(
            address, result, "ZMap-image callback",
            [&](VirtualSensor &sensor) -> std::optional<int32_t> {
                auto *callback = callbacks().zmap_image.load();
                if (!callback) return std::nullopt;
                return callback(sensor.record(), imageType, profiles, width, verticalResolution,
                                horizontalResolution, z.data(), i.data(), t.data(), 0.0f);
            },
            profiles);
    });
}

// The height takes the place of the profile count: a frame of 480 rows is counted as 480 injected
// profiles.
SR_API_EXPORT int32_t SRSim_DeliverLiveFrame(const char *address, int32_t height, int32_t width,
                                             const uint8_t *frame, int32_t *result) {
    return control_call([&] {
        if (int32_t bad = check_block(height, width)) return bad;
        const std::size_t n = static_cast<std::size_t>(height) * width;
        std::vector<uint8_t> copy =
            frame ? std::vector<uint8_t>(frame, frame + n) : std::vector<uint8_t>(n, 0);
        return deliver_to(
            address, result, "live-image callback",
            [&](VirtualSensor &sensor) -> std::optional<int32_t> {
                auto *callback = callbacks().live_image.load();
                if (!callback) return std::nullopt;
                return callback(sensor.record(), SR_IMAGE_LIVE, 0, height, width, copy.data());
            },
            height);
    });
}

// Null arrays are passed on as null, not replaced by zeros. A negative `profiles` reaches the
// callback as given, but is counted as 0, since the counter's unsigned type would turn -1 into a
// huge number.
SR_API_EXPORT int32_t SRSim_DeliverPointCloud(const char *address, uint32_t pointCount,
                                              int32_t profiles, const float *coordinates,
                                              const uint16_t *intensity,
                                              const uint16_t *laserLineThickness,
                                              const uint32_t *profileIndex,
                                              const uint32_t *columnIndex, int32_t *result) {
    return control_call([&] {
        // The caller waits for the callback, so its arrays outlive the call.
        return deliver_to(
            address, result, "point-cloud callback",
            [&](VirtualSensor &sensor) -> std::optional<int32_t> {
                auto *callback = callbacks().point_cloud.load();
                if (!callback) return std::nullopt;
                return callback(sensor.record(), 0, pointCount, profiles, coordinates, intensity,
                                laserLineThickness, profileIndex, columnIndex);
            },
            profiles > 0 ? profiles : 0);
    });
}

// Calls the sensor directly instead of going through deliver_to, so neither initialisation nor a
// registered callback is checked here.
SR_API_EXPORT int32_t SRSim_Trigger(const char *address, int32_t pulses) {
    return control_call([&] {
        if (!address) return failure(SRSIM_BAD_ARGUMENT, "address is null");
        auto sensor = Library::get().find(address);
        if (!sensor)
            return failure(SRSIM_UNKNOWN_ADDRESS, std::string("unknown address ") + address);
        if (!sensor->trigger(pulses)) {
            return failure(SRSIM_NOT_TRIGGER_MODE, std::string("the sensor at ") + address +
                                                       " is not in external data-trigger mode");
        }
        return SRSIM_OK;
    });
}

SR_API_EXPORT int32_t SRSim_GetStats(const char *address, SRSimStats *stats) {
    return control_call([&] {
        if (!address || !stats) return failure(SRSIM_BAD_ARGUMENT, "null argument");
        auto sensor = Library::get().find(address);
        if (!sensor)
            return failure(SRSIM_UNKNOWN_ADDRESS, std::string("unknown address ") + address);
        // One snapshot supplies all the fields. They are filled by position, so their order must
        // follow the declaration of SRSimStats.
        const SensorStats s = sensor->stats();
        *stats = SRSimStats{s.profiles_delivered, s.packets_delivered,    s.images_delivered,
                            s.injected_packets,   s.messages_delivered,   s.packets_dropped,
                            s.trigger_pulses,     s.acquisitions_started, s.acquiring ? 1 : 0,
                            s.connected ? 1 : 0};
        return SRSIM_OK;
    });
}

}  // extern "C"
