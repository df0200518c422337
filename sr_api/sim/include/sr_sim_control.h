/*
 * Control of the virtual sensor, for tests and scripts (the Python module
 * corvane_sim wraps these). Not part of SR_API: the sensor maker's library
 * has none of them.
 *
 * `address` names the virtual sensor of the record with that ipAddress that
 * most recently made an SR_API call.
 *
 * Every function may be called from any thread. The delivery functions run
 * the callback on the sensor's delivery thread and return after it returned.
 * Results: SRSIM_OK or one of the SRSIM_* failures below; SRSim_LastError()
 * then gives a text for the failure (per calling thread).
 */
#ifndef SR_SIM_CONTROL_H
#define SR_SIM_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#include "SR_API.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SRSIM_OK 0
#define SRSIM_UNKNOWN_ADDRESS 1  /* no record with that address made a call */
#define SRSIM_NO_CALLBACK 2      /* no such callback registered */
#define SRSIM_NOT_INITIALISED 3  /* SR_API is not initialised (or was shut down) */
#define SRSIM_BAD_ARGUMENT 4     /* null or inconsistent argument */
#define SRSIM_NOT_TRIGGER_MODE 5 /* the sensor is not in external data-trigger mode */
#define SRSIM_BUFFER_TOO_SMALL 6 /* SRSim_GetJournal: *required gives the size */
#define SRSIM_INTERNAL 7

typedef struct SRSimStats {
    uint64_t profiles_delivered; /* generated and injected */
    uint64_t packets_delivered;  /* generated and injected */
    uint64_t images_delivered;   /* generated images completed */
    uint64_t injected_packets;
    uint64_t messages_delivered;
    uint64_t
        packets_dropped; /* generated while no callback was registered, or too large for memory */
    uint64_t trigger_pulses;
    uint64_t acquisitions_started;
    int32_t acquiring;
    int32_t connected;
} SRSimStats;

/* Text of the last failure of an SRSim_ call on this thread (never null). */
SR_API_EXPORT const char *SRSim_LastError(void);

/* Forgets injected failures, absent addresses and the journal. */
SR_API_EXPORT void SRSim_Reset(void);
/* The next `times` calls of `function` return `status` without doing
   anything; text (may be null) is what SR_API_GetErrorMsg then gives. */
SR_API_EXPORT int32_t SRSim_FailNext(const char *function, int32_t status, const char *text,
                                     int32_t times);
/* The journal, entries separated by '\n', NUL-terminated. */
SR_API_EXPORT int32_t SRSim_GetJournal(char *buffer, size_t capacity, size_t *required);
SR_API_EXPORT void SRSim_ClearJournal(void);
SR_API_EXPORT int32_t SRSim_SetPresent(const char *address, int32_t present);

SR_API_EXPORT int32_t SRSim_SendMessage(const char *address, int32_t msgType, int32_t subType,
                                        int32_t data, const char *text, int32_t *result);
/* Blocks of profiles x width values; a null block is passed as zeros. */
SR_API_EXPORT int32_t SRSim_DeliverProfilePacket(const char *address, int32_t imageType,
                                                 int32_t profiles, int32_t width,
                                                 const uint16_t *profile, const uint16_t *intensity,
                                                 const uint16_t *laserLineThickness,
                                                 int32_t *result);
SR_API_EXPORT int32_t SRSim_DeliverZmapPacket(const char *address, int32_t imageType,
                                              int32_t profiles, int32_t width, const uint16_t *zmap,
                                              const uint16_t *intensity,
                                              const uint16_t *laserLineThickness,
                                              float verticalResolution, float horizontalResolution,
                                              int32_t *result);
SR_API_EXPORT int32_t SRSim_DeliverLiveFrame(const char *address, int32_t height, int32_t width,
                                             const uint8_t *frame, int32_t *result);
/* Arrays of pointCount points (coordinates 3 floats each); null arrays are
   passed as null. */
SR_API_EXPORT int32_t SRSim_DeliverPointCloud(const char *address, uint32_t pointCount,
                                              int32_t profiles, const float *coordinates,
                                              const uint16_t *intensity,
                                              const uint16_t *laserLineThickness,
                                              const uint32_t *profileIndex,
                                              const uint32_t *columnIndex, int32_t *result);
/* External trigger pulses: positive forward, negative backward. */
SR_API_EXPORT int32_t SRSim_Trigger(const char *address, int32_t pulses);
SR_API_EXPORT int32_t SRSim_GetStats(const char *address, SRSimStats *stats);

#ifdef __cplusplus
}
#endif

#endif /* SR_SIM_CONTROL_H */
