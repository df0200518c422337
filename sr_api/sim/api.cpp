// The SR_API exports of the virtual sensor.
//
// Every export goes through `api_call`: an injected failure (corvane_sim
// fail_next) replaces the call, exceptions stop at this boundary, and the
// call is written to the journal with its arguments and status. The
// per-sensor exports find their virtual sensor through `sensor_call`.
//
// Threads: every export may be called from any thread, callback threads
// included, except that SR_API_StopAcquisition, SR_API_DisconnectSensor and
// SR_API_Exit refuse (Status::CalledFromCallback) on a delivery thread,
// where waiting for the callbacks to finish would wait for themselves.
#include <cstring>
#include <new>
#include <string>
#include <variant>

#include "SR_API.h"
#include "callbacks.hpp"
#include "faults.hpp"
#include "filters.hpp"
#include "journal.hpp"
#include "library.hpp"
#include "parameter_set.hpp"
#include "recording.hpp"
#include "settings.hpp"
#include "status.hpp"
#include "virtual_sensor.hpp"

namespace srsim {
namespace {

// The lambdas below mix `return ok` with `return fail(...)` and mostly leave their return type to
// be deduced, which works only if both have exactly the same type. Hence int32_t here rather than
// a plain int or an enumerator.
constexpr int32_t ok = 0;

// Runs `body` and turns an exception into a Status::Internal result, so the caller gets a status
// either way. api_call uses it twice, for the call itself and for writing the journal entry, and
// sensor_call uses it for the lookup.
template <class Body>
int32_t guarded(Body &&body) noexcept {
    try {
        // The handlers below run from specific to general. std::bad_alloc derives from
        // std::exception, so it has to be caught first to get its own fixed text.
        return body();
    } catch (const std::bad_alloc &) {
        return fail(Status::Internal, "out of memory");
    } catch (const std::exception &error) {
        return fail(Status::Internal, error.what());
    } catch (...) {
        return fail(Status::Internal, "unknown exception");
    }
}

// Runs one export and records it. `body` does the work; `args` are there for the journal alone,
// taken by value and listed in the order of the C signature. A body captures the export's
// parameters by reference, so a parameter added to an export must also be added to its argument
// list, or the journal will not show it.
template <class Body, class... Args>
int32_t api_call(std::string_view function, Body &&body, Args... args) noexcept {
    int32_t status;
    // An injected status stands in for the whole body: none of its checks run and nothing it would
    // have changed is changed. The entry written below then carries the injected status like a
    // real one.
    if (auto injected = fault_take(function)) {
        status = *injected;
    } else {
        status = guarded(body);
    }
    // Written after the body because the entry needs the final status. The result of this guarded
    // call is dropped on purpose: if building or adding the entry throws, the caller still
    // receives the status of the call itself.
    guarded([&] {
        // Chosen at compile time from the argument types. When kKeptCall holds for all of them,
        // the raw values are stored in a KeptCall and no text is built during the call; otherwise
        // the text is built here, while the arguments are still at hand.
        if constexpr (kKeptCall<Args...>) {
            // No text now: the journal formats it when it is read.
            KeptCall call;
            call.function = function;
            (call.keep(args), ...);
            call.status = status;
            journal_add(std::move(call));
        } else {
            CallText text(function);
            (text.add(args), ...);
            journal_add(std::move(text).finish(status));
        }
        return ok;
    });
    return status;
}

// Wraps api_call for the exports that take a sensor record. The lookup runs first, but its failure
// is reported from inside the api_call body, so a bad record is journaled like any other result
// and an injected failure takes precedence over it. `body` receives a reference and runs only when
// a sensor was found, which is why the exports can use their record pointer without checking it.
template <class Body, class... Args>
int32_t sensor_call(std::string_view function, SRSensorRecord *record, Body &&body,
                    Args... args) noexcept {
    // Holding the shared_ptr for the whole call keeps the virtual sensor alive until the body has
    // returned, even if SR_API_Exit on another thread makes the library let go of it meanwhile.
    std::shared_ptr<VirtualSensor> sensor;
    // If the lookup throws, `guarded` returns Status::Internal and `sensor` stays empty, so the
    // body below ends at `return lookup`.
    int32_t lookup = guarded([&] {
        auto found = Library::get().sensor(record);
        sensor = std::move(found.first);
        return found.second;
    });
    return api_call(
        function,
        [&]() -> int32_t {
            // Tested before the pointer so that an uninitialised library is reported as such, with
            // the name of the called export as the detail.
            if (lookup == static_cast<int32_t>(Status::NotInitialised)) {
                return fail(Status::NotInitialised, std::string(function));
            }
            if (!sensor) {
                if (lookup == static_cast<int32_t>(Status::NullArgument)) {
                    return fail(Status::NullArgument, "the sensor record is null");
                }
                // Any other lookup failure passes through with the status the lookup gave.
                return lookup;
            }
            return body(*sensor);
        },
        record, args...);
}

// Completes a noun phrase: "the target image" becomes "the target image is null". Callers
// therefore pass a description of the argument, not a sentence.
int32_t null_argument(std::string_view name) {
    return fail(Status::NullArgument, std::string(name) + " is null");
}

// Counterpart of the check_range, check_real, check_roi and check_acquisition_type calls below.
// Those yield an empty result for an acceptable value and otherwise the finished message, which
// the callers hand on as `*e`.
int32_t out_of_range(const std::string &detail) { return fail(Status::OutOfRange, detail); }

bool valid_ipv4(const SRSensorRecord &record) {
    // strnlen stops at the end of the array, so a field without a terminator gives length ==
    // sizeof and is refused instead of being read past its end.
    const std::size_t length = strnlen(record.ipAddress, sizeof record.ipAddress);
    if (length == sizeof record.ipAddress || length == 0) return false;
    int parts = 0;
    std::size_t i = 0;
    // The bound is <= and not < so that a trailing dot is caught. For "1.2.3.4." the last dot
    // moves i to length, the loop runs once more, finds no digits and returns false. A valid
    // address leaves through the break after its last group.
    while (i <= length) {
        std::size_t digits = 0;
        int value = 0;
        while (i < length && record.ipAddress[i] >= '0' && record.ipAddress[i] <= '9') {
            value = value * 10 + (record.ipAddress[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        ++parts;
        if (i == length) break;
        if (record.ipAddress[i] != '.') return false;
        ++i;
    }
    return parts == 4;
}

// A call that needs the connection, on a sensor without one; says so when
// the sensor went away rather than being disconnected.
int32_t not_connected(const VirtualSensor &sensor, const std::string &what) {
    std::string detail = what;
    if (sensor.connection_lost()) {
        detail += " (the connection to " + record_address(sensor.record()) +
                  " was lost: the sensor no longer answered)";
    }
    return fail(Status::NotConnected, detail);
}

// Shared wording for a delivery thread that cannot be created: names the sensor's address and
// keeps the cause given by the failure.
int32_t thread_not_started(const SRSensorRecord *record, const ThreadStartFailure &failure) {
    return fail(Status::Internal, "the delivery thread of the sensor at " + record_address(record) +
                                      " could not be started (" + failure.what() + ")");
}

// Stores one setting that has already been checked; no validation happens here. T is deduced from
// both the member pointer and the value, so the two types must match exactly. That is why a 0/1
// switch is passed as `on != 0`: the member is a bool and an int32_t would not compile.
template <class T>
int32_t set_value(VirtualSensor &sensor, T Settings::*field, T value) {
    sensor.with_settings([&](Settings &s) { s.*field = value; });
    return ok;
}

// Common part of the four image callback registrations. It needs an initialised library, unlike
// the message callback, which SR_API_Initalize stores itself. A null callback is accepted and
// clears the slot, after which SR_API_StartAcquisition answers NoCallback for the matching
// acquisition type. The slot is atomic because a start on another thread may load it at the same
// moment.
template <class Callback>
int32_t register_callback(std::atomic<Callback> &slot, Callback callback) {
    if (!Library::get().initialised()) return fail(Status::NotInitialised, "callback registration");
    slot = callback;
    return ok;
}

}  // namespace
}  // namespace srsim

using namespace srsim;

extern "C" {

// ---- Library ---------------------------------------------------------------

SR_API_EXPORT int32_t SR_API_CALL SR_API_Initalize(SRMessageCB messageCallback) {
    return api_call(
        "SR_API_Initalize",
        [&] {
            // Stored before initialise() runs, so the new callback is already in place for
            // anything that happens during initialisation.
            callbacks().message = messageCallback;
            Library::get().initialise();
            return ok;
        },
        messageCallback);
}

// Hands out a pointer to the library's own constant; the cast merely fits the C signature. The
// caller must neither write through it nor free it. Neither a sensor nor an initialised library is
// asked for.
SR_API_EXPORT int32_t SR_API_CALL SR_API_GetAPIVersion(char **versionText) {
    return api_call(
        "SR_API_GetAPIVersion",
        [&] {
            if (!versionText) return null_argument("the version text pointer");
            *versionText = const_cast<char *>(kApiVersion);
            return ok;
        },
        versionText);
}

SR_API_EXPORT int32_t SR_API_CALL SR_API_Exit(void) {
    return api_call("SR_API_Exit", [&] {
        // Tested inside the body, so a refused call still gets its journal entry.
        if (VirtualSensor::on_delivery_thread()) {
            return fail(Status::CalledFromCallback, "SR_API_Exit from a callback");
        }
        Library::get().exit();
        return ok;
    });
}

// `status` is the code to explain, not the result of this call. The text belongs to the library,
// as with the version text, and the call makes no check for initialisation, so a failed
// SR_API_Initalize can be explained too.
SR_API_EXPORT int32_t SR_API_CALL SR_API_GetErrorMsg(int32_t status, char **text) {
    return api_call(
        "SR_API_GetErrorMsg",
        [&] {
            if (!text) return null_argument("the text pointer");
            *text = const_cast<char *>(error_text(status));
            return ok;
        },
        status, text);
}

SR_API_EXPORT int32_t SR_API_CALL SR_API_RegisterLiveImageCB(SRLiveImageCB callback) {
    return api_call(
        "SR_API_RegisterLiveImageCB",
        [&] { return register_callback(callbacks().live_image, callback); }, callback);
}

SR_API_EXPORT int32_t SR_API_CALL SR_API_RegisterPilImageCB(SRPilImageCB callback) {
    return api_call(
        "SR_API_RegisterPilImageCB",
        [&] { return register_callback(callbacks().profile_image, callback); }, callback);
}

SR_API_EXPORT int32_t SR_API_CALL SR_API_RegisterZilImageCB(SRZilImageCB callback) {
    return api_call(
        "SR_API_RegisterZilImageCB",
        [&] { return register_callback(callbacks().zmap_image, callback); }, callback);
}

SR_API_EXPORT int32_t SR_API_CALL SR_API_RegisterPointCloudCB(SRPointCloudCB callback) {
    return api_call(
        "SR_API_RegisterPointCloudCB",
        [&] { return register_callback(callbacks().point_cloud, callback); }, callback);
}

// ---- Connection --------------------------------------------------------------

SR_API_EXPORT int32_t SR_API_CALL SR_API_ConnectSensor(SRSensorRecord *r, int32_t timeout) {
    return sensor_call(
        "SR_API_ConnectSensor", r,
        [&](VirtualSensor &sensor) {
            const std::string address = record_address(r);
            if (!valid_ipv4(*r)) {
                return fail(Status::BadAddress, "\"" + address + "\" is not a dotted IPv4 address");
            }
            // Zero and negative time-outs are refused; there is no value that means "wait for
            // ever".
            if (auto e = check_range("connection time-out", timeout, {1, INT32_MAX})) {
                return out_of_range(*e);
            }
            VirtualSensor::ConnectOutcome outcome;
            try {
                // Presence is passed as a function rather than a ready answer, which leaves it to
                // connect() to ask the library at the point where it needs to know.
                outcome = sensor.connect([&] { return Library::get().present(address); });
            } catch (const ThreadStartFailure &failure) {
                return thread_not_started(r, failure);
            }
            // The switch has no default, which lets a compiler warn when an outcome is added
            // without a case. ShutDown breaks out to the return below it, which also gives the
            // lambda a result on every path.
            switch (outcome) {
                case VirtualSensor::ConnectOutcome::Connected: return ok;
                case VirtualSensor::ConnectOutcome::AlreadyConnected:
                    return fail(Status::AlreadyConnected, "sensor at " + address);
                case VirtualSensor::ConnectOutcome::Absent:
                    return fail(Status::ConnectTimeout, "no virtual sensor answers at " + address +
                                                            " (time-out " +
                                                            std::to_string(timeout) + ")");
                case VirtualSensor::ConnectOutcome::ShutDown: break;
            }
            return fail(Status::NotInitialised, "SR_API_ConnectSensor (SR_API_Exit ran meanwhile)");
        },
        timeout);
}

SR_API_EXPORT int32_t SR_API_CALL SR_API_DisconnectSensor(SRSensorRecord *r) {
    return sensor_call("SR_API_DisconnectSensor", r, [&](VirtualSensor &sensor) {
        if (VirtualSensor::on_delivery_thread()) {
            return fail(Status::CalledFromCallback, "SR_API_DisconnectSensor from a callback");
        }
        // A false result means there was no connection to end. not_connected then tells a sensor
        // that stopped answering from one that was simply not connected.
        if (!sensor.disconnect()) return not_connected(sensor, "sensor at " + record_address(r));
        return ok;
    });
}

// The signature carries no buffer sizes, so the caller must provide room for what is copied: up to
// 32 bytes for the model name and 16 for the part number. Both pointers and the connection are
// checked before the first copy, so a failed call leaves both buffers untouched.
SR_API_EXPORT int32_t SR_API_CALL SR_API_GetSensorModelName(SRSensorRecord *r, char *model,
                                                            char *partNumber) {
    return sensor_call(
        "SR_API_GetSensorModelName", r,
        [&](VirtualSensor &sensor) {
            if (!model) return null_argument("the model name buffer");
            if (!partNumber) return null_argument("the part number buffer");
            if (!sensor.connected()) return not_connected(sensor, "sensor model name");
            // Holds the constants to the sizes callers have to allow for. A longer name stops the
            // build instead of overrunning a caller's buffer.
            static_assert(sizeof kModelName <= 32 && sizeof kPartNumber <= 16);
            std::memcpy(model, kModelName, sizeof kModelName);
            std::memcpy(partNumber, kPartNumber, sizeof kPartNumber);
            return ok;
        },
        model, partNumber);
}

// Like the other setters, this works on the stored settings and does not ask for a connection, so
// a sensor can be configured before it is connected.
SR_API_EXPORT int32_t SR_API_CALL SR_API_SetSmartXccelerate(SRSensorRecord *r, int32_t on) {
    return sensor_call(
        "SR_API_SetSmartXccelerate", r,
        [&](VirtualSensor &sensor) {
            if (auto e = check_range("SmartXccelerate switch", on, {0, 1})) return out_of_range(*e);
            return set_value(sensor, &Settings::smart_xccelerate, on != 0);
        },
        on);
}

// ---- Settings ----------------------------------------------------------------

SR_API_EXPORT int32_t SR_API_CALL SR_API_LoadParameterSetFromFile(SRSensorRecord *r,
                                                                  const char *path) {
    return sensor_call(
        "SR_API_LoadParameterSetFromFile", r,
        [&](VirtualSensor &sensor) {
            if (!path) return null_argument("the parameter-set path");
            auto loaded = load_parameter_set(path);
            // `loaded` holds either the Settings or an error text. The text is tested for first,
            // which makes the std::get below certain to find the Settings.
            if (auto *error = std::get_if<std::string>(&loaded)) {
                return fail(Status::ParameterSet, *error);
            }
            sensor.with_settings([&](Settings &s) { s = std::get<Settings>(std::move(loaded)); });
            return ok;
        },
        path);
}

// Nothing is transferred: the setters already write to the settings from which
// SR_API_StartAcquisition takes its copy. What remains is the rule that the call needs a
// connection.
SR_API_EXPORT int32_t SR_API_CALL SR_API_SendParameterSetToSensor(SRSensorRecord *r) {
    return sensor_call("SR_API_SendParameterSetToSensor", r, [&](VirtualSensor &sensor) {
        if (!sensor.connected()) return not_connected(sensor, "sending the parameter set");
        return ok;
    });
}

// Checks the connection and changes nothing, like SR_API_SendParameterSetToSensor.
SR_API_EXPORT int32_t SR_API_CALL SR_API_LoadCalibrationDataFromSensor(SRSensorRecord *r) {
    return sensor_call("SR_API_LoadCalibrationDataFromSensor", r, [&](VirtualSensor &sensor) {
        if (!sensor.connected()) return not_connected(sensor, "loading the calibration");
        return ok;
    });
}

// The type stored here decides which of the four image callbacks must be registered before
// SR_API_StartAcquisition will start.
SR_API_EXPORT int32_t SR_API_CALL SR_API_SetImageAcquisitionType(SRSensorRecord *r, int32_t type) {
    return sensor_call(
        "SR_API_SetImageAcquisitionType", r,
        [&](VirtualSensor &sensor) {
            if (auto e = check_acquisition_type(type)) return out_of_range(*e);
            return set_value(sensor, &Settings::acquisition_type, type);
        },
        type);
}

SR_API_EXPORT int32_t SR_API_CALL SR_API_SetNumberOfProfilesToCapture(SRSensorRecord *r,
                                                                      int32_t profiles) {
    return sensor_call(
        "SR_API_SetNumberOfProfilesToCapture", r,
        [&](VirtualSensor &sensor) {
            if (auto e = check_range("number of profiles", profiles, kProfilesLimits)) {
                return out_of_range(*e);
            }
            return set_value(sensor, &Settings::profiles, profiles);
        },
        profiles);
}

// The getters read the stored settings through read_settings and need no connection. The result
// pointer is checked before it is written, and a failed call leaves the caller's variable
// unchanged.
SR_API_EXPORT int32_t SR_API_CALL SR_API_GetNumberOfProfilesToCapture(SRSensorRecord *r,
                                                                      uint32_t *profiles) {
    return sensor_call(
        "SR_API_GetNumberOfProfilesToCapture", r,
        [&](VirtualSensor &sensor) {
            if (!profiles) return null_argument("the result pointer");
            *profiles = static_cast<uint32_t>(
                sensor.read_settings([](const Settings &s) { return s.profiles; }));
            return ok;
        },
        profiles);
}

// The packet size counts profiles, not bytes.
SR_API_EXPORT int32_t SR_API_CALL SR_API_SetPacketSize(SRSensorRecord *r, int32_t profiles) {
    return sensor_call(
        "SR_API_SetPacketSize", r,
        [&](VirtualSensor &sensor) {
            if (auto e = check_range("packet size", profiles, kPacketSizeLimits)) {
                return out_of_range(*e);
            }
            return set_value(sensor, &Settings::packet_size, profiles);
        },
        profiles);
}

SR_API_EXPORT int32_t SR_API_CALL SR_API_GetPacketSize(SRSensorRecord *r, uint32_t *profiles) {
    return sensor_call(
        "SR_API_GetPacketSize", r,
        [&](VirtualSensor &sensor) {
            if (!profiles) return null_argument("the result pointer");
            *profiles = static_cast<uint32_t>(
                sensor.read_settings([](const Settings &s) { return s.packet_size; }));
            return ok;
        },
        profiles);
}

SR_API_EXPORT int32_t SR_API_CALL SR_API_SetPacketTimeOut(SRSensorRecord *r, int32_t ms) {
    return sensor_call(
        "SR_API_SetPacketTimeOut", r,
        [&](VirtualSensor &sensor) {
            if (auto e = check_range("packet time-out", ms, kPacketTimeoutLimits, "ms")) {
                return out_of_range(*e);
            }
            return set_value(sensor, &Settings::packet_timeout_ms, ms);
        },
        ms);
}

SR_API_EXPORT int32_t SR_API_CALL SR_API_GetPacketTimeOut(SRSensorRecord *r, int32_t *ms) {
    return sensor_call(
        "SR_API_GetPacketTimeOut", r,
        [&](VirtualSensor &sensor) {
            if (!ms) return null_argument("the result pointer");
            *ms = sensor.read_settings([](const Settings &s) { return s.packet_timeout_ms; });
            return ok;
        },
        ms);
}

SR_API_EXPORT int32_t SR_API_CALL SR_API_SetTransportResolution(SRSensorRecord *r,
                                                                float millimetres) {
    return sensor_call(
        "SR_API_SetTransportResolution", r,
        [&](VirtualSensor &sensor) {
            if (auto e = check_real("transport resolution", millimetres, kTransportResolutionLimits,
                                    "mm")) {
                return out_of_range(*e);
            }
            return set_value(sensor, &Settings::transport_resolution, millimetres);
        },
        millimetres);
}

SR_API_EXPORT int32_t SR_API_CALL SR_API_GetTransportResolution(SRSensorRecord *r,
                                                                float *millimetres) {
    return sensor_call(
        "SR_API_GetTransportResolution", r,
        [&](VirtualSensor &sensor) {
            if (!millimetres) return null_argument("the result pointer");
            *millimetres =
                sensor.read_settings([](const Settings &s) { return s.transport_resolution; });
            return ok;
        },
        millimetres);
}

// Mind the order: origin and width of one axis, then origin and height of the other, not both
// origins first. All four are int32_t, so the compiler would not notice a swap.
SR_API_EXPORT int32_t SR_API_CALL SR_API_SetROI(SRSensorRecord *r, int32_t originX, int32_t width,
                                                int32_t originY, int32_t height) {
    return sensor_call(
        "SR_API_SetROI", r,
        [&](VirtualSensor &sensor) {
            // Built before checking so that check_roi sees the region as a whole and can relate an
            // origin to its extent. The region is also stored as one value, so a refused call
            // changes none of the four numbers.
            const Roi roi{originX, width, originY, height};
            if (auto e = check_roi(roi)) return out_of_range(*e);
            return set_value(sensor, &Settings::roi, roi);
        },
        originX, width, originY, height);
}

SR_API_EXPORT int32_t SR_API_CALL SR_API_GetROI(SRSensorRecord *r, int32_t *originX, int32_t *width,
                                                int32_t *originY, int32_t *height) {
    return sensor_call(
        "SR_API_GetROI", r,
        [&](VirtualSensor &sensor) {
            if (!originX || !width || !originY || !height) {
                return null_argument("a region result pointer");
            }
            // One read copies the whole region, so the four results belong together even if
            // another thread sets a new region meanwhile.
            const Roi roi = sensor.read_settings([](const Settings &s) { return s.roi; });
            *originX = roi.origin_x;
            *width = roi.width;
            *originY = roi.origin_y;
            *height = roi.height;
            return ok;
        },
        originX, width, originY, height);
}

// The gain must be within its limits even when `enabled` is 0, because it is stored either way.
// Both checks come before the write, so a bad gain leaves the switch unchanged too.
SR_API_EXPORT int32_t SR_API_CALL SR_API_SetGain(SRSensorRecord *r, int32_t enabled, int32_t gain) {
    return sensor_call(
        "SR_API_SetGain", r,
        [&](VirtualSensor &sensor) {
            if (auto e = check_range("gain switch", enabled, {0, 1})) return out_of_range(*e);
            if (auto e = check_range("gain", gain, kGainLimits)) return out_of_range(*e);
            sensor.with_settings([&](Settings &s) {
                s.gain_enabled = enabled != 0;
                s.gain = gain;
            });
            return ok;
        },
        enabled, gain);
}

SR_API_EXPORT int32_t SR_API_CALL SR_API_SetExposureTime(SRSensorRecord *r, int32_t index,
                                                         int32_t microseconds) {
    return sensor_call(
        "SR_API_SetExposureTime", r,
        [&](VirtualSensor &sensor) {
            // Must come before the write: `index` is used directly as the subscript of
            // exposure_us.
            if (auto e = check_range("exposure index", index, kExposureIndexLimits)) {
                return out_of_range(*e);
            }
            if (auto e = check_range("exposure time", microseconds, kExposureLimits, "us")) {
                return out_of_range(*e);
            }
            sensor.with_settings([&](Settings &s) { s.exposure_us[index] = microseconds; });
            return ok;
        },
        index, microseconds);
}

SR_API_EXPORT int32_t SR_API_CALL SR_API_GetExposureTime(SRSensorRecord *r, int32_t index,
                                                         int32_t *microseconds) {
    return sensor_call(
        "SR_API_GetExposureTime", r,
        [&](VirtualSensor &sensor) {
            // The index is checked before the pointer, so a call with both wrong reports
            // OutOfRange rather than NullArgument.
            if (auto e = check_range("exposure index", index, kExposureIndexLimits)) {
                return out_of_range(*e);
            }
            if (!microseconds) return null_argument("the result pointer");
            *microseconds =
                sensor.read_settings([&](const Settings &s) { return s.exposure_us[index]; });
            return ok;
        },
        index, microseconds);
}

// The rate is not stored but worked out from the current settings at each call, so a value read
// earlier may no longer hold after a setter or a newly loaded parameter set.
SR_API_EXPORT int32_t SR_API_CALL SR_API_GetMaximumScanRate(SRSensorRecord *r,
                                                            int32_t *profilesPerSecond) {
    return sensor_call(
        "SR_API_GetMaximumScanRate", r,
        [&](VirtualSensor &sensor) {
            if (!profilesPerSecond) return null_argument("the result pointer");
            *profilesPerSecond =
                sensor.read_settings([](const Settings &s) { return maximum_scan_rate(s); });
            return ok;
        },
        profilesPerSecond);
}

SR_API_EXPORT int32_t SR_API_CALL SR_API_SetTiltCorrectionPitch(SRSensorRecord *r, float degrees) {
    return sensor_call(
        "SR_API_SetTiltCorrectionPitch", r,
        [&](VirtualSensor &sensor) {
            if (auto e =
                    check_real("tilt correction pitch", degrees, kTiltPitchLimits, "degrees")) {
                return out_of_range(*e);
            }
            return set_value(sensor, &Settings::tilt_pitch_deg, degrees);
        },
        degrees);
}

// The three values form one group: all are checked before any is written, so a bad direction does
// not leave a new divider and delay behind.
SR_API_EXPORT int32_t SR_API_CALL SR_API_SetDataTriggerExternalTriggerParameters(
    SRSensorRecord *r, int32_t divider, int32_t delay, int32_t direction) {
    return sensor_call(
        "SR_API_SetDataTriggerExternalTriggerParameters", r,
        [&](VirtualSensor &sensor) {
            if (auto e = check_range("trigger divider", divider, kTriggerDividerLimits)) {
                return out_of_range(*e);
            }
            if (auto e = check_range("trigger delay", delay, kTriggerDelayLimits)) {
                return out_of_range(*e);
            }
            if (auto e = check_range("trigger direction", direction, kTriggerDirectionLimits)) {
                return out_of_range(*e);
            }
            sensor.with_settings([&](Settings &s) {
                s.trigger_divider = divider;
                s.trigger_delay = delay;
                s.trigger_direction = direction;
            });
            return ok;
        },
        divider, delay, direction);
}

// Takes a bool, so unlike the int32_t switches it needs no range check.
SR_API_EXPORT int32_t SR_API_CALL SR_API_SetMetaDataExportEnabled(SRSensorRecord *r, bool enabled) {
    return sensor_call(
        "SR_API_SetMetaDataExportEnabled", r,
        [&](VirtualSensor &sensor) { return set_value(sensor, &Settings::meta_data, enabled); },
        enabled);
}

// Checks in order the connection, a running acquisition, the callback and the recording, then asks
// the sensor to start. The first two give early, specific answers but can be outdated a moment
// later when other threads use the same sensor; start_acquisition has the final say, and its
// outcome is mapped to a status at the end.
SR_API_EXPORT int32_t SR_API_CALL SR_API_StartAcquisition(SRSensorRecord *r) {
    return sensor_call("SR_API_StartAcquisition", r, [&](VirtualSensor &sensor) {
        if (!sensor.connected()) return not_connected(sensor, "starting an acquisition");
        if (sensor.acquiring())
            return fail(Status::AlreadyAcquiring, "sensor " + record_address(r));
        // The callback check, the recording check and the start all work on this one copy. Reading
        // the settings afresh for each would let a setter on another thread change them between a
        // check and the start.
        const Settings settings = sensor.settings_copy();
        auto &table = callbacks();
        const bool registered = [&] {
            switch (settings.acquisition_type) {
                case SR_ACQ_PROFILE: return table.profile_image.load() != nullptr;
                case SR_ACQ_ZMAP: return table.zmap_image.load() != nullptr;
                case SR_ACQ_POINT_CLOUD: return table.point_cloud.load() != nullptr;
                // Acquisition types other than the three above are delivered through the live
                // image callback, so that is the one required here.
                default: return table.live_image.load() != nullptr;
            }
        }();
        if (!registered) {
            return fail(Status::NoCallback,
                        "acquisition type " + std::to_string(settings.acquisition_type));
        }
        // A setter may have changed what the loaded recording was checked against.
        if (settings.recording) {
            if (auto misfit = recording_misfit(*settings.recording, settings)) {
                return out_of_range("cannot replay: " + *misfit);
            }
        }
        switch (sensor.start_acquisition(settings)) {
            case VirtualSensor::StartOutcome::Started: return ok;
            case VirtualSensor::StartOutcome::NotConnected:
                return not_connected(sensor, "starting an acquisition");
            // Reached when the sensor became busy after the acquiring() test above, or is still
            // being stopped. The status is the same as for the early test, but the text points to
            // the other thread.
            case VirtualSensor::StartOutcome::Busy: break;
        }
        return fail(Status::AlreadyAcquiring, "sensor " + record_address(r) +
                                                  " (started or being stopped by another thread)");
    });
}

SR_API_EXPORT int32_t SR_API_CALL SR_API_StopAcquisition(SRSensorRecord *r) {
    return sensor_call("SR_API_StopAcquisition", r, [&](VirtualSensor &sensor) {
        if (VirtualSensor::on_delivery_thread()) {
            return fail(Status::CalledFromCallback, "SR_API_StopAcquisition from a callback");
        }
        // No check for a connection or a running acquisition comes first, so stopping an idle
        // sensor is not reported as an error here.
        sensor.stop_acquisition();
        return ok;
    });
}

// ---- Filters -----------------------------------------------------------------

SR_API_EXPORT int32_t SR_API_CALL SR_API_MedianFilter(int32_t kernelX, int32_t kernelY,
                                                      int32_t passes, int32_t width, int32_t height,
                                                      uint16_t *source, uint16_t *target) {
    return api_call(
        "SR_API_MedianFilter",
        [&] {
            // Applies the same two checks to both kernel sizes, with the name used in the message.
            // The first element spells out std::pair so that the list's type can be deduced; the
            // second is converted to it.
            for (auto [name, k] :
                 {std::pair{"median kernel x", kernelX}, {"median kernel y", kernelY}}) {
                if (auto e = check_range(name, k, kMedianKernelLimits)) return out_of_range(*e);
                // A median window needs a centre pixel, hence an odd size. The range is checked
                // first, so an even value outside the limits gets the range message, while one
                // inside them, say 4, would give "median kernel x 4 is not odd" with the allowed
                // bounds.
                if (k % 2 == 0) {
                    return out_of_range(std::string(name) + " " + std::to_string(k) +
                                        " is not odd (allowed: odd values " +
                                        std::to_string(kMedianKernelLimits.lo) + ".." +
                                        std::to_string(kMedianKernelLimits.hi) + ")");
                }
            }
            if (auto e = check_range("median passes", passes, kMedianPassesLimits)) {
                return out_of_range(*e);
            }
            if (auto e = check_range("image width", width, {1, INT32_MAX})) return out_of_range(*e);
            if (auto e = check_range("image height", height, {1, INT32_MAX}))
                return out_of_range(*e);
            if (!source) return null_argument("the source image");
            if (!target) return null_argument("the target image");
            median_filter(kernelX, kernelY, passes, width, height, source, target);
            return ok;
        },
        kernelX, kernelY, passes, width, height, source, target);
}

// Filters in place: the one image is both input and result, so a caller who still needs the
// original must copy it first. As with the median filter, neither a sensor nor initialisation is
// asked for, and the image must match the width and height.
SR_API_EXPORT int32_t SR_API_CALL SR_API_SmoothImage(uint16_t *image, int32_t width, int32_t height,
                                                     int32_t level) {
    return api_call(
        "SR_API_SmoothImage",
        [&] {
            if (auto e = check_range("image width", width, {1, INT32_MAX})) return out_of_range(*e);
            if (auto e = check_range("image height", height, {1, INT32_MAX}))
                return out_of_range(*e);
            if (auto e = check_range("smoothing level", level, kSmoothingLimits)) {
                return out_of_range(*e);
            }
            if (!image) return null_argument("the image");
            smooth_image(image, width, height, level);
            return ok;
        },
        image, width, height, level);
}

}  // extern "C"
