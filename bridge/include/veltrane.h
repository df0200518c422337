/*
 * Veltrane: C interface of the SmartRay sensor bridge.
 *
 * Plain functions over opaque handles, wrapping the sensor maker's SR_API
 * library. Every step is reported on standard output.
 *
 * Conventions
 *  - Handles are never validated: pass live handles of the named kind (null
 *    only where a function says so).
 *  - Failures. A failed checked SR_API call or a failed wait is a fatal
 *    error: the library logs "FATAL: <message>", stops and disconnects the
 *    connected sensors, empties the sensor registry and shuts SR_API down
 *    (never a session begun after the call that failed). A wait ended early
 *    by a stop, disconnection, cancel or the end of its session is no fatal
 *    error of its own (VELTRANE_ERROR_ENDED, or the ending report's text).
 *    The function then returns its default (0, null or nothing) and the
 *    calling thread can read what happened with veltrane_take_last_error.
 *    No exception ever leaves this interface; the process always goes on.
 *    Every function except veltrane_take_last_error clears the calling
 *    thread's failure slot when it starts.
 *  - "SR_API status": the unchecked status of one SR_API call, passed back
 *    unchanged (0 success).
 *  - Threads. The library starts no thread. SR_API runs the library's
 *    callbacks (messages on its message thread; image packets and point
 *    clouds on its delivery threads) also while a function runs. A
 *    point-cloud packet that arrives while the previous point cloud is
 *    complete and unsaved is held on SR_API's thread until the save, the next
 *    start, a stop, a disconnection, a fatal report or free_sensor_manager.
 */
#ifndef VELTRANE_H
#define VELTRANE_H

#include <stdint.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(VELTRANE_STATIC)
#  define VELTRANE_API
#elif defined(_WIN32)
#  if defined(VELTRANE_BUILDING)
#    define VELTRANE_API __declspec(dllexport)
#  else
#    define VELTRANE_API __declspec(dllimport)
#  endif
#else
#  define VELTRANE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles. */
typedef struct veltrane_sensor_manager veltrane_sensor_manager; /* token for SR_API's lifetime */
typedef struct veltrane_sensor veltrane_sensor;                 /* one sensor */
typedef struct veltrane_image veltrane_image;                   /* one image record */

/*
 * Every function is documented in one form:
 *   Purpose. / Parameters: / Result: / Ownership: / Threads:
 * "Caller's thread" means the function runs on the thread that calls it and
 * is safe while SR_API's threads run the library's callbacks; calls that use
 * one sensor are expected from one thread at a time.
 */

/* ---- Failure report ------------------------------------------------------ */

#define VELTRANE_ERROR_NONE 0      /* no failure since the calling thread's last export */
#define VELTRANE_ERROR_FATAL 1     /* the text is the "FATAL: ..." text of the report (what() of FatalErrorException) */
#define VELTRANE_ERROR_NO_MEMORY 2 /* an allocation failed; text is a short description */
#define VELTRANE_ERROR_ENDED 3     /* a wait ended early without a fatal report (stop, disconnection, lost
                                      connection, cancel, freed manager, shut-down); the text says which:
                                      "ENDED: ..." */
#define VELTRANE_ERROR_TEXT_SIZE 4096 /* bytes of the longest failure text, its NUL included */

/* Copies the calling thread's last failure text (NUL-terminated, cut to buffer_size - 1 bytes) into buffer (may be null when buffer_size is 0), clears the slot and returns its kind.
 *   Parameters: buffer, buffer_size: the caller's text buffer and its size in
 *     bytes; VELTRANE_ERROR_TEXT_SIZE bytes hold any text.
 *   Result: VELTRANE_ERROR_NONE, _FATAL, _NO_MEMORY or _ENDED.
 *   Ownership: the caller owns buffer.
 *   Threads: any thread; each thread has its own slot. Does not clear the slot
 *     before reading it, unlike every other function. */
VELTRANE_API int32_t veltrane_take_last_error(char *buffer, int32_t buffer_size);

/* ---- Manager, registry, filters -------------------------------------------- */

/* Initialises SR_API, logs "using Smartray API <version>" and registers the
 * library's callbacks (live, profile, point cloud, ZMap).
 *   Parameters: none.
 *   Result: a manager handle (a number, never handed out twice); null after
 *     a fatal error (failing SR_API_Initalize or SR_API_GetAPIVersion) or an
 *     allocation failure.
 *   Ownership: the caller frees the manager with free_sensor_manager; the
 *     manager owns the sensors created through it. SR_API, the registry and
 *     the filters are process-wide: every manager shares one SR_API session.
 *   Threads: any thread; creations and frees are serialised. */
