// The C interface: each export converts its handles and runs its body
// through the one exception firewall (guarded / guardedVoid).
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "export_guard.hpp"
#include "filter_settings.hpp"
#include "image_record.hpp"
#include "log.hpp"
#include "record_access.hpp"
#include "sensor.hpp"
#include "status.hpp"
#include "steady_clock.hpp"
#include "veltrane.h"
#include "vendor_session.hpp"

using veltrane::guarded;
using veltrane::guardedVoid;
using veltrane::OnFailure;

namespace {

// The handle is the Sensor's address in another type, and the cast neither tests it nor takes a
// reference. An export that uses it directly needs a valid handle whose sensor stays alive until
// the export returns.
veltrane::Sensor *toSensor(veltrane_sensor *sensor) {
    return reinterpret_cast<veltrane::Sensor *>(sensor);
}
// For the waits: the sensor stays alive until the wait returns, even when
// its manager is freed meanwhile (the wait then ends at its next step).
std::shared_ptr<veltrane::Sensor> holdSensor(veltrane_sensor *sensor) {
    // shared_from_this works only on a sensor that a shared_ptr already owns; otherwise it throws,
    // and the guarded body around it ends with its fallback. The returned pointer is a temporary
    // in the callers, which lives until the whole call expression, and so the wait, is over.
    return toSensor(sensor)->shared_from_this();
}
veltrane::ManagerHandle toManager(veltrane_sensor_manager *manager) {
    // Reverses the cast in sensor_manager_create, so the session gets back the value that
    // createManager gave out.
    return reinterpret_cast<veltrane::ManagerHandle>(manager);
}
veltrane::VendorSession &session() { return veltrane::VendorSession::instance(); }
veltrane::SensorImageData *toImage(veltrane_image *image) {
    return reinterpret_cast<veltrane::SensorImageData *>(image);
}
// A null pointer stays null through the cast, so the image getters can pass on "nothing found" as
// a null handle.
veltrane_image *toHandle(veltrane::SensorImageData *image) {
    return reinterpret_cast<veltrane_image *>(image);
}

// Shared by the profile and ZMap allocators. The size comes from the record's width and height
// alone: 1280 x 100 gives room for 128,000 values, or 256,000 bytes, however many values have
// arrived.
uint16_t *allocateRawDataBuffer(veltrane_image *image) {
    return guarded<uint16_t *>(nullptr, [&]() -> uint16_t * {
        const int32_t count = veltrane::rawDataBufferCount(*toImage(image));
        // A negative count means a negative dimension or a byte size above the int32_t range.
        // Throwing bad_alloc sends it down the same path as a failed new: the caller gets null and
        // the reason is in its slot.
        if (count < 0) throw std::bad_alloc();
        // The values are uninitialised until a fill export writes them. A count of 0 still gives a
        // non-null pointer, which has to be freed like the others.
        return new uint16_t[static_cast<std::size_t>(count)];
    });
}

void freeRawDataBuffer(uint16_t *buffer) {
    veltrane::clearLastError();
    // Must stay delete[] to match the new[] in allocateRawDataBuffer. A null buffer is ignored.
    delete[] buffer;
}

veltrane::RecordReference *toReference(const veltrane_record *record) {
    // The const of the C interface is dropped because veltrane_record_fill needs copyValues, a
    // non-const member that takes the plane's lock.
    return reinterpret_cast<veltrane::RecordReference *>(const_cast<veltrane_record *>(record));
}

// The body of a status-returning export: a failure that is no status of
// SR_API's (no memory, an internal error) is VELTRANE_STATUS_FAILED, its kind
// and text in the calling thread's slot.
template <typename Body>
int32_t statusOf(Body &&body) noexcept {
    // An error status that the body returns passes through unchanged and leaves the slot empty;
    // only an exception gives VELTRANE_STATUS_FAILED with a filled slot.
    return guarded<int32_t>(VELTRANE_STATUS_FAILED, std::forward<Body>(body));
}

// Copies `text` (NUL-terminated, cut to fit) into the caller's buffer.
void copyText(std::string_view text, char *buffer, int32_t bufferSize) {
    // With no room for even the NUL, nothing is written.
    if (buffer == nullptr || bufferSize <= 0) return;
    // One byte is kept for the NUL: a text of 5 bytes in a buffer of 4 is cut to 3 bytes and the
    // NUL.
    const std::size_t length = std::min(text.size(), static_cast<std::size_t>(bufferSize) - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

}  // namespace

extern "C" {

VELTRANE_API int32_t veltrane_take_last_error(char *buffer, int32_t buffer_size) {
    // Must not go through guarded, which clears the slot first and would wipe out the failure
    // being asked for.
    return veltrane::takeLastError(buffer, buffer_size);
}

VELTRANE_API veltrane_sensor_manager *sensor_manager_create(void) {
    return guarded<veltrane_sensor_manager *>(nullptr, [] {
        return reinterpret_cast<veltrane_sensor_manager *>(session().createManager());
    });
}

VELTRANE_API void free_sensor_manager(veltrane_sensor_manager *manager) {
    veltrane::clearLastError();
    session().freeManager(toManager(manager));
}

VELTRANE_API void set_median_filter_kernel_size(int32_t x, int32_t y) {
    // The setter only stores atomics and cannot throw, so clearing the slot by hand is enough and
    // guarded is not needed.
    veltrane::clearLastError();
    veltrane::setMedianFilterKernelSize(x, y);
}

VELTRANE_API void set_smoothing_filter_level(int32_t level) {
    veltrane::clearLastError();
    veltrane::setSmoothingFilterLevel(level);
}

VELTRANE_API veltrane_sensor *sensor_create(veltrane_sensor_manager *manager, const char *name,
                                            int32_t index, const char *ip_addr, uint16_t port) {
    return guarded<veltrane_sensor *>(nullptr, [&] {
        // No export deletes a single sensor: it goes with its manager, or with the last wait that
        // still holds it.
        return reinterpret_cast<veltrane_sensor *>(
            session().createSensor(toManager(manager), name, index, ip_addr, port));
    });
}

VELTRANE_API int32_t sensor_connect(veltrane_sensor *sensor) {
    // Both success and a caught exception return 0 here, as the fallback is 0 too. The caller
    // tells them apart with veltrane_take_last_error on the same thread, before its next export
    // clears the slot.
    return guarded<int32_t>(0, [&] {
        toSensor(sensor)->connect();
        return 0;
    });
}

VELTRANE_API int32_t sensor_try_connect(veltrane_sensor *sensor, int32_t timeout) {
    // The result is tryConnect's own, but a 0 may also be the fallback after an exception, so the
    // slot has to be read as well.
    return guarded<int32_t>(0, [&] { return toSensor(sensor)->tryConnect(timeout); });
}

VELTRANE_API int32_t sensor_disconnect(veltrane_sensor *sensor) {
    // Leaves the OnFailure argument at its default, unlike veltrane_sensor_disconnect, which
    // passes kReturnStatus. The same difference separates the other pairs of exports that share a
    // Sensor method.
    return guarded<int32_t>(0, [&] { return toSensor(sensor)->disconnect(); });
}

VELTRANE_API int32_t sensor_load_calibration_data_from_device(veltrane_sensor *sensor) {
    return guarded<int32_t>(0, [&] { return toSensor(sensor)->loadCalibration(); });
}

VELTRANE_API int32_t sensor_load_parameters_from_file(veltrane_sensor *sensor,
                                                      const char *config_file) {
    return guarded<int32_t>(0, [&] { return toSensor(sensor)->loadParameters(config_file); });
}

VELTRANE_API int32_t sensor_configure_3d_image_acquisition(veltrane_sensor *sensor,
                                                           int32_t profile_count,
                                                           int32_t image_type) {
    return guarded<int32_t>(0, [&] {
        return toSensor(sensor)->configure3dImageAcquisition(profile_count, image_type);
    });
}

VELTRANE_API int32_t sensor_apply_parameter_set(veltrane_sensor *sensor) {
    return guarded<int32_t>(0, [&] { return toSensor(sensor)->applyParameterSet(); });
}

VELTRANE_API int32_t sensor_set_gain(veltrane_sensor *sensor, int32_t enable, int32_t gain) {
    return guarded<int32_t>(0, [&] {
        // SR_API's status goes straight back without check_api_result, so a refused gain is a
        // return value and not a fatal report that ends the session. Any non-zero enable is sent
        // as 1. The other direct SR_API exports below return their status the same way.
        return SR_API_SetGain(toSensor(sensor)->sensorRecord.get(), enable != 0 ? 1 : 0, gain);
    });
}

VELTRANE_API int32_t sensor_enable_meta_data_export(veltrane_sensor *sensor, bool enable) {
    return guarded<int32_t>(0, [&] {
        toSensor(sensor)->enableMetaDataExport(enable);
        return 0;
    });
}

VELTRANE_API int32_t sensor_get_roi(veltrane_sensor *sensor, int32_t *origin_x, int32_t *width,
                                    int32_t *origin_y, int32_t *height) {
    return guarded<int32_t>(0, [&] {
        // The arguments go by axis, origin_x and width before origin_y and height. All four are
        // int32_t pointers, so a swapped pair would still compile. SR_API writes through them
        // directly.
        return SR_API_GetROI(toSensor(sensor)->sensorRecord.get(), origin_x, width, origin_y,
                             height);
    });
}

VELTRANE_API int32_t sensor_set_roi(veltrane_sensor *sensor, int32_t origin_x, int32_t width,
                                    int32_t origin_y, int32_t height) {
    return guarded<int32_t>(0, [&] {
        // Keeps the same axis order as sensor_get_roi, so values read there can be passed back in
        // the same positions.
        return SR_API_SetROI(toSensor(sensor)->sensorRecord.get(), origin_x, width, origin_y,
                             height);
    });
}

VELTRANE_API int32_t sensor_set_tilt_correction_pitch(veltrane_sensor *sensor, float degree) {
    return guarded<int32_t>(0, [&] {
        return SR_API_SetTiltCorrectionPitch(toSensor(sensor)->sensorRecord.get(), degree);
    });
}

VELTRANE_API int32_t sensor_set_data_trigger_external_trigger_parameters(
    veltrane_sensor *sensor, int32_t trigger_divider, int32_t trigger_delay,
    int32_t trigger_direction) {
    return guarded<int32_t>(0, [&] {
        return SR_API_SetDataTriggerExternalTriggerParameters(toSensor(sensor)->sensorRecord.get(),
                                                              trigger_divider, trigger_delay,
                                                              trigger_direction);
    });
}

VELTRANE_API int32_t sensor_get_exposure_time(veltrane_sensor *sensor, int32_t index,
                                              int32_t *value) {
    return guarded<int32_t>(0, [&] {
        // Neither the index nor the pointer is tested here; both reach SR_API as given.
        return SR_API_GetExposureTime(toSensor(sensor)->sensorRecord.get(), index, value);
    });
}

VELTRANE_API int32_t sensor_set_exposure_time(veltrane_sensor *sensor, int32_t index,
                                              int32_t value) {
    return guarded<int32_t>(0, [&] {
        return SR_API_SetExposureTime(toSensor(sensor)->sensorRecord.get(), index, value);
    });
}

VELTRANE_API int32_t sensor_get_maximum_scan_rate(veltrane_sensor *sensor, int32_t *result) {
    // The return value is SR_API's status; the rate itself arrives through result.
    return guarded<int32_t>(
        0, [&] { return SR_API_GetMaximumScanRate(toSensor(sensor)->sensorRecord.get(), result); });
}

VELTRANE_API int32_t sensor_start_acquisition(veltrane_sensor *sensor) {
    return guarded<int32_t>(0, [&] { return toSensor(sensor)->startAcquisition(); });
}

VELTRANE_API int32_t sensor_stop_acquisition(veltrane_sensor *sensor) {
    return guarded<int32_t>(0, [&] { return toSensor(sensor)->stopAcquisition(); });
}

VELTRANE_API int32_t sensor_wait_for_acquisition_cycle(veltrane_sensor *sensor,
                                                       int32_t expected_image_count,
                                                       int32_t acquisition_timeout_ms,
                                                       int32_t acquisition_step_timeout_ms) {
    return guarded<int32_t>(0, [&] {
        // Uses holdSensor because the call can block while another thread frees the manager. A
        // wait that is cut short leaves by an exception, so it also returns 0, with its kind and
        // text in the waiting thread's slot.
        holdSensor(sensor)->waitForAcquisitionCycle(expected_image_count, acquisition_timeout_ms,
                                                    acquisition_step_timeout_ms);
        return 0;
    });
}

VELTRANE_API void veltrane_sensor_cancel_waits(veltrane_sensor *sensor) {
    // Has to be called from another thread, since the waiting one is blocked inside its export.
    // The slots are per thread, so the ended wait is reported to the waiter and not to this
    // caller.
    guardedVoid([&] { toSensor(sensor)->cancelWaits(); });
}

VELTRANE_API int32_t sensor_prepare_point_clouds_acquisition(
    veltrane_sensor *sensor, const char *file_base_name, float transport_resolution,
    bool include_invalid_points, bool /*ignored_flag*/, int32_t timeout_ms, int32_t step_ms) {
    return guarded<int32_t>(0, [&] {
        // The file name, resolution and time limits are given here because
        // sensor_point_clound_acquisition takes only the sensor. The fifth argument is accepted
        // but not forwarded.
        toSensor(sensor)->preparePointCloudsAcquisition(
            file_base_name, transport_resolution, include_invalid_points, timeout_ms, step_ms);
        return 0;
    });
}

VELTRANE_API int32_t sensor_point_clound_acquisition(veltrane_sensor *sensor) {
    return guarded<int32_t>(0, [&] {
        // Held like the other waits, so freeing the manager on another thread does not destroy the
        // sensor under the running call.
        holdSensor(sensor)->pointCloudAcquisition();
        return 0;
    });
}

VELTRANE_API int32_t sensor_save_last_point_clound_acquisition(veltrane_sensor *sensor) {
    return guarded<int32_t>(0, [&] {
        toSensor(sensor)->saveLastPointCloudAcquisition();
        return 0;
    });
}

VELTRANE_API veltrane_image *sensor_get_last_image_data(veltrane_sensor *sensor) {
    // A null result with an empty slot means the store had no image to hand out; with a filled
    // slot it means an exception was caught.
    return guarded<veltrane_image *>(
        nullptr, [&] { return toHandle(toSensor(sensor)->images().handOutNewestComplete()); });
}

VELTRANE_API veltrane_image *sensor_allocate_last_image_data(veltrane_sensor *sensor) {
    return guarded<veltrane_image *>(nullptr, [&] {
        // release() gives up ownership, so the caller must end this image with
        // deallocate_sensor_image_data or it leaks.
        return toHandle(toSensor(sensor)->images().copyNewestCompleteHeader().release());
    });
}

VELTRANE_API void deallocate_sensor_image_data(veltrane_image *image) {
    veltrane::clearLastError();
    // Pairs with the release() in sensor_allocate_last_image_data. Null is ignored.
    delete toImage(image);
}

VELTRANE_API void sensor_clear_image_data(veltrane_sensor *sensor) {
    guardedVoid([&] { toSensor(sensor)->clearImageData(); });
}

VELTRANE_API int32_t sensor_get_full_image_count(veltrane_sensor *sensor) {
    return guarded<int32_t>(0, [&] { return toSensor(sensor)->images().fullImageCount(); });
}

VELTRANE_API void get_full_image_size(veltrane_image *image, int32_t *width, int32_t *height) {
    veltrane::clearLastError();
    // The image handle is dereferenced untested and must be valid, while either output pointer may
    // be null when the caller wants only the other size.
    const veltrane::SensorImageData &record = *toImage(image);
    if (width != nullptr) *width = record.width;
    if (height != nullptr) *height = record.height;
}

VELTRANE_API uint16_t *allocate_profile_raw_data_buffer(veltrane_image *image) {
    return allocateRawDataBuffer(image);
}

VELTRANE_API uint16_t *allocate_zmap_raw_data_buffer(veltrane_image *image) {
    return allocateRawDataBuffer(image);
}

VELTRANE_API void free_profile_raw_data_buffer(uint16_t *buffer) { freeRawDataBuffer(buffer); }

VELTRANE_API void free_zmap_raw_data_buffer(uint16_t *buffer) { freeRawDataBuffer(buffer); }

VELTRANE_API int32_t fill_profile_raw_data(veltrane_image *image, uint16_t *buffer, int32_t count) {
    // The count is in values, not bytes. The result is the number copied, which is smaller when
    // the plane holds less: asking for 1000 with 640 stored returns 640. A null buffer gives 0.
    return guarded<int32_t>(0, [&] { return toImage(image)->profile.copyTo(buffer, count); });
}

VELTRANE_API int32_t fill_zmap_raw_data(veltrane_image *image, uint16_t *buffer, int32_t count) {
    return guarded<int32_t>(0, [&] { return toImage(image)->zmap.copyTo(buffer, count); });
}

VELTRANE_API int32_t veltrane_sensor_last_point_cloud_save_errno(veltrane_sensor *sensor) {
    veltrane::clearLastError();
    return toSensor(sensor)->lastPointCloudSaveErrno.load();
}

// ---- status-returning interface ------------------------------------------------

VELTRANE_API int32_t veltrane_status_text(int32_t status, char *buffer, int32_t buffer_size) {
    // The fallback is -1 so that a failure differs from a text of length 0.
    const int32_t length = guarded<int32_t>(-1, [&]() -> int32_t {
        std::string text;
        // The library's own statuses are looked up first; the session is asked only about the
        // others.
        if (const char *own = veltrane::ownStatusText(status)) {
            text = own;
        } else if (!session().apiStatusText(status, text)) {
            // A status without a text is no exception, so the slot stays empty.
            return -1;
        }
        copyText(text, buffer, buffer_size);
        // Returns the full length even when the copy was cut: a text of 20 bytes with a buffer of
        // 8 stores 7 bytes and returns 20, so the caller can come back with 21.
        return static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    });
    // Makes the buffer an empty string on both failure paths, so a caller that ignores the -1 does
    // not read uninitialised bytes.
    if (length < 0) copyText("", buffer, buffer_size);
    return length;
}

VELTRANE_API int32_t veltrane_sensor_load_parameter_set(veltrane_sensor *sensor, const char *path) {
    return statusOf([&] {
        // Tested before the sensor is touched, so a null path is an ordinary status with no text
        // in the slot.
        if (path == nullptr) return VELTRANE_STATUS_INVALID_ARGUMENT;
        // kReturnStatus asks the sensor to give a failure back as a status in place of a fatal
        // report, which would wind down every connected sensor.
        return toSensor(sensor)->loadParameters(path, OnFailure::kReturnStatus);
    });
}

VELTRANE_API int32_t veltrane_sensor_load_calibration(veltrane_sensor *sensor) {
    return statusOf([&] { return toSensor(sensor)->loadCalibration(OnFailure::kReturnStatus); });
}

VELTRANE_API int32_t veltrane_sensor_apply_parameter_set(veltrane_sensor *sensor) {
    return statusOf([&] { return toSensor(sensor)->applyParameterSet(OnFailure::kReturnStatus); });
}

VELTRANE_API int32_t veltrane_sensor_configure_image_acquisition(veltrane_sensor *sensor,
                                                                 int32_t profile_count,
                                                                 int32_t image_type) {
    return statusOf([&] {
        return toSensor(sensor)->configure3dImageAcquisition(profile_count, image_type,
                                                             OnFailure::kReturnStatus);
    });
}

VELTRANE_API int32_t veltrane_sensor_start_acquisition(veltrane_sensor *sensor) {
    // Calls a start method of its own, where the neighbouring exports pass kReturnStatus to the
    // method shared with the older interface.
    return statusOf([&] { return toSensor(sensor)->startAcquisitionIfReady(); });
}

VELTRANE_API int32_t veltrane_sensor_stop_acquisition(veltrane_sensor *sensor) {
    return statusOf([&] { return toSensor(sensor)->stopAcquisition(OnFailure::kReturnStatus); });
}

VELTRANE_API int32_t veltrane_sensor_disconnect(veltrane_sensor *sensor) {
    return statusOf([&] { return toSensor(sensor)->disconnect(OnFailure::kReturnStatus); });
}

VELTRANE_API int32_t veltrane_sensor_connect(veltrane_sensor *sensor, int32_t timeout) {
    return statusOf(
        [&] { return toSensor(sensor)->tryConnect(timeout, OnFailure::kReturnStatus); });
}

VELTRANE_API int32_t veltrane_sensor_clear_records_through(veltrane_sensor *sensor,
                                                           uint64_t sequence) {
    return statusOf([&] {
        toSensor(sensor)->images().clearThrough(sequence);
        return VELTRANE_STATUS_OK;
    });
}

VELTRANE_API int32_t veltrane_sensor_release_spare_memory(veltrane_sensor *sensor,
                                                          uint64_t *freed_bytes) {
    return statusOf([&] {
        // The spare blocks are released even when freed_bytes is null. The output is written only
        // on success and keeps its old value after an exception.
        const uint64_t freed = toSensor(sensor)->images().releaseSpareBlocks();
        if (freed_bytes != nullptr) *freed_bytes = freed;
        return VELTRANE_STATUS_OK;
    });
}

VELTRANE_API int32_t veltrane_sensor_wait_for_record(veltrane_sensor *sensor,
                                                     uint64_t after_sequence, int32_t count,
                                                     int32_t timeout_ms, uint64_t *sequence) {
    return statusOf([&] {
        // The temporary from holdSensor keeps the sensor alive for the whole wait.
        return holdSensor(sensor)->waitForRecord(after_sequence, count, timeout_ms, sequence);
    });
}

VELTRANE_API int32_t veltrane_sensor_take_record(veltrane_sensor *sensor, uint64_t sequence,
                                                 veltrane_record **record) {
    // Cleared before anything can fail, so every error path leaves the caller with null and not
    // with an old handle.
    if (record != nullptr) *record = nullptr;
    return statusOf([&] {
        if (record == nullptr) return VELTRANE_STATUS_INVALID_ARGUMENT;
        veltrane::ImageStore::Taken taken = toSensor(sensor)->images().take(sequence);
        // A failed lookup is turned into a status without an exception.
        if (!taken.record) return veltrane::lookupStatus(taken.lookup);
        // The unique_ptr owns the reference until the last step. If this allocation throws, the
        // taken record is let go by its own owner and *record is still null.
        auto reference = std::make_unique<veltrane::RecordReference>();
        reference->record = std::move(taken.record);
        *record = reinterpret_cast<veltrane_record *>(reference.release());
        return VELTRANE_STATUS_OK;
    });
}

VELTRANE_API void veltrane_record_release(veltrane_record *record) {
    veltrane::clearLastError();
    // Ends the reference that veltrane_record_take_record's release() handed out; null is ignored.
    delete toReference(record);
}

VELTRANE_API int32_t veltrane_record_get_info(const veltrane_record *record,
                                              veltrane_record_info *info) {
    return statusOf([&] {
        // The record is tested here because it is dereferenced to build the info, before
        // writeSized sees the caller's pointer.
        if (record == nullptr) return VELTRANE_STATUS_INVALID_ARGUMENT;
        return veltrane::writeSized(veltrane::recordInfo(*toReference(record)->record), info);
    });
}

VELTRANE_API int32_t veltrane_record_fill(const veltrane_record *record, int32_t plane,
                                          void *buffer, int64_t buffer_size, int64_t *values) {
    // Set before the checks, so a failed call reports 0 values.
    if (values != nullptr) *values = 0;
    return statusOf([&] {
        // A null buffer is accepted with a size of 0: the call then copies nothing and returns
        // VELTRANE_STATUS_OK.
        if (record == nullptr || buffer_size < 0 || (buffer == nullptr && buffer_size > 0)) {
            return VELTRANE_STATUS_INVALID_ARGUMENT;
        }
        veltrane::ImagePlane *source = veltrane::planeByNumber(*toReference(record)->record, plane);
        if (source == nullptr) return VELTRANE_STATUS_INVALID_ARGUMENT;
        // Converts bytes to whole values, rounding down: 9 bytes hold 4 values of 2 bytes, and the
        // last byte is left untouched.
        const int64_t room = buffer_size / static_cast<int64_t>(source->valueSize());
        // Too small a buffer is no error: the copy stops at its end and the status is still OK, so
        // the caller must compare *values with the count it expects.
        const int64_t copied = source->copyValues(buffer, room);
        if (values != nullptr) *values = copied;
        return VELTRANE_STATUS_OK;
    });
}

VELTRANE_API int64_t veltrane_steady_clock_ns(void) {
    veltrane::clearLastError();
    return veltrane::steadyClockNs();
}

VELTRANE_API int32_t veltrane_sensor_set_record_limit(veltrane_sensor *sensor, int32_t limit) {
    return statusOf([&] {
        // Must come before the cast, which would turn -1 into a limit of 4294967295.
        if (limit < 0) return VELTRANE_STATUS_INVALID_ARGUMENT;
        // The dropped records go here, outside the store's lock.
        toSensor(sensor)->images().setRecordLimit(static_cast<uint32_t>(limit));
        return VELTRANE_STATUS_OK;
    });
}

VELTRANE_API int32_t veltrane_sensor_get_counters(veltrane_sensor *sensor,
                                                  veltrane_sensor_counters *counters) {
    return statusOf([&] {
        // The counters are gathered into a temporary first, so an exception while gathering leaves
        // the caller's struct unchanged.
        return veltrane::writeSized(veltrane::sensorCounters(*toSensor(sensor)), counters);
    });
}

VELTRANE_API void veltrane_set_log_sink(veltrane_log_sink sink, void *context) {
    // An exception from setSink ends in the calling thread's slot, the only sign of failure this
    // void export can give.
    guardedVoid([&] { veltrane::log::setSink(sink, context); });
}

}  // extern "C"
