// The log sink: the lines standard output would get, whole per thread,
// never handed over under one of the library's locks, and a setter that
// waits for the calls of the sink it replaces.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "c_interface_support.hpp"
#include "locks.hpp"
#include "log.hpp"

using namespace interface_support;

namespace {

// Collects the sink's lines.
class Lines {
public:
    // Static, because the library takes a plain function and hands the object back through
    // `context`. The line comes zero-terminated, and `length` leaves the terminator out.
    static void sink(void *context, const char *line, int32_t length) {
        auto *self = static_cast<Lines *>(context);
        EXPECT_EQ(std::strlen(line), static_cast<std::size_t>(length));
        std::lock_guard guard(self->lock_);
        self->lines_.emplace_back(line, static_cast<std::size_t>(length));
    }
    // Returns a copy made under the lock, so a test may look while other threads still log.
    std::vector<std::string> taken() {
        std::lock_guard guard(lock_);
        return lines_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// The sink is set for the life of the object, standard output after it.
class SinkSet {
public:
    SinkSet(veltrane_log_sink sink, void *context) { veltrane_set_log_sink(sink, context); }
    // The sink keeps the address of `lines`, so declare the Lines before the SinkSet: it is then
    // destroyed after it.
    explicit SinkSet(Lines &lines) : SinkSet(&Lines::sink, &lines) {}
    // The setter waits for running calls of the old sink, so none of them on another thread can
    // touch the Lines once this returns.
    ~SinkSet() { veltrane_set_log_sink(nullptr, nullptr); }
    SinkSet(const SinkSet &) = delete;
    SinkSet &operator=(const SinkSet &) = delete;
};

// Every line must be closed: "a\nb\n" gives a and b and ends with `begin` at the size, 4, whereas
// "a\nb" gives only a and fails the check below.
std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        lines.push_back(text.substr(begin, end - begin));
    }
    EXPECT_EQ(begin, text.size()) << "a line left open: " << text.substr(begin);
    return lines;
}

// A session through the C interface whose every line is whole on its own
// thread: the callers' lines, and SR_API's thread running ZMap callbacks
// (which end their lines) one after the other.
void session(const char *address) {
    veltrane_sensor_manager *manager = sensor_manager_create();
    veltrane_sensor *sensor = sensor_create(manager, "logged", 0, address, 40);
    ASSERT_EQ(sensor_try_connect(sensor, 60), 0);
    sensor_configure_3d_image_acquisition(sensor, 4, SR_ACQ_ZMAP);
    sensor_apply_parameter_set(sensor);
    sensor_enable_meta_data_export(sensor, true);
    internals(sensor).numberOfExpectedProfiles = 4;
    const std::vector<uint16_t> block(2 * 16, 500);
    for (int packet = 0; packet < 2; ++packet) {
        int32_t result = -1;
        ASSERT_EQ(SRSim_DeliverZmapPacket(address, 11, 2, 16, block.data(), block.data(), nullptr,
                                          0.5f, 0.25f, &result),
                  SRSIM_OK);
        ASSERT_EQ(result, 0);
    }
    sensor_wait_for_acquisition_cycle(sensor, 1, 1000, 1);
    sensor_stop_acquisition(sensor);
    sensor_disconnect(sensor);
    free_sensor_manager(manager);
    EXPECT_EQ(takeError(), "");
}

}  // namespace