VELTRANE_API veltrane_sensor_manager *sensor_manager_create(void);

/* Frees a manager and the sensors created through it.
 *  - Other managers still live: its sensors that are connected in the
 *    current session are stopped and disconnected ("Stop acquisition",
 *    "stop sensor connection"; a failure there is logged as "FATAL: ..." and
 *    goes no further), they leave the registry and their images and point
 *    clouds are destroyed. SR_API keeps running for the other managers.
 *  - The last live manager: logs "teardown API", shuts SR_API down
 *    (SR_API_Exit, no other SR_API call) and destroys its sensors, those
 *    created without a live manager and those freed before.
 *  Waits running on a freed sensor end at their next step (VELTRANE_ERROR_ENDED).
 *   Parameters: manager: a manager handle; null, unknown or already freed
 *     handles are ignored (nothing is logged or called).
 *   Result: none. Never fails: a failing SR_API_Exit is logged as a
 *     "FATAL: ..." line and the sensors still leave the registry with their
 *     images and point clouds destroyed. A sensor whose record SR_API may
 *     still know (freed while others live, or after a failed SR_API_Exit)
 *     keeps its record until an SR_API_Exit succeeds, so that no new sensor
 *     takes its address.
 *   Ownership: takes the manager; its sensor handles and the image handles
 *     borrowed from them become invalid.
 *   Threads: any thread, also at the same time as other frees and creations.
 *     Point-cloud callbacks held back by the library are released before
 *     the SR_API calls that wait for callbacks in progress. */
VELTRANE_API void free_sensor_manager(veltrane_sensor_manager *manager);

/* Sets the median kernel applied to every later profile and ZMap packet.
 *   Parameters: x, y: kernel width and height (SR_API judges them).
 *   Result: none.  Ownership: nothing changes hands.
 *   Threads: any thread; a packet may see one new and one old size. */
VELTRANE_API void set_median_filter_kernel_size(int32_t x, int32_t y);

/* Sets the smoothing level applied to every later profile and ZMap packet.
 *   Parameters: level: 0 (none) to 4 (SR_API judges it).
 *   Result: none.  Ownership: nothing changes hands.  Threads: any thread. */
VELTRANE_API void set_smoothing_filter_level(int32_t level);

/* Creates a sensor (no connection yet; sets SR_API's transport resolution to
 * 0.1) and appends it to the process-wide registry.
 *   Parameters: manager: the owner; null or a handle that is not live makes
 *     the sensor the session's own, freed with the last manager; name: cut
 *     to 259 characters; index: the record's index; ip_addr: dotted address,
 *     cut to 16 characters; port: the sensor's port. A null text reads as
 *     empty.
 *   Result: the sensor handle; null on allocation failure.
 *   Ownership: the manager owns the sensor; free_sensor_manager destroys it.
 *   Threads: any thread. */
VELTRANE_API veltrane_sensor *sensor_create(veltrane_sensor_manager *manager, const char *name,
                                            int32_t index, const char *ip_addr, uint16_t port);

/* ---- Connection ------------------------------------------------------------ */

/* Logs the sensor's address, connects with a 60 s time-out, requests the
 * model name (a failure there is reported as a fatal error, then the
 * connection goes on with "WARN: requesting the sensor series failed!") and
 * enables SmartXccelerate.
 *   Parameters: sensor: a sensor handle.
 *   Result: 0 (fatal error when SR_API_ConnectSensor fails).
 *   Ownership: nothing changes hands.  Threads: caller's thread. */
VELTRANE_API int32_t sensor_connect(veltrane_sensor *sensor);

/* Connects with the given time-out, without the address lines; then as
 * sensor_connect.
 *   Parameters: sensor: a sensor handle; timeout: passed to SR_API.
 *   Result: 0, or the status of a failed SR_API_ConnectSensor (unchecked;
 *     nothing else is done or logged then).
 *   Ownership: nothing changes hands.  Threads: caller's thread. */
VELTRANE_API int32_t sensor_try_connect(veltrane_sensor *sensor, int32_t timeout);

/* Disconnects if SR_API last reported the sensor connected; otherwise does
 * nothing and logs nothing. A point-cloud packet held back for this sensor
 * is released (and dropped), as the disconnection ends the acquisition.
 *   Parameters: sensor: a sensor handle.
 *   Result: 0 (fatal error when SR_API_DisconnectSensor fails).
 *   Ownership: nothing changes hands.  Threads: caller's thread. */
