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
 *    connected sensors, empties the sensor registry and shuts SR_API down.
 *    The function then returns its default (0, null or nothing) and the
 *    calling thread can read what happened with veltrane_take_last_error.
 *    No exception ever leaves this interface; the process always goes on.
 *    Every function except veltrane_take_last_error clears the calling
 *    thread's failure slot when it starts.
 *  - "SR_API status": the unchecked status of one SR_API call, passed back
 *    unchanged (0 success).
 *  - Threads. The library starts no thread. Functions run on the caller's
 *    thread; SR_API runs the library's callbacks (messages, image packets,
 *    point clouds) on its own threads, also while a function runs.
 *    "Any thread" below means safe to call concurrently with the callbacks;
 *    calls for one sensor are expected from one thread at a time.
 *    free_sensor_manager and sensor_clear_image_data must not overlap other
 *    calls that use the objects they destroy.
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

/* ---- Failure report ------------------------------------------------------ */

#define VELTRANE_ERROR_NONE 0      /* no failure since the calling thread's last export */
#define VELTRANE_ERROR_FATAL 1     /* the text is the "FATAL: ..." text of the report (what() of FatalErrorException) */
#define VELTRANE_ERROR_NO_MEMORY 2 /* an allocation failed; text is a short description */

/* Copies the calling thread's last failure text (NUL-terminated, cut to buffer_size - 1 bytes) into buffer (may be null when buffer_size is 0), clears the slot and returns its kind. */
VELTRANE_API int32_t veltrane_take_last_error(char *buffer, int32_t buffer_size);

/* ---- Manager, registry, filters -------------------------------------------- */

/* Initialises SR_API and registers the library's callbacks.
 * Result: a manager handle; null after a fatal error (SR_API_Initalize or
 *   SR_API_GetAPIVersion failed) or an allocation failure.
 * Ownership: the caller frees it with free_sensor_manager.
 * Threads: caller's thread. Logs "using Smartray API <version>". */
VELTRANE_API veltrane_sensor_manager *sensor_manager_create(void);

/* Shuts SR_API down and destroys every registered sensor (also those created
 * with another manager), then frees the manager.
 * manager: a manager handle, or null (then nothing happens).
 * Result: none; never fails. A failing SR_API_Exit is logged like a fatal
 *   report ("FATAL: ..." line) and the sensors are still destroyed.
 * Threads: caller's thread; no other call may use the sensors meanwhile.
 *   Held point-cloud callbacks are released before SR_API_Exit. */
VELTRANE_API void free_sensor_manager(veltrane_sensor_manager *manager);

/* Sets the median kernel (x, y) applied to every later profile/ZMap packet.
 * Result: none. Threads: any thread; SR_API interprets the values. */
VELTRANE_API void set_median_filter_kernel_size(int32_t x, int32_t y);

/* Sets the smoothing level applied to every later profile/ZMap packet.
 * Result: none. Threads: any thread. */
VELTRANE_API void set_smoothing_filter_level(int32_t level);

/* Creates a sensor and appends it to the process-wide registry.
 * manager: not used (may be null). name: cut to 259 characters.
 * index: the record's index. ip_addr: cut to 16 characters. port: the port.
 *   A null name or ip_addr reads as empty.
 * Result: the sensor handle; null on allocation failure.
 * Ownership: the library; destroyed by free_sensor_manager only.
 * Threads: caller's thread (safe against running callbacks). */
VELTRANE_API veltrane_sensor *sensor_create(veltrane_sensor_manager *manager, const char *name,
                                            int32_t index, const char *ip_addr, uint16_t port);

/* ---- Connection (caller's thread) ----------------------------------------- */

/* Connects with a 60 s time-out, then reads the model name and enables
 * SmartXccelerate. Result: 0 (fatal error when the connection fails; a failed
 * model-name request is reported, then the connection goes on with a warning). */
VELTRANE_API int32_t sensor_connect(veltrane_sensor *sensor);

/* Connects with `timeout`, without the "Sensor: " lines.
 * Result: 0, or the SR_API status of the failed SR_API_ConnectSensor
 *   (then nothing else happens). */
