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
#  include <stdbool.h>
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

#define VELTRANE_ERROR_NONE 0 /* no failure since the calling thread's last export */
#define VELTRANE_ERROR_FATAL                                                                       \
  1 /* the text is the "FATAL: ..." text of the report (what() of FatalErrorException) */
#define VELTRANE_ERROR_NO_MEMORY 2 /* an allocation failed; text is a short description */
#define VELTRANE_ERROR_ENDED                                                                       \
  3 /* a wait ended early without a fatal report (stop, disconnection, lost                        \
       connection, cancel, freed manager, shut-down); the text says which:                         \
       "ENDED: ..." */
#define VELTRANE_ERROR_TEXT_SIZE 4096 /* bytes of the longest failure text, its NUL included */

/* Copies the calling thread's last failure text (NUL-terminated, cut to buffer_size - 1 bytes) into
 * buffer (may be null when buffer_size is 0), clears the slot and returns its kind. Parameters:
 * buffer, buffer_size: the caller's text buffer and its size in bytes; VELTRANE_ERROR_TEXT_SIZE
 * bytes hold any text. Result: VELTRANE_ERROR_NONE, _FATAL, _NO_MEMORY or _ENDED. Ownership: the
 * caller owns buffer. Threads: any thread; each thread has its own slot. Does not clear the slot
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
VELTRANE_API int32_t sensor_set_data_trigger_external_trigger_parameters(veltrane_sensor *sensor,
                                                                         int32_t trigger_divider,
                                                                         int32_t trigger_delay,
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

/* =========================================================================
 * Status-returning interface: the steps a program drives without the fatal
 * report, a woken wait, counted records with their metadata, a record
 * limit, counters, status texts and a log sink. These functions never make a
 * fatal report of their own: a failure comes back as a status.
 * ========================================================================= */

/* ---- Statuses -------------------------------------------------------------- */

/* A status is 0 for success, the status of a failed SR_API call passed back
 * unchanged (SR_API's failures are negative), or one of the library's own
 * below (positive, in a block of their own). veltrane_status_text gives the
 * text of any of them. */
#define VELTRANE_STATUS_OK 0
/* a wait's time ran out */
#define VELTRANE_STATUS_TIMED_OUT 0x56540001
/* the sensor sent an error message during a wait */
#define VELTRANE_STATUS_SENSOR_ERROR 0x56540002
/* the acquisition was stopped during a wait */
#define VELTRANE_STATUS_STOPPED 0x56540003
/* the sensor was disconnected during a wait */
#define VELTRANE_STATUS_DISCONNECTED 0x56540004
/* SR_API reported the connection lost during a wait */
#define VELTRANE_STATUS_CONNECTION_LOST 0x56540005
/* veltrane_sensor_cancel_waits ended a wait */
#define VELTRANE_STATUS_CANCELLED 0x56540006
/* the sensor's manager was freed, or a fatal report or the last free shut
 * SR_API down */
#define VELTRANE_STATUS_SESSION_ENDED 0x56540007
/* a start refused: SR_API has not reported the sensor connected */
#define VELTRANE_STATUS_NOT_CONNECTED 0x56540008
/* a start refused: the sensor acquires already */
#define VELTRANE_STATUS_ACQUIRING 0x56540009
/* no complete record yet, or a sequence number not given out yet */
#define VELTRANE_STATUS_NO_RECORD 0x5654000A
/* the record limit dropped that record */
#define VELTRANE_STATUS_RECORD_DROPPED 0x5654000B
/* a clear of the store took that record */
#define VELTRANE_STATUS_RECORD_CLEARED 0x5654000C
/* a null pointer, a struct size too small, an unknown plane, a count or
 * limit out of range */
#define VELTRANE_STATUS_INVALID_ARGUMENT 0x5654000D
/* out of memory or an internal failure; the calling thread's
 * veltrane_take_last_error tells which */
#define VELTRANE_STATUS_FAILED 0x5654000E

/* Copies the text of a status into the caller's buffer: for the library's
 * own statuses the library's text, for any other the text SR_API gives
 * (SR_API_GetErrorMsg), so that no caller binds SR_API for it.
 *   Parameters: status: any status; buffer, buffer_size: the caller's text
 *     buffer and its size in bytes (buffer may be null when buffer_size is
 *     0); the text is NUL-terminated and cut to buffer_size - 1 bytes.
 *   Result: the length of the whole text in bytes (its NUL not counted; more
 *     than buffer_size - 1 when it was cut), or -1 when there is no text
 *     (SR_API has none for that status, or is not initialised); the buffer
 *     then holds "".
 *   Ownership: the caller owns buffer.
 *   Threads: any thread; serialised with the creations and frees of
 *     managers, so that SR_API_Exit cannot free the text while it is copied. */