VELTRANE_API int32_t sensor_disconnect(veltrane_sensor *sensor);

/* ---- Configuration (caller's thread; nothing changes hands) ------------------ */

/* Loads the calibration from the sensor.
 *   Parameters: sensor.  Result: 0 (fatal error on failure). */
VELTRANE_API int32_t sensor_load_calibration_data_from_device(veltrane_sensor *sensor);

/* Loads a parameter-set file into SR_API.
 *   Parameters: sensor; config_file: path, passed unchanged.
 *   Result: 0 (fatal error on failure). */
VELTRANE_API int32_t sensor_load_parameters_from_file(veltrane_sensor *sensor,
                                                      const char *config_file);

/* Sets the acquisition type, the profile count, packet size 0 and packet
 * time-out 500, in this order. Type 7 makes the next start take its counts
 * from the region of interest.
 *   Parameters: sensor; profile_count; image_type (acquisition type).
 *   Result: 0 (fatal error when a checked call fails). */
VELTRANE_API int32_t sensor_configure_3d_image_acquisition(veltrane_sensor *sensor,
                                                           int32_t profile_count,
                                                           int32_t image_type);

/* Sends the parameter set to the sensor.
 *   Parameters: sensor.  Result: 0 (fatal error on failure). */
VELTRANE_API int32_t sensor_apply_parameter_set(veltrane_sensor *sensor);

/* Sets the gain.
 *   Parameters: sensor; enable (non-zero passes 1); gain.
 *   Result: SR_API status. */
VELTRANE_API int32_t sensor_set_gain(veltrane_sensor *sensor, int32_t enable, int32_t gain);

/* Logs "Meta-data export = 1|0" and sets the meta-data export.
 *   Parameters: sensor; enable.  Result: 0 (SR_API's status is ignored). */
VELTRANE_API int32_t sensor_enable_meta_data_export(veltrane_sensor *sensor, bool enable);

/* Reads the region of interest.
 *   Parameters: sensor; origin_x, width, origin_y, height: the caller's
 *     values, filled by SR_API.
 *   Result: SR_API status. */
VELTRANE_API int32_t sensor_get_roi(veltrane_sensor *sensor, int32_t *origin_x, int32_t *width,
                                    int32_t *origin_y, int32_t *height);

/* Sets the region of interest.
 *   Parameters: sensor; origin_x, width, origin_y, height.
 *   Result: SR_API status. */
VELTRANE_API int32_t sensor_set_roi(veltrane_sensor *sensor, int32_t origin_x, int32_t width,
                                    int32_t origin_y, int32_t height);

/* Sets the tilt correction pitch.
 *   Parameters: sensor; degree.  Result: SR_API status. */
VELTRANE_API int32_t sensor_set_tilt_correction_pitch(veltrane_sensor *sensor, float degree);

/* Sets the external data trigger.
 *   Parameters: sensor; trigger_divider; trigger_delay; trigger_direction
 *     (0 forward, 1 backward, 2 both).
 *   Result: SR_API status. */
VELTRANE_API int32_t sensor_set_data_trigger_external_trigger_parameters(
    veltrane_sensor *sensor, int32_t trigger_divider, int32_t trigger_delay,
    int32_t trigger_direction);

/* Reads an exposure time.
 *   Parameters: sensor; index; value: the caller's value, filled by SR_API.
 *   Result: SR_API status. */
VELTRANE_API int32_t sensor_get_exposure_time(veltrane_sensor *sensor, int32_t index,
                                              int32_t *value);

/* Sets an exposure time.
 *   Parameters: sensor; index; value.  Result: SR_API status. */
VELTRANE_API int32_t sensor_set_exposure_time(veltrane_sensor *sensor, int32_t index,
                                              int32_t value);

/* Reads the maximum scan rate.
 *   Parameters: sensor; result: the caller's value, filled by SR_API.
 *   Result: SR_API status. */
VELTRANE_API int32_t sensor_get_maximum_scan_rate(veltrane_sensor *sensor, int32_t *result);

/* ---- Acquisition (caller's thread; nothing changes hands) -------------------- */

/* Resets the received point-cloud profiles, reads the profile count and packet
 * size of the acquisition (from the region of interest after type 7), starts
 * it and logs both counts. Keeps the image store.
 *   Parameters: sensor.  Result: 0 (fatal error when a checked call fails). */