VELTRANE_API int32_t sensor_try_connect(veltrane_sensor *sensor, int32_t timeout);

/* Disconnects when SR_API reported the sensor connected; otherwise nothing.
 * Result: 0 (fatal error when SR_API_DisconnectSensor fails). */
VELTRANE_API int32_t sensor_disconnect(veltrane_sensor *sensor);

/* ---- Configuration (caller's thread) --------------------------------------- */

/* Loads the calibration from the sensor. Result: 0 (fatal error on failure). */
VELTRANE_API int32_t sensor_load_calibration_data_from_device(veltrane_sensor *sensor);

/* Loads a parameter-set file (path passed unchanged to SR_API).
 * Result: 0 (fatal error on failure). */
VELTRANE_API int32_t sensor_load_parameters_from_file(veltrane_sensor *sensor,
                                                      const char *config_file);

/* Sets acquisition type, profile count, packet size 0, packet time-out 500.
 * image_type 7 makes the next start take its counts from the region of
 * interest. Result: 0 (fatal error on failure). */
VELTRANE_API int32_t sensor_configure_3d_image_acquisition(veltrane_sensor *sensor,
                                                           int32_t profile_count,
                                                           int32_t image_type);

/* Sends the parameter set to the sensor. Result: 0 (fatal error on failure). */
VELTRANE_API int32_t sensor_apply_parameter_set(veltrane_sensor *sensor);

/* Gain: enable (non-zero passes 1) and value. Result: SR_API status. */
VELTRANE_API int32_t sensor_set_gain(veltrane_sensor *sensor, int32_t enable, int32_t gain);

/* Enables or disables meta-data export. Result: 0 (SR_API's status ignored). */
VELTRANE_API int32_t sensor_enable_meta_data_export(veltrane_sensor *sensor, bool enable);

/* Reads the region of interest into the four pointers (filled by SR_API).
 * Result: SR_API status. */
VELTRANE_API int32_t sensor_get_roi(veltrane_sensor *sensor, int32_t *origin_x, int32_t *width,
                                    int32_t *origin_y, int32_t *height);

/* Sets the region of interest. Result: SR_API status. */
VELTRANE_API int32_t sensor_set_roi(veltrane_sensor *sensor, int32_t origin_x, int32_t width,
                                    int32_t origin_y, int32_t height);

/* Sets the tilt correction pitch in degrees. Result: SR_API status. */
VELTRANE_API int32_t sensor_set_tilt_correction_pitch(veltrane_sensor *sensor, float degree);

/* Sets the external data trigger. Result: SR_API status. */
VELTRANE_API int32_t sensor_set_data_trigger_external_trigger_parameters(
    veltrane_sensor *sensor, int32_t trigger_divider, int32_t trigger_delay,
    int32_t trigger_direction);

/* Reads the exposure time of `index` into *value. Result: SR_API status. */
VELTRANE_API int32_t sensor_get_exposure_time(veltrane_sensor *sensor, int32_t index,
                                              int32_t *value);

/* Sets the exposure time of `index`. Result: SR_API status. */
VELTRANE_API int32_t sensor_set_exposure_time(veltrane_sensor *sensor, int32_t index,
                                              int32_t value);

/* Reads the maximum scan rate into *result. Result: SR_API status. */
VELTRANE_API int32_t sensor_get_maximum_scan_rate(veltrane_sensor *sensor, int32_t *result);

/* ---- Acquisition (caller's thread) ----------------------------------------- */

/* Reads the profile count and packet size of the acquisition, resets the
 * received point-cloud profiles and starts. Result: 0 (fatal error on failure). */
VELTRANE_API int32_t sensor_start_acquisition(veltrane_sensor *sensor);

/* Stops the acquisition (any connection state); releases a point-cloud
 * callback held back for this sensor. Result: 0 (fatal error on failure). */
VELTRANE_API int32_t sensor_stop_acquisition(veltrane_sensor *sensor);

/* Sleeps in steps of acquisition_step_timeout_ms until the
 * expected_image_count-th oldest stored record is complete.
 * Result: 0 when it is; a fatal error on time-out, on a sensor error message,
 * for expected_image_count < 1 or a step <= 0. Holds no lock while sleeping. */