VELTRANE_API int32_t veltrane_status_text(int32_t status, char *buffer, int32_t buffer_size);

/* ---- The steps a program drives, returning statuses ---------------------------- */

/* Each runs the same code, logs the same lines and makes the same SR_API
 * calls as the function named, but a failing SR_API call comes back as its
 * status: no fatal report, the calls after it are not made, and the
 * library's state of the sensor stays as it was (what SR_API accepted before
 * the failing call stays set in SR_API).
 *   Parameters: sensor: a sensor handle; the others as the function named.
 *   Result: a status; VELTRANE_STATUS_INVALID_ARGUMENT for a null path.
 *   Ownership: nothing changes hands.  Threads: caller's thread. */
/* As sensor_load_parameters_from_file. Records begun afterwards do not know
 * the transport resolution and region origin until the next
 * veltrane_sensor_start_acquisition reads them. */
VELTRANE_API int32_t veltrane_sensor_load_parameter_set(veltrane_sensor *sensor, const char *path);
/* As sensor_load_calibration_data_from_device. */
VELTRANE_API int32_t veltrane_sensor_load_calibration(veltrane_sensor *sensor);
/* As sensor_apply_parameter_set. */
VELTRANE_API int32_t veltrane_sensor_apply_parameter_set(veltrane_sensor *sensor);
/* As sensor_configure_3d_image_acquisition (a failure keeps the previous
 * choice of taking the counts from the region of interest). */
VELTRANE_API int32_t veltrane_sensor_configure_image_acquisition(veltrane_sensor *sensor,
                                                                 int32_t profile_count,
                                                                 int32_t image_type);
/* As sensor_start_acquisition, but it calls nothing and logs nothing when it
 * cannot start: VELTRANE_STATUS_NOT_CONNECTED while SR_API has not reported
 * the sensor connected (or reported it lost), VELTRANE_STATUS_ACQUIRING after
 * a start that no stop, disconnection or lost connection has ended (or while
 * another thread's call of this function runs), and
 * VELTRANE_STATUS_SESSION_ENDED once the sensor's session has ended. Before
 * it starts it also reads the transport resolution (SR_API_GetTransportResolution)
 * and, unless the counts come from the region of interest anyway, the
 * region (SR_API_GetROI), for the records of this acquisition; their
 * failures only leave those values unknown. A failed start puts the counts
 * back. */
VELTRANE_API int32_t veltrane_sensor_start_acquisition(veltrane_sensor *sensor);
/* As sensor_stop_acquisition (its waits end even when SR_API then refuses). */
VELTRANE_API int32_t veltrane_sensor_stop_acquisition(veltrane_sensor *sensor);
/* As sensor_disconnect: 0 without a call when SR_API has not reported the
 * sensor connected. */
VELTRANE_API int32_t veltrane_sensor_disconnect(veltrane_sensor *sensor);

/* ---- Records by sequence number ---------------------------------------------- */

/* Every record of a sensor's store has a sequence number: 1 for the
 * sensor's first record, then one more for each record begun, never reused
 * and not reset by a clear. A record is complete once a packet gave every
 * plane of its image data type width x height values; completed records are
 * also numbered in the order they completed (their "completion"). */

/* Waits, woken by the image callbacks, until the sensor's store holds
 * `count` complete records whose sequence numbers are greater than
 * after_sequence.
 *   Parameters: sensor: a sensor handle; after_sequence: 0 for any record;
 *     count: >= 1, the n-th such record in sequence order; timeout_ms: at
 *     most this long (0: look once; negative: no time limit); sequence: null,
 *     or where the sequence number of the count-th such record goes on
 *     success (untouched otherwise).
 *   Result: VELTRANE_STATUS_OK; _TIMED_OUT; _SENSOR_ERROR when the sensor
 *     sent an error message after the wait began (earlier ones do not count:
 *     veltrane_sensor_get_counters counts them all); _STOPPED, _DISCONNECTED,
 *     _CONNECTION_LOST or _CANCELLED when that happened after the wait
 *     began; _SESSION_ENDED once the sensor's session has ended (also for a
 *     wait begun after that); _INVALID_ARGUMENT for a count < 1. A record
 *     found wins over an ending that came at the same moment.
 *   Ownership: nothing changes hands.
 *   Threads: any thread, any number of waits at once; the sensor stays
 *     valid until the wait returns, even when its manager is freed meanwhile. */