TEST(LogSink, GetsTheLinesStandardOutputWould) {
    ::testing::internal::CaptureStdout();
    // The run without a sink provides the reference. Both runs must log the same text, so a logged
    // line that contained something particular to one run, such as its address, would break the
    // comparison.
    session(freshAddress().c_str());
    const std::string standardOutput = ::testing::internal::GetCapturedStdout();

    Lines lines;
    ::testing::internal::CaptureStdout();
    {
        SinkSet set(lines);
        session(freshAddress().c_str());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // nothing beside the sink
    const std::vector<std::string> expected = splitLines(standardOutput);
    EXPECT_EQ(lines.taken(), expected);
    // The session wrote what it should: a whole ZMap packet's lines among them.
    EXPECT_NE(std::find(expected.begin(), expected.end(),
                        "New sensor image created: 1 ### (zmap & intensity zmap image)"),
              expected.end());
    EXPECT_EQ(expected.back(), "teardown API");
}

TEST(LogSink, ALineAProfileCallbackLeavesOpenComesWhenItReturns) {
    // Set up before the sink and destroyed after it, so what the Manager logs at either end stays
    // out of `lines`.
    Manager manager;
    veltrane_sensor *sensor = manager.expecting(2);
    Lines lines;
    {
        SinkSet set(lines);
        ASSERT_EQ(deliverProfile(sensor, 1, 1, 4, 1), 0);
        ASSERT_EQ(deliverProfile(sensor, 1, 1, 4, 1), 0);  // joins: writes nothing
        // Two profiles fill an image, so the third delivery finds the first image full and opens
        // the second.
        ASSERT_EQ(deliverProfile(sensor, 1, 1, 4, 1), 0);
    }
    // The blank at the end shows that the callback did not end the line itself.
    EXPECT_EQ(lines.taken(), (std::vector<std::string>{"New sensor image created: 1 ### ",
                                                       "New sensor image created: 2 ### "}));
}

TEST(LogSink, EachThreadsLinesComeWholeAndInOrder) {
    Lines lines;
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    {
        SinkSet set(lines);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) {
                    veltrane::log::piece("thread ", t, " line ", i);
                    veltrane::log::flushedPiece(" .");
                    veltrane::log::line(" end");
                }
            });
        }
        for (auto &thread : threads) thread.join();
    }
    // The next line number due from each thread. Lines of different threads may come in any
    // mixture, but those of one thread must count up from 0.
    std::vector<int> next(kThreads, 0);
    const std::vector<std::string> taken = lines.taken();
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const std::string &line : taken) {
        int t = -1, i = -1;
        // Room for the seven characters sscanf may store and the terminator. " . end" has six, so
        // a line with anything more after it fails the comparison.
        char tail[8] = {};
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d%7[^\n]", &t, &i, tail), 3) << line;
        ASSERT_EQ(std::string(tail), " . end") << line;
        // Must stop the test before `t` is used as an index.
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]++) << line;
    }
}

TEST(LogSink, NoLineReachesTheSinkWhileItsThreadHoldsALockOfTheLibrary) {
    Lines lines;
    SinkSet set(lines);
    veltrane::CriticalSectionEx outer, inner;
    {
        veltrane::ScopedLock first(outer);
        veltrane::log::line("under two locks");
        {
            veltrane::ScopedLock second(inner);
            veltrane::log::line("under both");
        }
        // Only the inner lock has been given back by now. Both lines must wait until the thread
        // holds none, and then come in the order they were logged.
        EXPECT_TRUE(lines.taken().empty());
    }
    EXPECT_EQ(lines.taken(), (std::vector<std::string>{"under two locks", "under both"}));
}

