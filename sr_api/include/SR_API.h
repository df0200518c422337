/*
 * SR_API: the C interface of a SmartRay line-profile sensor library.
 *
 * These are our own declarations of the functions, the per-sensor record and
 * the callback types that the bridge library uses. The virtual sensor
 * (sr_api/sim) implements them; a build against the sensor maker's library
 * links that library instead and uses the same calls.
 *
 * Conventions
 *  - Every function returns a signed 32-bit status: 0 is success, every
 *    failure has its own negative status (SR_API_GetErrorMsg explains it).
 *  - `r` is the caller's SRSensorRecord: allocated zero-filled by the caller,
 *    it names the sensor in every per-sensor call and in every callback.
 *  - Callbacks run on the library's own threads, never on the caller's.
 *    They return 0 when they handled the call and -1 otherwise.
 */
#ifndef SR_API_H
#define SR_API_H

#include <stddef.h>
#include <stdint.h>

#ifndef __cplusplus
#  include <stdbool.h>
#endif

#if defined(_WIN32)
#  if defined(SR_API_BUILDING)
#    define SR_API_EXPORT __declspec(dllexport)
#  else
#    define SR_API_EXPORT __declspec(dllimport)
#  endif
#  define SR_API_CALL __cdecl
#else
#  define SR_API_EXPORT __attribute__((visibility("default")))
#  define SR_API_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SRSensorRecord SRSensorRecord;

/* Called through the record when the sensor sends a command the library does
   not know. */
typedef int32_t(SR_API_CALL *SRUnknownCommandCB)(SRSensorRecord *r);

/*
 * The per-sensor record, 404 bytes. The caller fills index, name, ipAddress,
 * port and unknownCommandCallback; the library writes status (30 while the
 * sensor is connected). The reserved bytes belong to the library.
 */
#pragma pack(push, 4)
struct SRSensorRecord {
    int32_t index;                             /* offset 0   */
    char name[260];                            /* offset 4   */
    char ipAddress[17];                        /* offset 264 */
    uint8_t reserved0[1];                      /* offset 281 */
    uint16_t port;                             /* offset 282 */
    uint8_t reserved1[28];                     /* offset 284 */
    int32_t status;                            /* offset 312 */
    uint8_t reserved2[28];                     /* offset 316 */
    SRUnknownCommandCB unknownCommandCallback; /* offset 344 */
    uint8_t reserved3[404 - 344 - sizeof(SRUnknownCommandCB)];
};
#pragma pack(pop)

/* Record status while a connection is open. */
#define SR_STATUS_CONNECTED 30

#ifdef __cplusplus
static_assert(sizeof(SRSensorRecord) == 404, "SRSensorRecord is 404 bytes");
static_assert(offsetof(SRSensorRecord, index) == 0, "index at 0");
static_assert(offsetof(SRSensorRecord, name) == 4, "name at 4");
static_assert(offsetof(SRSensorRecord, ipAddress) == 264, "ipAddress at 264");
static_assert(offsetof(SRSensorRecord, port) == 282, "port at 282");
static_assert(offsetof(SRSensorRecord, status) == 312, "status at 312");
static_assert(offsetof(SRSensorRecord, unknownCommandCallback) == 344,
              "unknownCommandCallback at 344");
#else
_Static_assert(sizeof(SRSensorRecord) == 404, "SRSensorRecord is 404 bytes");
_Static_assert(offsetof(SRSensorRecord, status) == 312, "status at 312");
_Static_assert(offsetof(SRSensorRecord, unknownCommandCallback) == 344,
               "unknownCommandCallback at 344");
#endif

/* Message types and connection sub-types of the message callback. */
#define SR_MSG_CONNECTION_STATUS 1
#define SR_MSG_INFO 2
#define SR_MSG_ERROR 3
#define SR_CONNECTION_CLOSED 0
#define SR_CONNECTION_OPEN 1

/* Acquisition types (SR_API_SetImageAcquisitionType). */
#define SR_ACQ_PROFILE 0
#define SR_ACQ_ZMAP 4
#define SR_ACQ_POINT_CLOUD 5
#define SR_ACQ_LIVE_IMAGE 7