VELTRANE_API int32_t veltrane_sensor_wait_for_record(veltrane_sensor *sensor,
                                                     uint64_t after_sequence, int32_t count,
                                                     int32_t timeout_ms, uint64_t *sequence);

/* A counted reference to one record. */
typedef struct veltrane_record veltrane_record;

/* Takes a reference to a record of the sensor's store.
 *   Parameters: sensor: a sensor handle; sequence: the record's sequence
 *     number (complete or not), or 0 for the newest complete record; record:
 *     where the reference goes (null on failure).
 *   Result: VELTRANE_STATUS_OK; _NO_RECORD (none complete, or the number was
 *     not given out yet); _RECORD_CLEARED (a clear took it: its number is at
 *     most the newest one at the last clear, so a record that the limit
 *     dropped before a later clear reads as cleared); _RECORD_DROPPED (the
 *     record limit dropped it); _INVALID_ARGUMENT for a null record pointer.
 *   Ownership: the caller owns the reference and releases it with
 *     veltrane_record_release. The record stays valid and whole until then,
 *     whatever clears or drops it from the store or frees its sensor.
 *   Threads: any thread. */
VELTRANE_API int32_t veltrane_sensor_take_record(veltrane_sensor *sensor, uint64_t sequence,
                                                 veltrane_record **record);

/* Releases a reference from veltrane_sensor_take_record.
 *   Parameters: record: the reference, or null (then nothing happens).
 *   Result: none.  Ownership: takes the reference.
 *   Threads: any thread; not while another thread still uses this reference. */
VELTRANE_API void veltrane_record_release(veltrane_record *record);

/* The planes of a record, for veltrane_record_fill and plane_values. */
#define VELTRANE_PLANE_LIVE_IMAGE 0                /* camera frame, 1 byte per value */
#define VELTRANE_PLANE_PROFILE 1                   /* uint16 values, after the filters */
#define VELTRANE_PLANE_INTENSITY 2                 /* uint16 */
#define VELTRANE_PLANE_LASER_LINE_THICKNESS 3      /* uint16 */
#define VELTRANE_PLANE_ZMAP 4                      /* uint16, after the filters */
#define VELTRANE_PLANE_INTENSITY_ZMAP 5            /* uint16 */
#define VELTRANE_PLANE_LASER_LINE_THICKNESS_ZMAP 6 /* uint16 */
#define VELTRANE_PLANE_META_DATA 7 /* the per-profile meta-data bytes as they came */
#define VELTRANE_PLANE_COUNT 8

/* Flags of veltrane_record_info. */
#define VELTRANE_RECORD_COMPLETE 0x1u             /* completion is set */
#define VELTRANE_RECORD_ZMAP_RESOLUTION 0x2u      /* the zmap_*_resolution fields are known */
#define VELTRANE_RECORD_TRANSPORT_RESOLUTION 0x4u /* transport_resolution is known */
#define VELTRANE_RECORD_ORIGIN 0x8u               /* origin_x and origin_y are known */

/* A record's metadata. Set `size` to sizeof(veltrane_record_info) before the
 * call: the library fills only the fields that fit in `size` bytes, so that
 * the struct can grow. Times are nanoseconds of the steady clock of
 * veltrane_steady_clock_ns, taken when the packet's callback began. */
typedef struct veltrane_record_info {
    uint32_t size;  /* in: the struct's size as the caller knows it */
    uint32_t flags; /* VELTRANE_RECORD_* */
    uint64_t sequence;
    uint64_t completion; /* 1, 2, ... in order of completion; 0 while incomplete */
    int64_t first_packet_ns;
    int64_t last_packet_ns;
    int32_t width;                    /* values per profile */
    int32_t height;                   /* profiles of the whole image */
    int32_t image_type;               /* SR_API's image data type of its first packet */
    int32_t assigned_profiles;        /* profiles of the packets it received */
    int32_t packets;                  /* packets it received */
    int32_t meta_data_size;           /* meta-data bytes per profile; 0 without meta-data */
    float zmap_vertical_resolution;   /* mm per height step, from the ZMap callback */
    float zmap_horizontal_resolution; /* mm per column, from the ZMap callback */
    float transport_resolution;       /* mm per profile, as SR_API last told the library */
    int32_t origin_x;                 /* of the region of interest, as SR_API last told it */
    int32_t origin_y;
    int32_t reserved;                           /* 0 */
    int64_t plane_values[VELTRANE_PLANE_COUNT]; /* values each plane holds, by VELTRANE_PLANE_* */
} veltrane_record_info;