// A sink that takes a caller's lock (as a Python sink takes the interpreter
// lock), while the caller holding that lock waits for the session lock that
// a free holds while it logs: handed over under the session lock, the line
// would deadlock both. In a child process: a deadlock ends there.
TEST(LogSinkDeathTest, ASinkThatTakesACallersLockDoesNotDeadlockTheLibrary) {
    // This style runs the test binary afresh for the child, so threads of the parent cannot
    // disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(60);  // a deadlock ends the child
            static std::recursive_mutex interpreter;
            static std::atomic<bool> inSink{false};
            Manager keeper;
            auto other = std::make_unique<Manager>();
            other->connected("freed");  // its free stops and disconnects it, logging under the lock
            veltrane_set_log_sink(
                [](void *, const char *, int32_t) {
                    // Set before taking the lock: the main thread holds `interpreter` until it has
                    // seen this flag, so after the lock it would come too late.
                    inSink = true;
                    // Blocks until sensor_manager_create has returned on the main thread. If the
                    // freeing thread still held the session lock here, neither could go on and the
                    // alarm would end the child.
                    std::lock_guard guard(interpreter);
                },
                nullptr);
            interpreter.lock();
            std::thread freeing([&] { other->free(); });
            while (!inSink.load()) std::this_thread::yield();
            // Needs the session lock: free only once the free has let it go.
            veltrane_sensor_manager *made = sensor_manager_create();
            interpreter.unlock();
            freeing.join();
            free_sensor_manager(made);
            veltrane_set_log_sink(nullptr, nullptr);
            std::exit(made != nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LogSink, ASetterWaitsForTheCallsOfTheSinkItReplaces) {
    static std::promise<void> entered, release;
    // A promise can be fulfilled only once, so a repeated run of the test needs new ones. They are
    // static because a lambda passed as a plain function cannot capture.
    entered = std::promise<void>();
    release = std::promise<void>();
    static std::shared_future<void> released;
    released = release.get_future().share();
    veltrane_set_log_sink(
        [](void *, const char *, int32_t) {
            // A second call would throw here, so only one line may reach this sink.
            entered.set_value();
            released.wait();
        },
        nullptr);
    std::thread logging([] { veltrane::log::line("into the old sink"); });
    // The setter must start while the old sink is known to be running, or there would be nothing
    // for it to wait for.
    entered.get_future().wait();
    Lines lines;
    std::future<void> setting =
        std::async(std::launch::async, [&] { veltrane_set_log_sink(&Lines::sink, &lines); });
    // A timeout means that the setter has not returned. It runs on its own thread because this one
    // still has to release the sink.
    EXPECT_EQ(setting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    setting.get();
    logging.join();
    veltrane::log::line("into the new sink");
    veltrane_set_log_sink(nullptr, nullptr);
    EXPECT_EQ(lines.taken(), std::vector<std::string>{"into the new sink"});
}

TEST(LogSink, ASinkMayLogAndReplaceItself) {
    static Lines *collected = nullptr;
    Lines lines;
    collected = &lines;
    veltrane_set_log_sink(
        [](void *, const char *line, int32_t length) {
            // Lines::sink has given its mutex back when it returns, so the logging below may enter
            // the sink again without blocking on it.
            Lines::sink(collected, line, length);
            // Answers one exact text only. "logged by the sink" matches neither condition, which
            // ends the recursion.
            if (std::string(line) == "log from the sink") veltrane::log::line("logged by the sink");
            // This call belongs to the sink being replaced, so the setter must not wait for it, or
            // it would wait for itself.
            if (std::string(line) == "remove the sink") veltrane_set_log_sink(nullptr, nullptr);
        },
        nullptr);
    veltrane::log::line("log from the sink");
    veltrane::log::line("remove the sink");
    ::testing::internal::CaptureStdout();
    veltrane::log::line("on standard output");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "on standard output\n");
    EXPECT_EQ(lines.taken(), (std::vector<std::string>{"log from the sink", "logged by the sink",
                                                       "remove the sink"}));
}

TEST(LogSink, ALineBegunForTheSinkEndsOnStandardOutputOnceTheSinkIsGone) {
    Lines lines;
    veltrane_set_log_sink(&Lines::sink, &lines);
    // The open line stays with its thread, and where it goes is decided when it ends. The removed
    // sink must not get the first half.
    veltrane::log::piece("begun for the sink, ");
    veltrane_set_log_sink(nullptr, nullptr);
    ::testing::internal::CaptureStdout();
    veltrane::log::line("ended without it");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "begun for the sink, ended without it\n");
    EXPECT_TRUE(lines.taken().empty());
}

TEST(LogSink, ALineThatNeverEndsIsHandedOverInParts) {
    Lines lines;
    SinkSet set(lines);
    const std::string dots(1000, '.');
    // 100,000 bytes without a line end. The 64 KiB mark, 65,536 bytes, is passed with the 66th
    // piece.
    for (int i = 0; i < 100; ++i) veltrane::log::flushedPiece(dots);
    const std::vector<std::string> taken = lines.taken();
    ASSERT_FALSE(taken.empty());
    // Checked before the line ends, because the rest handed over then may be shorter.
    for (const std::string &part : taken) EXPECT_GE(part.size(), 64u * 1024);
    veltrane::log::line();
    std::size_t total = 0;
    for (const std::string &part : lines.taken()) total += part.size();
    // The parts must add up to every byte written, with nothing lost or repeated where the line
    // was cut.
    EXPECT_EQ(total, 100u * dots.size());
}
