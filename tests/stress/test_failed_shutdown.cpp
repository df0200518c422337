// A failing SR_API_Exit leaves the vendor library running with the records
// of the sensors it still had connected. The bridge destroys its sensors all
// the same (free_sensor_manager never fails); the records SR_API still holds
// must stay valid until a later SR_API_Exit succeeds.
#include <gtest/gtest.h>

#include <string>

#include "SR_API.h"
#include "stress_support.hpp"

namespace {

TEST(FailedShutdown, RecordsStayValidUntilSrApiReallyShutsDown) {
    stress::SilencedLog silenced;
    for (const bool acquiring : {false, true}) {
        SCOPED_TRACE(acquiring ? "acquiring" : "connected");
        const std::string address = acquiring ? "10.3.0.2" : "10.3.0.1";
        veltrane_sensor_manager *manager = sensor_manager_create();
        ASSERT_NE(manager, nullptr);
        veltrane_sensor *sensor = sensor_create(manager, "failed-exit", 0, address.c_str(), 40);
        ASSERT_EQ(sensor_try_connect(sensor, 5), 0);
        if (acquiring) {
            sensor_configure_3d_image_acquisition(sensor, 10, SR_ACQ_PROFILE);
            sensor_start_acquisition(sensor);
            ASSERT_EQ(stress::takeBridgeFailure(), "");
        }
        ASSERT_EQ(SRSim_FailNext("SR_API_Exit", -5, "exit refused", 1), SRSIM_OK);
        free_sensor_manager(manager);  // logs the failure, destroys the sensor
        EXPECT_EQ(stress::takeBridgeFailure(), "");

        // SR_API is still up: the next manager's teardown really shuts it
        // down, which ends the old record's connection.
        veltrane_sensor_manager *next = sensor_manager_create();
        ASSERT_NE(next, nullptr) << stress::takeBridgeFailure();
        free_sensor_manager(next);
        const SRSimStats stats = stress::simStats(address);
        EXPECT_FALSE(stats.connected);
        EXPECT_FALSE(stats.acquiring);
    }
}

}  // namespace