/* Reads a record's metadata.
 *   Parameters: record: a reference; info: the caller's struct, `size` set.
 *   Result: VELTRANE_STATUS_OK; _INVALID_ARGUMENT for a null pointer or a
 *     size below 8.
 *   Ownership: the caller owns info.
 *   Threads: any thread; a record still receiving packets shows what it
 *     holds so far. */
VELTRANE_API int32_t veltrane_record_get_info(const veltrane_record *record,
                                              veltrane_record_info *info);

/* Copies one plane of a record, in arrival order (profile after profile),
 * into the caller's buffer.
 *   Parameters: record: a reference; plane: VELTRANE_PLANE_*; buffer,
 *     buffer_size: room in bytes (whole values are copied: the smaller of the
 *     plane's values and buffer_size / the value size); values: null, or
 *     where the number of values copied goes.
 *   Result: VELTRANE_STATUS_OK (also when the plane is empty);
 *     _INVALID_ARGUMENT for an unknown plane, a negative size or a null
 *     buffer with room.
 *   Ownership: the caller owns buffer.
 *   Threads: any thread; takes only the plane's own lock. */
VELTRANE_API int32_t veltrane_record_fill(const veltrane_record *record, int32_t plane,
                                          void *buffer, int64_t buffer_size, int64_t *values);

/* Now on the steady clock of the record times, in nanoseconds (on Linux
 * CLOCK_MONOTONIC, the clock of Python's time.monotonic()).
 *   Parameters: none.  Result: the time.  Ownership: none.  Threads: any. */
VELTRANE_API int64_t veltrane_steady_clock_ns(void);

/* ---- The store's record limit ------------------------------------------------ */

/* Bounds the sensor's store: when a new record would make more than `limit`
 * records, the oldest complete record is dropped first (the oldest record
 * when none is complete), and counted. The record being filled counts.
 *   Parameters: sensor: a sensor handle; limit: 0 for no limit (the
 *     default), else the most records kept; a store above a new limit drops
 *     its oldest records at once by the same rule.
 *   Result: VELTRANE_STATUS_OK; _INVALID_ARGUMENT for a negative limit.
 *   Ownership: references to dropped records stay valid.
 *   Threads: any thread. */
VELTRANE_API int32_t veltrane_sensor_set_record_limit(veltrane_sensor *sensor, int32_t limit);

/* ---- Counters -------------------------------------------------------------- */

/* A sensor's counters over its life: a clear resets none of them. Set `size`
 * to sizeof(veltrane_sensor_counters) before the call, as for
 * veltrane_record_info. */
typedef struct veltrane_sensor_counters {
    uint32_t size;           /* in: the struct's size as the caller knows it */
    uint32_t records_stored; /* records in the store now */
    uint64_t packets;        /* packets the image and point-cloud callbacks received */
    uint64_t profiles;       /* profiles in them (a live frame's rows) */
    uint64_t records_completed;
    uint64_t records_dropped;         /* by the record limit */
    uint64_t packets_dropped;         /* by the callbacks: no memory for a copy, or a point-cloud
                                         packet held back and let go */
    uint64_t error_messages;          /* error messages SR_API sent for the sensor */
    uint64_t last_sequence;           /* the newest record's sequence number; 0 before any */
    uint64_t last_completed_sequence; /* the sequence number of the record that completed last */
    uint64_t waits_running;           /* veltrane_sensor_wait_for_record calls on it now (each
                                         counted once it waits: an ending from then on ends it) */
    uint64_t connections_lost;        /* SR_API's connection-closed messages (a lost connection,
                                         a disconnection's too), each counted before the waits
                                         it ends wake: a loss between two waits shows here */
} veltrane_sensor_counters;