VELTRANE_API int32_t sensor_start_acquisition(veltrane_sensor *sensor);

/* Logs "Stop acquisition" and stops, in any connection state. A point-cloud
 * packet held back for this sensor is released (and dropped).
 *   Parameters: sensor.  Result: 0 (fatal error when SR_API refuses). */
VELTRANE_API int32_t sensor_stop_acquisition(veltrane_sensor *sensor);

/* Sleeps in steps until the expected_image_count-th oldest stored record is
 * complete. Holds no lock while sleeping.
 *   Parameters: sensor; expected_image_count (>= 1); acquisition_timeout_ms;
 *     acquisition_step_timeout_ms (> 0).
 *   Result: 0 when the record is complete; a fatal error ("FAIL: ...") on
 *     time-out, after a sensor error message, or for a count < 1 or a
 *     step <= 0. The wait ends at its next step, without a fatal report of its
 *     own, once the sensor was stopped, disconnected, lost its connection
 *     (SR_API's connection message with sub-type 0), had its waits cancelled
 *     or its manager freed since the wait began (VELTRANE_ERROR_ENDED and an
 *     "ENDED: ..." text), or once a fatal report ended the sensor's session
 *     (VELTRANE_ERROR_FATAL with that report's text; also for a wait begun
 *     after it). A wait never makes a fatal report into a session begun
 *     after it. */
VELTRANE_API int32_t sensor_wait_for_acquisition_cycle(veltrane_sensor *sensor,
                                                       int32_t expected_image_count,
                                                       int32_t acquisition_timeout_ms,
                                                       int32_t acquisition_step_timeout_ms);

/* Ends every wait running on the sensor at once (sensor_wait_for_acquisition_cycle,
 * sensor_point_clound_acquisition and any later wait of this library), as a
 * stopped acquisition would: the wait fails with VELTRANE_ERROR_ENDED
 * "ENDED: Wait cancelled!", makes no fatal report, and SR_API stays usable.
 * Waits that begin after the call are not affected. Meant for an interrupt
 * (Ctrl-C) seen by another thread than the waiting one.
 *   Parameters: sensor: a sensor handle.
 *   Result: none.  Ownership: nothing changes hands.
 *   Threads: any thread (not from a signal handler: it takes a lock). */
VELTRANE_API void veltrane_sensor_cancel_waits(veltrane_sensor *sensor);

/* ---- Point clouds (caller's thread) ---------------------------------------- */

/* Stores the file base name, the invalid-point option, the wait time and
 * step; sets SR_API's transport resolution; reads the region width and the
 * profile count of the next point cloud and logs both.
 *   Parameters: sensor; file_base_name (copied); transport_resolution;
 *     include_invalid_points; ignored_flag (no effect); timeout_ms; step_ms.
 *   Result: 0 (fatal error when a checked call fails).
 *   Ownership: nothing changes hands. */
VELTRANE_API int32_t sensor_prepare_point_clouds_acquisition(
    veltrane_sensor *sensor, const char *file_base_name, float transport_resolution,
    bool include_invalid_points, bool ignored_flag, int32_t timeout_ms, int32_t step_ms);

/* Sets the file index to 1 and waits, writing one "." per step, until the
 * expected profiles have arrived.
 *   Parameters: sensor.
 *   Result: 0; a fatal error ("ERROR: ...") on time-out, after a sensor error
 *     message, or for a negative step (or a zero step with time left). Ends
 *     early as sensor_wait_for_acquisition_cycle does.
 *   Ownership: nothing changes hands. */
VELTRANE_API int32_t sensor_point_clound_acquisition(veltrane_sensor *sensor);

/* Writes every stored point cloud to "<base name>_<index>.txt", then discards
 * them (also when the file cannot be written) and releases a point-cloud
 * packet held back for the next acquisition.
 *   Parameters: sensor.  Result: 0.
 *   Ownership: the file is the caller's; the point clouds are destroyed. */
VELTRANE_API int32_t sensor_save_last_point_clound_acquisition(veltrane_sensor *sensor);

/* ---- Image hand-out -------------------------------------------------------- */

/* Finds the newest complete record of the sensor's store.
 *   Parameters: sensor.
 *   Result: the record, or null when none is complete.
 *   Ownership: borrowed, for the calling thread: the record stays valid
 *     until the same thread calls this function for the same sensor again
 *     (whatever it returns then), the thread ends, or the sensor is
 *     destroyed; a sensor_clear_image_data meanwhile (on any thread) does not
 *     end it. Do not pass the handle to another thread. A complete record
 *     receives no further data.
 *   Threads: any thread. */