/* Image data types passed to the image callbacks. */
#define SR_IMAGE_LIVE 0
#define SR_IMAGE_PROFILE 1
#define SR_IMAGE_INTENSITY 2
#define SR_IMAGE_PROFILE_INTENSITY_LLT 3
#define SR_IMAGE_PROFILE_INTENSITY 9
#define SR_IMAGE_ZMAP 10
#define SR_IMAGE_ZMAP_INTENSITY 11
#define SR_IMAGE_ZMAP_INTENSITY_LLT 12

/* x of a point that the sensor could not measure, in point clouds. */
#define SR_INVALID_POINT_X (-1000000.0f)

/* ---- Callback types ---------------------------------------------------- */

/* Messages: type (SR_MSG_*), sub-type, data, text (may be null). */
typedef int32_t(SR_API_CALL *SRMessageCB)(SRSensorRecord *r, int32_t msgType, int32_t subMsgType,
                                          int32_t msgData, const char *msgText);

/* Live camera frame: height x width bytes, row after row. */
typedef int32_t(SR_API_CALL *SRLiveImageCB)(SRSensorRecord *r, int32_t imageType, int32_t reserved,
                                            int32_t height, int32_t width, const uint8_t *frame);

/* Profile-image packet: profiles x width values per block. The profile block is
   writable (the receiver may filter it in place); a block the image type does
   not carry holds zeros. metaDataSize is bytes per profile, 0 without
   meta-data. */
typedef int32_t(SR_API_CALL *SRPilImageCB)(SRSensorRecord *r, int32_t imageType, int32_t reserved,
                                           int32_t profiles, int32_t width, uint16_t *profile,
                                           uint16_t *intensity, uint16_t *laserLineThickness,
                                           int32_t metaDataSize, const uint8_t *metaData);

/* Height-map (ZMap) packet: profiles x width values per block; resolutions in
   millimetres. */
typedef int32_t(SR_API_CALL *SRZilImageCB)(SRSensorRecord *r, int32_t imageType, int32_t profiles,
                                           int32_t width, float verticalResolution,
                                           float horizontalResolution, uint16_t *zmap,
                                           uint16_t *intensity, uint16_t *laserLineThickness,
                                           float reserved);

/* Point-cloud packet of pointCount points: coordinates x, y, z per point in
   millimetres; any array may be null. */
typedef int32_t(SR_API_CALL *SRPointCloudCB)(SRSensorRecord *r, int32_t reserved,
                                             uint32_t pointCount, int32_t profiles,
                                             const float *coordinates, const uint16_t *intensity,
                                             const uint16_t *laserLineThickness,
                                             const uint32_t *profileIndex,
                                             const uint32_t *columnIndex);

/* ---- Library ----------------------------------------------------------- */

SR_API_EXPORT int32_t SR_API_CALL SR_API_Initalize(SRMessageCB messageCallback);
SR_API_EXPORT int32_t SR_API_CALL SR_API_GetAPIVersion(char **versionText);
SR_API_EXPORT int32_t SR_API_CALL SR_API_Exit(void);
/* Text for a status this library returned; leaves *text null for any other.
   The text stays valid until SR_API_Exit. */
SR_API_EXPORT int32_t SR_API_CALL SR_API_GetErrorMsg(int32_t status, char **text);
SR_API_EXPORT int32_t SR_API_CALL SR_API_RegisterLiveImageCB(SRLiveImageCB callback);
SR_API_EXPORT int32_t SR_API_CALL SR_API_RegisterPilImageCB(SRPilImageCB callback);
SR_API_EXPORT int32_t SR_API_CALL SR_API_RegisterZilImageCB(SRZilImageCB callback);
SR_API_EXPORT int32_t SR_API_CALL SR_API_RegisterPointCloudCB(SRPointCloudCB callback);

/* ---- Connection -------------------------------------------------------- */

SR_API_EXPORT int32_t SR_API_CALL SR_API_ConnectSensor(SRSensorRecord *r, int32_t timeout);
SR_API_EXPORT int32_t SR_API_CALL SR_API_DisconnectSensor(SRSensorRecord *r);
/* model: 32 bytes, partNumber: 16 bytes, both NUL-terminated on success. */
SR_API_EXPORT int32_t SR_API_CALL SR_API_GetSensorModelName(SRSensorRecord *r, char *model,
                                                            char *partNumber);
SR_API_EXPORT int32_t SR_API_CALL SR_API_SetSmartXccelerate(SRSensorRecord *r, int32_t on);

/* ---- Settings ---------------------------------------------------------- */