/* Reads the sensor's counters, each as it stands (consistent enough for a
 * progress display, not one snapshot).
 *   Parameters: sensor: a sensor handle; counters: the caller's struct,
 *     `size` set.
 *   Result: VELTRANE_STATUS_OK; _INVALID_ARGUMENT for a null pointer or a
 *     size below 8.
 *   Ownership: the caller owns counters.  Threads: any thread, at any time. */
VELTRANE_API int32_t veltrane_sensor_get_counters(veltrane_sensor *sensor,
                                                  veltrane_sensor_counters *counters);

/* ---- Log sink -------------------------------------------------------------- */

/* Receives the log line by line: `line` is one whole line without its line
 * end (NUL-terminated, `length` bytes), its text byte for byte what
 * standard output would get. The lines of each thread come whole and in
 * order; a line that a thread begins and continues later (a progress dot,
 * "New sensor image created: N ### ") is delivered when that thread ends it,
 * never cut by another thread's text, or when the SR_API callback that began
 * it returns, or in parts of 64 KiB once it grows that long. A line waits while its thread holds
 * one of the library's locks and comes when it holds none, so a sink may take a lock of its own (an
 * interpreter's) without deadlocking the library.
 *   Threads: any thread that logs: callers' threads and SR_API's threads,
 *     also several at once. */
typedef void (*veltrane_log_sink)(void *context, const char *line, int32_t length);

/* Routes the log to a sink, or back to standard output.
 *   Parameters: sink: the sink, or null for standard output (the default);
 *     context: passed to every call of the sink.
 *   Result: none. Once it returns no thread is in the previous sink or will
 *     call it, so its context may be freed. Called from inside a sink it
 *     returns at once, without that promise (other threads may still be in
 *     the previous sink).
 *   Ownership: the caller keeps sink and context alive until it replaces them.
 *   Threads: any thread. It waits for the calls of the previous sink in
 *     progress on other threads, so do not call it while holding what such a
 *     call waits for (a Python caller releases the interpreter lock: ctypes
 *     does). */
VELTRANE_API void veltrane_set_log_sink(veltrane_log_sink sink, void *context);

/* ---- Connection, returning a status ----------------------------------------- */

/* As sensor_try_connect, but a failing model-name request makes no fatal
 * report (which would end SR_API's session for every sensor of the
 * process): it logs "WARN: requesting the sensor series failed!" and the
 * connection goes on, as after the report.
 *   Parameters: sensor: a sensor handle; timeout: passed to SR_API.
 *   Result: 0 once connected (also when the model name could not be read:
 *     then no "sensor model name: ..." line is logged), or the status of a
 *     failed SR_API_ConnectSensor (nothing else is done or logged then).
 *   Ownership: nothing changes hands.  Threads: caller's thread. */
VELTRANE_API int32_t veltrane_sensor_connect(veltrane_sensor *sensor, int32_t timeout);

/* ---- Releasing records a program has taken ---------------------------------- */

/* Removes the records whose sequence numbers are at most `sequence` from the
 * sensor's store, as sensor_clear_image_data removes all of them, so that a
 * program that takes records in sequence order keeps only those it has not
 * taken yet (a record being filled has a higher number than every complete
 * one, so it stays). They are not counted as dropped; veltrane_sensor_take_record
 * reads them as _RECORD_CLEARED. Point clouds are not touched.
 *   Parameters: sensor: a sensor handle; sequence: the newest number to remove.
 *   Result: VELTRANE_STATUS_OK.
 *   Ownership: references to the removed records stay valid.
 *   Threads: any thread, also while packets arrive. */
VELTRANE_API int32_t veltrane_sensor_clear_records_through(veltrane_sensor *sensor,
                                                           uint64_t sequence);

/* ---- Spare image memory ------------------------------------------------------ */

/* Frees the sensor's spare image blocks now. While a sensor acquires, the
 * blocks of its records that go (cleared, dropped, or released by their last
 * reference) are kept for the records that follow, at most two images' worth
 * of the newest image's size; a stop, a disconnection, a lost connection and
 * the sensor's end free them anyway. Records and references are not touched.
 *   Parameters: sensor: a sensor handle; freed_bytes: null, or gets the
 *     bytes freed.
 *   Result: VELTRANE_STATUS_OK.
 *   Ownership: nothing changes hands.
 *   Threads: any thread, also while packets arrive. */
VELTRANE_API int32_t veltrane_sensor_release_spare_memory(veltrane_sensor *sensor,
                                                          uint64_t *freed_bytes);

#ifdef __cplusplus
}
#endif

#endif /* VELTRANE_H */