VELTRANE_API veltrane_image *sensor_get_last_image_data(veltrane_sensor *sensor);

/* Copies the header (size, type, profiles) of the newest complete record.
 *   Parameters: sensor.
 *   Result: a new record without values, or null when none is complete (or
 *     memory is short: VELTRANE_ERROR_NO_MEMORY).
 *   Ownership: the caller frees it with deallocate_sensor_image_data.
 *   Threads: caller's thread. */
VELTRANE_API veltrane_image *sensor_allocate_last_image_data(veltrane_sensor *sensor);

/* Frees a record from sensor_allocate_last_image_data.
 *   Parameters: image: such a record, or null (then nothing happens).
 *   Result: none.  Ownership: takes the record.  Threads: any thread. */
VELTRANE_API void deallocate_sensor_image_data(veltrane_image *image);

/* Empties the sensor's store and destroys its point clouds. Safe while
 * packets arrive (a packet in flight goes with the record it joined) and
 * while other threads use records handed out to them.
 *   Parameters: sensor.  Result: none.
 *   Ownership: a record handed out by sensor_get_last_image_data stays valid
 *     for its thread; every other stored record is destroyed.
 *   Threads: any thread. */
VELTRANE_API void sensor_clear_image_data(veltrane_sensor *sensor);

/* Counts the stored records, less the newest while it is incomplete.
 *   Parameters: sensor.  Result: the count.
 *   Ownership: nothing changes hands.  Threads: caller's thread. */
VELTRANE_API int32_t sensor_get_full_image_count(veltrane_sensor *sensor);

/* Reads a record's size.
 *   Parameters: image: a record handle; width, height: the caller's values
 *     (null ones are skipped).
 *   Result: none.  Ownership: nothing changes hands.  Threads: any thread. */
VELTRANE_API void get_full_image_size(veltrane_image *image, int32_t *width, int32_t *height);

/* Allocates a buffer of width x height 16-bit values (not initialised). The
 * two names are one function.
 *   Parameters: image: a record handle.
 *   Result: the buffer; null when its byte size does not fit in signed 32
 *     bits or memory is short (VELTRANE_ERROR_NO_MEMORY).
 *   Ownership: the caller frees it with free_profile_raw_data_buffer.
 *   Threads: any thread. */
VELTRANE_API uint16_t *allocate_profile_raw_data_buffer(veltrane_image *image);
VELTRANE_API uint16_t *allocate_zmap_raw_data_buffer(veltrane_image *image);

/* Frees a buffer from the allocation functions. The two names are one
 * function.
 *   Parameters: buffer: such a buffer, or null.
 *   Result: none.  Ownership: takes the buffer.  Threads: any thread. */
VELTRANE_API void free_profile_raw_data_buffer(uint16_t *buffer);
VELTRANE_API void free_zmap_raw_data_buffer(uint16_t *buffer);

/* Copies the record's profile plane, profile after profile, into buffer.
 *   Parameters: image: a record handle; buffer: room for count values;
 *     count: values wanted.
 *   Result: the number of values copied: the smaller of count and the plane's
 *     values (0 for count <= 0 or a null buffer).
 *   Ownership: the caller owns buffer.
 *   Threads: any thread; takes only the plane's own lock. */
VELTRANE_API int32_t fill_profile_raw_data(veltrane_image *image, uint16_t *buffer, int32_t count);

/* As fill_profile_raw_data, for the record's ZMap plane. */
VELTRANE_API int32_t fill_zmap_raw_data(veltrane_image *image, uint16_t *buffer, int32_t count);

/* ---- Point-cloud save outcome ---------------------------------------------- */

/* Tells whether the sensor's last sensor_save_last_point_clound_acquisition
 * wrote its whole file: the file could not be created or opened, or a write
 * or the close failed (a full disk, a file size limit), the save logs
 * " Failed!" for that point cloud and goes on as before.
 *   Parameters: sensor.
 *   Result: 0 when the last save wrote everything (also before any save);
 *     otherwise the errno of the first failure of that save (EIO when the
 *     system gave none). The next save replaces it.
 *   Ownership: nothing changes hands.  Threads: caller's thread. */
VELTRANE_API int32_t veltrane_sensor_last_point_cloud_save_errno(veltrane_sensor *sensor);

#ifdef __cplusplus
}
#endif

#endif /* VELTRANE_H */
