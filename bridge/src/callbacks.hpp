// The functions SR_API calls on its own threads. None of them ever runs on
// the caller's thread, none lets an exception out, and each finds its sensor
// through the registry (-1 when no registered sensor has the record).
#pragma once

#include <cstdint>

#include "SR_API.h"

namespace veltrane {

// SR_API's message thread: connection status, information and error messages.
int32_t SR_API_CALL message_callback(SRSensorRecord *record, int32_t msgType, int32_t subMsgType,
                                     int32_t msgData, const char *msgText);
// Called by SR_API through the record for a command it does not know.
int32_t SR_API_CALL unknown_command_callback(SRSensorRecord *record);
// SR_API's delivery threads: image packets and point clouds.
int32_t SR_API_CALL live_image_callback(SRSensorRecord *record, int32_t imageType, int32_t reserved,
                                        int32_t height, int32_t width, const uint8_t *frame);
int32_t SR_API_CALL pil_image_callback(SRSensorRecord *record, int32_t imageType, int32_t reserved,
                                       int32_t profiles, int32_t width, uint16_t *profile,
                                       uint16_t *intensity, uint16_t *laserLineThickness,
                                       int32_t metaDataSize, const uint8_t *metaData);
int32_t SR_API_CALL zil_image_callback(SRSensorRecord *record, int32_t imageType, int32_t profiles,
                                       int32_t width, float verticalResolution,
                                       float horizontalResolution, uint16_t *zmap,
                                       uint16_t *intensity, uint16_t *laserLineThickness,
                                       float reserved);
int32_t SR_API_CALL point_cloud_callback(SRSensorRecord *record, int32_t reserved,
                                         uint32_t pointCount, int32_t profiles,
                                         const float *coordinates, const uint16_t *intensity,
                                         const uint16_t *laserLineThickness,
                                         const uint32_t *profileIndex, const uint32_t *columnIndex);

}  // namespace veltrane