SR_API_EXPORT int32_t SR_API_CALL SR_API_LoadParameterSetFromFile(SRSensorRecord *r,
                                                                  const char *path);
SR_API_EXPORT int32_t SR_API_CALL SR_API_SendParameterSetToSensor(SRSensorRecord *r);
SR_API_EXPORT int32_t SR_API_CALL SR_API_LoadCalibrationDataFromSensor(SRSensorRecord *r);
SR_API_EXPORT int32_t SR_API_CALL SR_API_SetImageAcquisitionType(SRSensorRecord *r, int32_t type);
SR_API_EXPORT int32_t SR_API_CALL SR_API_SetNumberOfProfilesToCapture(SRSensorRecord *r,
                                                                      int32_t profiles);
SR_API_EXPORT int32_t SR_API_CALL SR_API_GetNumberOfProfilesToCapture(SRSensorRecord *r,
                                                                      uint32_t *profiles);
SR_API_EXPORT int32_t SR_API_CALL SR_API_SetPacketSize(SRSensorRecord *r, int32_t profiles);
SR_API_EXPORT int32_t SR_API_CALL SR_API_GetPacketSize(SRSensorRecord *r, uint32_t *profiles);
SR_API_EXPORT int32_t SR_API_CALL SR_API_SetPacketTimeOut(SRSensorRecord *r, int32_t ms);
SR_API_EXPORT int32_t SR_API_CALL SR_API_GetPacketTimeOut(SRSensorRecord *r, int32_t *ms);
SR_API_EXPORT int32_t SR_API_CALL SR_API_SetTransportResolution(SRSensorRecord *r,
                                                                float millimetres);
SR_API_EXPORT int32_t SR_API_CALL SR_API_GetTransportResolution(SRSensorRecord *r,
                                                                float *millimetres);
SR_API_EXPORT int32_t SR_API_CALL SR_API_SetROI(SRSensorRecord *r, int32_t originX, int32_t width,
                                                int32_t originY, int32_t height);
SR_API_EXPORT int32_t SR_API_CALL SR_API_GetROI(SRSensorRecord *r, int32_t *originX, int32_t *width,
                                                int32_t *originY, int32_t *height);
SR_API_EXPORT int32_t SR_API_CALL SR_API_SetGain(SRSensorRecord *r, int32_t enabled, int32_t gain);
SR_API_EXPORT int32_t SR_API_CALL SR_API_SetExposureTime(SRSensorRecord *r, int32_t index,
                                                         int32_t microseconds);
SR_API_EXPORT int32_t SR_API_CALL SR_API_GetExposureTime(SRSensorRecord *r, int32_t index,
                                                         int32_t *microseconds);
/* Profiles per second that the current exposure and region allow. */
SR_API_EXPORT int32_t SR_API_CALL SR_API_GetMaximumScanRate(SRSensorRecord *r,
                                                            int32_t *profilesPerSecond);
SR_API_EXPORT int32_t SR_API_CALL SR_API_SetTiltCorrectionPitch(SRSensorRecord *r, float degrees);
SR_API_EXPORT int32_t SR_API_CALL SR_API_SetDataTriggerExternalTriggerParameters(SRSensorRecord *r,
                                                                                 int32_t divider,
                                                                                 int32_t delay,
                                                                                 int32_t direction);
SR_API_EXPORT int32_t SR_API_CALL SR_API_SetMetaDataExportEnabled(SRSensorRecord *r, bool enabled);
SR_API_EXPORT int32_t SR_API_CALL SR_API_StartAcquisition(SRSensorRecord *r);
SR_API_EXPORT int32_t SR_API_CALL SR_API_StopAcquisition(SRSensorRecord *r);

/* ---- Filters (in place when source == target) -------------------------- */

/* Median over kernelX x kernelY (odd, >= 1) neighbours, `passes` times;
   borders repeat the nearest pixel. */
SR_API_EXPORT int32_t SR_API_CALL SR_API_MedianFilter(int32_t kernelX, int32_t kernelY,
                                                      int32_t passes, int32_t width, int32_t height,
                                                      uint16_t *source, uint16_t *target);
/* Smoothing of levels 0 (none) to 4 (strongest). */
SR_API_EXPORT int32_t SR_API_CALL SR_API_SmoothImage(uint16_t *image, int32_t width, int32_t height,
                                                     int32_t level);

#ifdef __cplusplus
}
#endif

#endif /* SR_API_H */
