// The status-returning forms of the steps a program drives: the same lines
// and SR_API calls as the fatal-report exports, a failing call's status instead
// of the fatal report, the start's refusals, and the status texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "c_interface_support.hpp"

using namespace interface_support;

namespace {

// Runs the drive steps of a sensor in two forms against the simulated SR_API and compares the
// status, the log, the journal of calls and the recorded failure. A step goes through run(), which
// gathers these four into a Trace; entries() and anonymous() then make journals comparable between
// sensors. The parameterised tests take their steps from kSteps, while start and connect have
// tests of their own because they differ in calls or refusals. The simulator's journal and its
// armed failures are shared by the whole process, so a test clears the journal or arms a failure
// right before the call it looks at.
constexpr int32_t kRefused = -55;
constexpr int32_t kProfileAcquisition = 0;

// One drive step in both forms. Both take just the sensor and return a status, so run() can treat
// them alike; steps with further arguments are wrapped in lambdas that fix them.
struct Step {
    const char *name;
    std::function<int32_t(veltrane_sensor *)> basic;
    std::function<int32_t(veltrane_sensor *)> statusForm;
};

const char kParameterSet[] = "";  // a path SR_API refuses: the tests compare what both forms do

// An entry added here is picked up by both StatusForm tests. The name becomes part of the test
// name, so it must be unique and made of letters, digits and underscores. The tests also compare
// against "load_parameter_set" and "disconnect" to treat those two steps differently, so renaming
// them means changing the tests too.
const Step kSteps[] = {
    {"load_parameter_set",
     [](veltrane_sensor *s) { return sensor_load_parameters_from_file(s, kParameterSet); },
     [](veltrane_sensor *s) { return veltrane_sensor_load_parameter_set(s, kParameterSet); }},
    {"load_calibration", sensor_load_calibration_data_from_device,
     veltrane_sensor_load_calibration},
    {"apply_parameter_set", sensor_apply_parameter_set, veltrane_sensor_apply_parameter_set},
    {"configure",
     [](veltrane_sensor *s) {
         return sensor_configure_3d_image_acquisition(s, 30, kProfileAcquisition);
     },
     [](veltrane_sensor *s) {
         return veltrane_sensor_configure_image_acquisition(s, 30, kProfileAcquisition);
     }},
    {"stop", sensor_stop_acquisition, veltrane_sensor_stop_acquisition},
    {"disconnect", sensor_disconnect, veltrane_sensor_disconnect},
};

// What one step wrote and called.
struct Trace {
    int32_t result;
    std::string log;
    std::string calls;
    std::string failure;
};

// The journal is cleared first, so calls from creating or connecting the sensor stay out of the
// trace. The failure is taken right after the step, which keeps it from being attributed to a
// later run.
Trace run(const std::function<int32_t(veltrane_sensor *)> &step, veltrane_sensor *sensor) {
    SRSim_ClearJournal();
    ::testing::internal::CaptureStdout();
    Trace trace;
    trace.result = step(sensor);
    trace.failure = takeError();
    trace.log = ::testing::internal::GetCapturedStdout();
    trace.calls = journal();
    return trace;
}

// The journal's entries.
std::vector<std::string> entries(const std::string &calls) {
    std::vector<std::string> lines;
    for (std::size_t begin = 0; begin < calls.size();) {
        // A last line without a newline makes find() return npos, which min() turns into the
        // text's size. For "A\nB\n" begin goes 0, 2, 4 and the loop ends with two entries.
        const std::size_t end = std::min(calls.find('\n', begin), calls.size());
        // Skips empty lines, so an empty journal gives an empty vector.
        if (end > begin) lines.push_back(calls.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

// The journal without the record's name, which differs between sensors.
std::string anonymous(std::string calls, veltrane_sensor *sensor) {
    // The quotes are part of the search text, so a name that is merely the beginning of a longer
    // one is not replaced.
    const std::string name = std::string("\"") + internals(sensor).sensorRecord->name + "\"";
    // Each pass removes one occurrence, and the replacement holds no quote, so the search cannot
    // find it again and the loop ends.
    for (std::size_t at; (at = calls.find(name)) != std::string::npos;)
        calls.replace(at, name.size(), "R");
    return calls;
}

class StatusForm : public ::testing::TestWithParam<Step> {};

}  // namespace

// Uses two sensors because a step such as disconnect changes the one it runs on. The status form
// goes first: in the failing case the basic form makes a fatal report, which ends the session both
// sensors share.
TEST_P(StatusForm, WritesAndCallsWhatTheBasicExportDoes) {
    const Step &step = GetParam();
    Manager manager;
    veltrane_sensor *basic = manager.connected("alike");
    veltrane_sensor *statusForm = manager.connected("alike");
    // Both succeed, except the empty parameter-set path, which both fail.
    const bool fails = std::string(step.name) == "load_parameter_set";
    Trace first = run(step.statusForm, statusForm);
    EXPECT_EQ(first.failure, "");
    Trace second = run(step.basic, basic);
    if (fails) {
        // The same call, then the fatal report.
        EXPECT_LT(first.result, 0);
        EXPECT_EQ(first.log, "");
        EXPECT_NE(second.failure.find("FATAL: "), std::string::npos);
        // The basic form's journal goes on with the calls of the fatal report, so it is cut to the
        // length of the status form's journal. The cut is measured before the names are replaced,
        // which relies on both record names being equally long.
        EXPECT_EQ(anonymous(first.calls, statusForm),
                  anonymous(second.calls.substr(0, first.calls.size()), basic));
    } else {
        EXPECT_EQ(first.result, 0);
        EXPECT_EQ(second.failure, "");
        EXPECT_EQ(first.log, second.log);
        EXPECT_EQ(anonymous(first.calls, statusForm), anonymous(second.calls, basic));
    }
}

// The start is not in kSteps because its two forms do not make the same calls: the status form
// first reads the transport resolution and the region. The rest of the journal, and the log, must
// agree.
TEST(StatusFormStart, CallsWhatTheBasicStartDoesAfterReadingTheGeometry) {
    // External trigger mode: no packet arrives to log or filter meanwhile.
    const std::string params = (std::filesystem::temp_directory_path() /
                                ("veltrane_triggered_" + std::to_string(getpid()) + ".toml"))
                                   .string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a sensor loads it. The process id in its name keeps test processes running side by side from
    // sharing the file.
    std::ofstream(params) << "[trigger]\nmode = \"external\"\n";
    Manager manager;
    veltrane_sensor *basic = manager.connected("alike");
    veltrane_sensor *statusForm = manager.connected("alike");
    for (veltrane_sensor *sensor : {basic, statusForm}) {
        ASSERT_EQ(veltrane_sensor_load_parameter_set(sensor, params.c_str()), 0);
        ASSERT_EQ(veltrane_sensor_configure_image_acquisition(sensor, 10, kProfileAcquisition), 0);
    }
    std::filesystem::remove(params);
    const Trace first = run(veltrane_sensor_start_acquisition, statusForm);
    const Trace second = run(sensor_start_acquisition, basic);
    // Created after both runs, because their logs are compared below and must be captured as they
    // are.
    QuietLog quiet;
    for (veltrane_sensor *sensor : {basic, statusForm}) sensor_stop_acquisition(sensor);
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(first.failure, "");
    EXPECT_EQ(second.failure, "");
    EXPECT_EQ(first.log, second.log);
    // The two extra reads as anonymous() leaves them, with R for the quoted record name. They must
    // come before the calls shared with the basic start.
    const std::string reads =
        "SR_API_GetTransportResolution(R, *) = 0\nSR_API_GetROI(R, *, *, *, *) = 0\n";
    EXPECT_EQ(anonymous(first.calls, statusForm), reads + anonymous(second.calls, basic));
}

// A first run without failures finds out which SR_API calls the step makes; the loop then repeats
// the step once per journal entry with that function failing. A call added to a step is thus
// covered without changing this test.
TEST_P(StatusForm, AFailingCallComesBackAsItsStatusWithoutAReport) {
    const Step &step = GetParam();
    Manager manager;
    veltrane_sensor *sensor = manager.connected("failing");
    // Every SR_API call of the step fails in turn.
    const std::vector<std::string> calls = entries(run(step.statusForm, sensor).calls);
    // The first run has disconnected the sensor, so it must be connected again before the loop can
    // repeat the step.
    if (std::string(step.name) == "disconnect") {
        ASSERT_EQ(sensor_try_connect(sensor, 60), 0);
    }
    for (const std::string &call : calls) {
        // Keeps what precedes the parenthesis: an entry beginning "SR_API_SetROI(" gives
        // "SR_API_SetROI", the form SRSim_FailNext takes.
        const std::string function = call.substr(0, call.find('('));
        // The step ignores this call's status, so a failure there would not come back as the
        // result. Skipping before arming also leaves no pending failure for the next round.
        if (function == "SR_API_SetPacketTimeOut") continue;  // not looked at
        ASSERT_EQ(SRSim_FailNext(function.c_str(), kRefused, "refused", 1), SRSIM_OK);
        const Trace trace = run(step.statusForm, sensor);
        EXPECT_EQ(trace.result, kRefused) << function;
        EXPECT_EQ(trace.failure, "") << function;
        EXPECT_EQ(trace.log.find("FATAL"), std::string::npos) << function;
        EXPECT_EQ(trace.calls.find("SR_API_Exit"), std::string::npos) << function;
        // Nothing is called after it.
        const std::vector<std::string> made = entries(trace.calls);
        // Stops the test here, since back() on an empty vector is undefined.
        ASSERT_FALSE(made.empty());
        // rfind() with position 0 tests for a prefix, and the added parenthesis keeps a longer
        // function name from matching. The failed function must be the last entry, so not even its
        // error text is fetched.
        EXPECT_EQ(made.back().rfind(function + "(", 0), 0u) << trace.calls;
    }
    // The sensor stays usable.
    int32_t exposure = 0;
    EXPECT_EQ(sensor_get_exposure_time(sensor, 0, &exposure), 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, StatusForm, ::testing::ValuesIn(kSteps),
                         [](const auto &info) { return std::string(info.param.name); });

// The first configuration turns roiFrameMode on. The second asks for another acquisition type but
// fails at the number of profiles, and the flag must still be on. The flag may therefore change
// only once the calls have succeeded; otherwise it would no longer match the last accepted
// configuration.
TEST(StatusFormConfigure, AFailureKeepsTheRegionChoice) {
    QuietLog quiet;
    Manager manager;
    veltrane_sensor *sensor = manager.connected();
    constexpr int32_t kLiveImage = 7;  // counts from the region of interest
    ASSERT_EQ(veltrane_sensor_configure_image_acquisition(sensor, 10, kLiveImage), 0);
    ASSERT_TRUE(internals(sensor).roiFrameMode);
    ASSERT_EQ(SRSim_FailNext("SR_API_SetNumberOfProfilesToCapture", kRefused, nullptr, 1),
              SRSIM_OK);
    EXPECT_EQ(veltrane_sensor_configure_image_acquisition(sensor, 10, kProfileAcquisition),
              kRefused);
    EXPECT_TRUE(internals(sensor).roiFrameMode);
}

// Takes one sensor through its states in order, each part building on the one before: not
// connected, acquiring, stopped, connection lost, disconnected. The refusals for a missing
// connection and a running acquisition are also checked against an empty journal, which shows that
// they are decided before SR_API is reached.
TEST(StatusFormStart, RefusesWithoutACallWhenItCannotStart) {
    QuietLog quiet;
    Manager manager;
    veltrane_sensor *sensor = manager.sensor();
    SRSim_ClearJournal();
    EXPECT_EQ(veltrane_sensor_start_acquisition(sensor), VELTRANE_STATUS_NOT_CONNECTED);
    EXPECT_EQ(journal(), "");
    ASSERT_EQ(sensor_try_connect(sensor, 60), 0);
    ASSERT_EQ(veltrane_sensor_configure_image_acquisition(sensor, 10, kProfileAcquisition), 0);
    ASSERT_EQ(veltrane_sensor_start_acquisition(sensor), VELTRANE_STATUS_OK);
    SRSim_ClearJournal();
    EXPECT_EQ(veltrane_sensor_start_acquisition(sensor), VELTRANE_STATUS_ACQUIRING);
    EXPECT_EQ(journal(), "");
    ASSERT_EQ(veltrane_sensor_stop_acquisition(sensor), VELTRANE_STATUS_OK);
    EXPECT_EQ(veltrane_sensor_start_acquisition(sensor), VELTRANE_STATUS_OK);
    // A lost connection (a pulled cable) ends the acquisition.
    ASSERT_EQ(SRSim_SetPresent(addressOf(sensor).c_str(), 0), SRSIM_OK);
    // The loss is noticed on another thread, so the test polls for it instead of checking at once.
    ASSERT_TRUE(eventually([&] { return !internals(sensor).isConnected(); }));
    EXPECT_FALSE(internals(sensor).isAcquiring());
    EXPECT_EQ(veltrane_sensor_start_acquisition(sensor), VELTRANE_STATUS_NOT_CONNECTED);
    ASSERT_EQ(SRSim_SetPresent(addressOf(sensor).c_str(), 1), SRSIM_OK);
    ASSERT_EQ(sensor_try_connect(sensor, 60), 0);
    // Nothing was configured since the reconnection, so the earlier configuration must still be
    // enough to start.
    EXPECT_EQ(veltrane_sensor_start_acquisition(sensor), VELTRANE_STATUS_OK);
    // And a disconnection too.
    ASSERT_EQ(veltrane_sensor_disconnect(sensor), VELTRANE_STATUS_OK);
    ASSERT_EQ(sensor_try_connect(sensor, 60), 0);
    // The disconnection came while the sensor was acquiring. If it left the acquiring state set,
    // this start would be refused with VELTRANE_STATUS_ACQUIRING.
    EXPECT_EQ(veltrane_sensor_start_acquisition(sensor), VELTRANE_STATUS_OK);
    EXPECT_EQ(veltrane_sensor_stop_acquisition(sensor), VELTRANE_STATUS_OK);
}

// The start itself takes over the configured number of profiles. The count is set to 7 and 10 are
// configured: after the refused start it is 7 again, and after the successful one it is 10.
TEST(StatusFormStart, AFailedStartPutsTheCountsBackAndCanStartAgain) {
    QuietLog quiet;
    Manager manager;
    veltrane_sensor *sensor = manager.connected();
    internals(sensor).numberOfExpectedProfiles = 7;
    ASSERT_EQ(veltrane_sensor_configure_image_acquisition(sensor, 10, kProfileAcquisition), 0);
    ASSERT_EQ(SRSim_FailNext("SR_API_StartAcquisition", kRefused, nullptr, 1), SRSIM_OK);
    EXPECT_EQ(veltrane_sensor_start_acquisition(sensor), kRefused);
    EXPECT_EQ(internals(sensor).numberOfExpectedProfiles.load(), 7u);
    EXPECT_FALSE(internals(sensor).isAcquiring());
    EXPECT_EQ(veltrane_sensor_start_acquisition(sensor), VELTRANE_STATUS_OK);
    EXPECT_EQ(internals(sensor).numberOfExpectedProfiles.load(), 10u);
    EXPECT_EQ(veltrane_sensor_stop_acquisition(sensor), VELTRANE_STATUS_OK);
}

// The keeper holds the vendor session open, so freeing the other manager does not shut the library
// down, yet its sensor must refuse to start.
TEST(StatusFormStart, AfterTheSessionEndedItCallsNothing) {
    QuietLog quiet;
    Manager keeper;
    Manager manager;
    veltrane_sensor *sensor = manager.connected();
    // Shares ownership of the sensor, so the handle still points to a living object after its
    // manager is freed.
    std::shared_ptr<veltrane::Sensor> held = internals(sensor).shared_from_this();
    manager.free();
    SRSim_ClearJournal();
    EXPECT_EQ(veltrane_sensor_start_acquisition(sensor), VELTRANE_STATUS_SESSION_ENDED);
    EXPECT_EQ(journal(), "");
}

// The check for a running acquisition and the claim to start one must be a single step. If they
// were separate, two of the four threads could both pass the check. The race depends on timing,
// hence the 20 rounds.
TEST(StatusFormStart, TwoStartsAtOnceStartOnce) {
    QuietLog quiet;
    Manager manager;
    veltrane_sensor *sensor = manager.connected();
    ASSERT_EQ(veltrane_sensor_configure_image_acquisition(sensor, 10, kProfileAcquisition), 0);
    for (int round = 0; round < 20; ++round) {
        // Counted separately, so a thread that gets some other status appears in neither count and
        // the expected 1 and 3 are missed.
        std::atomic<int> started{0}, refused{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                const int32_t status = veltrane_sensor_start_acquisition(sensor);
                if (status == VELTRANE_STATUS_OK) started.fetch_add(1);
                if (status == VELTRANE_STATUS_ACQUIRING) refused.fetch_add(1);
            });
        }
        for (auto &thread : threads) thread.join();
        EXPECT_EQ(started.load(), 1);
        EXPECT_EQ(refused.load(), 3);
        ASSERT_EQ(veltrane_sensor_stop_acquisition(sensor), VELTRANE_STATUS_OK);
    }
}

TEST(StatusText, OwnStatusesSrApiTextsAndNone) {
    Manager manager;
    char text[256];
    // Walks the library's own statuses by value, which relies on them being consecutive from
    // VELTRANE_STATUS_TIMED_OUT up to VELTRANE_STATUS_FAILED.
    for (int32_t status = VELTRANE_STATUS_TIMED_OUT; status <= VELTRANE_STATUS_FAILED; ++status) {
        const int32_t length = veltrane_status_text(status, text, sizeof text);
        EXPECT_GT(length, 0) << status;
        EXPECT_EQ(std::string(text).rfind("Veltrane: ", 0), 0u) << status;
        EXPECT_EQ(static_cast<std::size_t>(length), std::strlen(text));
    }
    // SR_API's own text for a status it returned.
    ASSERT_EQ(SRSim_FailNext("SR_API_SetGain", kRefused, "gain refused by the test", 1), SRSIM_OK);
    veltrane_sensor *sensor = manager.sensor();
    // The failure has to be returned by a real call first, because SR_API gives texts for statuses
    // it has returned.
    ASSERT_EQ(sensor_set_gain(sensor, 1, 3), kRefused);
    EXPECT_EQ(veltrane_status_text(kRefused, text, sizeof text), 24);
    EXPECT_STREQ(text, "gain refused by the test");
    // Cut to the buffer, the whole length returned.
    EXPECT_EQ(veltrane_status_text(kRefused, text, 5), 24);
    EXPECT_STREQ(text, "gain");
    // A null buffer of size 0 asks for the length alone.
    EXPECT_EQ(veltrane_status_text(kRefused, nullptr, 0), 24);
    // No text: -1 and an empty buffer.
    std::strcpy(text, "stale");
    // The buffer was filled beforehand, so the empty string below proves that it was overwritten
    // and not left as it was.
    EXPECT_EQ(veltrane_status_text(0x12345, text, sizeof text), -1);
    EXPECT_STREQ(text, "");
}

// Both sensors start unconnected, and each form makes the connection itself.
TEST(StatusFormConnect, WritesAndCallsWhatTheTryConnectDoes) {
    Manager manager;
    veltrane_sensor *basic = manager.sensor("alike");
    veltrane_sensor *statusForm = manager.sensor("alike");
    const Trace first =
        run([](veltrane_sensor *s) { return veltrane_sensor_connect(s, 60); }, statusForm);
    const Trace second = run([](veltrane_sensor *s) { return sensor_try_connect(s, 60); }, basic);
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(first.failure, "");
    EXPECT_EQ(first.log, second.log);
    // Guards the comparison above, which two empty logs would pass as well.
    EXPECT_NE(first.log.find("sensor model name: "), std::string::npos) << first.log;
    EXPECT_EQ(anonymous(first.calls, statusForm), anonymous(second.calls, basic));
}

// The second sensor is connected beforehand because a fatal report would end the session for both.
// Its connection therefore shows whether the failure stayed a warning.
TEST(StatusFormConnect, AFailingModelNameOnlyWarnsAndTheConnectionGoesOn) {
    Manager manager;
    veltrane_sensor *other = manager.connected("other");
    veltrane_sensor *sensor = manager.sensor("failing");
    ASSERT_EQ(SRSim_FailNext("SR_API_GetSensorModelName", kRefused, "refused", 1), SRSIM_OK);
    const Trace trace =
        run([](veltrane_sensor *s) { return veltrane_sensor_connect(s, 60); }, sensor);
    EXPECT_EQ(trace.result, 0);
    EXPECT_EQ(trace.failure, "");
    EXPECT_EQ(trace.log.find("FATAL"), std::string::npos) << trace.log;
    EXPECT_NE(trace.log.find("WARN: requesting the sensor series failed!"), std::string::npos);
    EXPECT_EQ(trace.calls.find("SR_API_Exit"), std::string::npos) << trace.calls;
    // This call belongs to the connection as well; finding it shows that the steps did not stop at
    // the failed model name.
    EXPECT_NE(trace.calls.find("SR_API_SetSmartXccelerate"), std::string::npos) << trace.calls;
    // Neither sensor lost its session: both go on.
    EXPECT_TRUE(internals(sensor).isConnected());
    EXPECT_TRUE(internals(other).isConnected());
    EXPECT_EQ(veltrane_sensor_disconnect(sensor), VELTRANE_STATUS_OK);
    EXPECT_EQ(veltrane_sensor_disconnect(other), VELTRANE_STATUS_OK);
}

TEST(StatusFormConnect, AFailedConnectionIsItsStatusAndNothingElse) {
    Manager manager;
    veltrane_sensor *sensor = manager.sensor("unanswered");
    ASSERT_EQ(SRSim_FailNext("SR_API_ConnectSensor", kRefused, "refused", 1), SRSIM_OK);
    const Trace trace =
        run([](veltrane_sensor *s) { return veltrane_sensor_connect(s, 60); }, sensor);
    EXPECT_EQ(trace.result, kRefused);
    EXPECT_EQ(trace.failure, "");
    EXPECT_EQ(trace.log, "");
    // The connect call is the one entry: neither the error text nor any further setup is
    // requested.
    EXPECT_EQ(entries(trace.calls).size(), 1u) << trace.calls;
    // The failure was armed for one call, so the same sensor can connect now.
    EXPECT_EQ(veltrane_sensor_connect(sensor, 60), 0);  // and connects afterwards
}