VELTRANE_API int32_t sensor_wait_for_acquisition_cycle(veltrane_sensor *sensor,
                                                       int32_t expected_image_count,
                                                       int32_t acquisition_timeout_ms,
                                                       int32_t acquisition_step_timeout_ms);

/* ---- Point clouds (caller's thread) ---------------------------------------- */

/* Stores file base name, invalid-point option, wait time and step; sets the
 * transport resolution; reads the region width and profile count.
 * ignored_flag has no effect. Result: 0 (fatal error on failure). */
VELTRANE_API int32_t sensor_prepare_point_clouds_acquisition(
    veltrane_sensor *sensor, const char *file_base_name, float transport_resolution,
    bool include_invalid_points, bool ignored_flag, int32_t timeout_ms, int32_t step_ms);

/* Sets the file index to 1 and waits, writing one "." per step, until the
 * expected profiles have arrived. Result: 0; a fatal error on time-out, on a
 * sensor error message, or for a negative step (or 0 with time left). */
VELTRANE_API int32_t sensor_point_clound_acquisition(veltrane_sensor *sensor);

/* Writes every stored point cloud to "<base name>_<index>.txt", discards
 * them and releases a held point-cloud callback. Result: 0. */
VELTRANE_API int32_t sensor_save_last_point_clound_acquisition(veltrane_sensor *sensor);

/* ---- Image hand-out -------------------------------------------------------- */

/* Newest complete record of the store. Result: the record or null.
 * Ownership: borrowed from the store; valid until sensor_clear_image_data
 * on that sensor or free_sensor_manager. Threads: any thread. */
VELTRANE_API veltrane_image *sensor_get_last_image_data(veltrane_sensor *sensor);

/* Header-only copy (size, type, no values) of the newest complete record.
 * Result: a new record or null. Ownership: the caller frees it with
 * deallocate_sensor_image_data. Threads: any thread. */
VELTRANE_API veltrane_image *sensor_allocate_last_image_data(veltrane_sensor *sensor);

/* Frees a record from sensor_allocate_last_image_data; null is allowed. */
VELTRANE_API void deallocate_sensor_image_data(veltrane_image *image);

/* Destroys every stored record and point cloud of the sensor. Safe while
 * packets arrive; records borrowed from this sensor become invalid.
 * Result: none. */
VELTRANE_API void sensor_clear_image_data(veltrane_sensor *sensor);

/* Stored records, not counting the newest while it is incomplete.
 * Threads: any thread. */
VELTRANE_API int32_t sensor_get_full_image_count(veltrane_sensor *sensor);

/* Writes the record's width and height. Result: none. Threads: any thread. */
VELTRANE_API void get_full_image_size(veltrane_image *image, int32_t *width, int32_t *height);

/* A buffer of width x height 16-bit values (contents not initialised).
 * Result: the buffer; null when its byte size does not fit in signed 32 bits
 * or memory is short (VELTRANE_ERROR_NO_MEMORY). Ownership: the caller frees
 * it with free_profile_raw_data_buffer. The zmap name is the same function. */
VELTRANE_API uint16_t *allocate_profile_raw_data_buffer(veltrane_image *image);
VELTRANE_API uint16_t *allocate_zmap_raw_data_buffer(veltrane_image *image);

/* Frees a buffer from the allocation functions; null is allowed. The zmap
 * name is the same function. */
VELTRANE_API void free_profile_raw_data_buffer(uint16_t *buffer);
VELTRANE_API void free_zmap_raw_data_buffer(uint16_t *buffer);

/* Copies up to `count` values of the profile plane, profile after profile,
 * into buffer. Result: the number copied (0 for count <= 0 or a null buffer).
 * Threads: any thread; takes only the plane's lock. */
VELTRANE_API int32_t fill_profile_raw_data(veltrane_image *image, uint16_t *buffer, int32_t count);

/* As fill_profile_raw_data, for the ZMap plane. */
VELTRANE_API int32_t fill_zmap_raw_data(veltrane_image *image, uint16_t *buffer, int32_t count);

#ifdef __cplusplus
}
#endif

#endif /* VELTRANE_H */
