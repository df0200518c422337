// The one object that owns what exists once per process: the SR_API
// initialisation, the live managers and their sensors, the sensor registry,
// the sensors parked after a failed SR_API_Exit, the shutting-down state and
// the session generation. Every creation, free and shut-down runs under its
// session lock; the callbacks never take that lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SR_API.h"
#include "mutex.hpp"
#include "sensor_registry.hpp"
#include "thread_annotations.hpp"
#include "wait_signal.hpp"

namespace veltrane {

class Sensor;

// A manager handle as the C interface sees it: a number, never reused, so
// that a freed handle can be told from a live one.
using ManagerHandle = std::uintptr_t;

// The SR_API calls that wait for the callbacks in progress to return. They
// are made only through VendorSession::callAwaitingCallbacks, which first
// releases whatever a callback may be held on, so that no such call waits for
// ever on a callback the library itself holds.
enum class AwaitingCall { kStopAcquisition, kDisconnectSensor, kExit };

class VendorSession {
public:
    // Never destroyed, so that late callbacks at process exit still find it.
    static VendorSession &instance();

    // ---- lifecycle (any thread; serialised on the session lock) ----------
    // Initialises SR_API, logs its version, registers the callbacks. A
    // failing SR_API_Initalize or SR_API_GetAPIVersion is a fatal report.
    ManagerHandle createManager() EXCLUDES(sessionLock_);
    // Unknown, null or freed: nothing. Other managers live: stops and
    // disconnects this manager's connected sensors, takes them out of the
    // registry and destroys their data (their records wait, parked, for a
    // successful SR_API_Exit). The last manager: "teardown API", SR_API_Exit,
    // every sensor destroyed (parked after a failed exit). Never throws.
    void freeManager(ManagerHandle manager) noexcept EXCLUDES(sessionLock_);
    // A sensor of `manager`, or of the session when no live manager has that
    // handle (it then goes with the last manager).
    Sensor *createSensor(ManagerHandle manager, const char *name, int32_t index,
                         const char *ipAddress, uint16_t port) EXCLUDES(sessionLock_);

    // ---- failures ------------------------------------------------------
    // The teardown of the fatal report (`text` its "FATAL: ..." text): ends
    // every session of the process (the waits of the registered sensors end
    // with `text`, connected sensors are stopped and disconnected, the
    // registry is emptied, SR_API_Exit), unless the calling thread's export
    // began in a session that has ended since. Runs under the session lock,
    // also when the calling thread holds it already.
    void endSessionsForReport(const std::string &text);
    // A wait on `sensor` that did not succeed: when an ending reached it
    // since `ticket` or its session ended (checked under the session lock),
    // ends with that ending; else the fatal report with `message`.
    [[noreturn]] void failWait(Sensor &sensor, WaitSignal::Ticket ticket,
                               const std::string &message) EXCLUDES(sessionLock_);

    // ---- SR_API calls that wait for callbacks ----------------------------
    // Releases what the callbacks may be held on (the point-cloud hold-back
    // of `sensor` for a stop or disconnection, of every sensor for the exit),
    // then makes the call. `sensor` is ignored for kExit.
    int32_t callAwaitingCallbacks(AwaitingCall call, Sensor *sensor);

    // SR_API's text for `status` (SR_API_GetErrorMsg), copied under the
    // session lock so that an SR_API_Exit cannot free it meanwhile; false
    // when SR_API gives none.
    bool apiStatusText(int32_t status, std::string &text) EXCLUDES(sessionLock_);

    // ---- any thread, without the session lock -----------------------------
    // The callbacks' lookup.
    std::shared_ptr<Sensor> findSensor(const SRSensorRecord *record) const;
    // Raised before SR_API_Exit, cleared before SR_API_Initalize.
    bool shuttingDown() const { return shuttingDown_.load(); }
    // Raised by every shut-down: work begun under one value can tell that
    // its session ended.
    uint64_t generation() const { return generation_.load(); }

    // Marks the calling thread's export for its whole run: a fatal report
    // made during it never ends a session that began after the export.
    class ExportScope {
    public:
        ExportScope();
        ~ExportScope();
        ExportScope(const ExportScope &) = delete;
        ExportScope &operator=(const ExportScope &) = delete;
    };

private:
    VendorSession() = default;

    // Why a shut-down happens: what the waits of the registered sensors end
    // with, and whether connected sensors are stopped and disconnected first.
    struct ShutDownReason {
        WaitEnd ending;
        std::string text;
        bool windDownConnected;
    };
    // The only teardown: ends the waits of the registered sensors, winds
    // the connected ones down if asked, empties the registry (held callbacks
    // let go), raises the generation and calls SR_API_Exit; after a
    // successful exit the parked sensors go. Returns SR_API_Exit's status.
    int32_t shutDown(const ShutDownReason &reason) REQUIRES(sessionLock_);
    // Other managers live: ends the waits on `sensors`, stops and
    // disconnects those connected in this session, takes them out of the
    // registry and parks them (the caller destroys their data outside the
    // session lock).
    void releaseSensors(const std::vector<std::shared_ptr<Sensor>> &sensors) REQUIRES(sessionLock_);
    void endSessionsLocked(const std::string &text) REQUIRES(sessionLock_);
    void assertSessionLockHeld() const ASSERT_CAPABILITY(sessionLock_);

    class SessionGuard;

    Mutex sessionLock_;
    std::map<ManagerHandle, std::vector<std::shared_ptr<Sensor>>>
        managers_ GUARDED_BY(sessionLock_);
    ManagerHandle lastManagerHandle_ GUARDED_BY(sessionLock_) = 0;
    // Sensors created without a live manager; they go with the last manager.
    std::vector<std::shared_ptr<Sensor>> sessionSensors_ GUARDED_BY(sessionLock_);
    // Sensors whose records SR_API may still know (freed with their manager
    // while others live, or left by a failed SR_API_Exit): their data is
    // gone, the objects stay until an SR_API_Exit succeeds, so that SR_API
    // never writes to a freed record and no new sensor takes its address.
    std::vector<std::shared_ptr<Sensor>> parkedSensors_ GUARDED_BY(sessionLock_);
    SensorRegistry registry_;
    std::atomic<bool> shuttingDown_{false};
    std::atomic<uint64_t> generation_{0};
};

}  // namespace veltrane
