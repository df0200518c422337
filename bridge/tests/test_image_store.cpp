// The image store without SR_API: records handed out per thread, clearing,
// and the signal that ends waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "image_store.hpp"
#include "wait_signal.hpp"

using veltrane::ImageStore;
using veltrane::SensorImageData;
using veltrane::WaitEnd;
using veltrane::WaitSignal;

namespace {

constexpr int32_t kWidth = 8;
constexpr int32_t kHeight = 4;

// One complete profile record of `value`s, added as a callback would.
void addComplete(ImageStore &store, uint16_t value) {
    const std::vector<uint16_t> block(kWidth * kHeight, value);
    ImageStore::Assignment assignment = store.assign(kWidth, kHeight, 1, kHeight);
    assignment.record->profile.append(block.data(), kWidth * kHeight);
    store.recordFilled(*assignment.record);
}

std::weak_ptr<SensorImageData> newest(ImageStore &store) { return store.records().back(); }

}  // namespace

TEST(HandOuts, ARecordHandedOutSurvivesAClearUntilItsThreadAsksAgain) {
    ImageStore store;
    addComplete(store, 7);
    const std::weak_ptr<SensorImageData> first = newest(store);
    SensorImageData *handle = store.handOutNewestComplete();
    ASSERT_EQ(handle, first.lock().get());

    store.clear();
    ASSERT_FALSE(first.expired());
    std::vector<uint16_t> buffer(kWidth * kHeight);
    EXPECT_EQ(handle->profile.copyTo(buffer.data(), kWidth * kHeight), kWidth * kHeight);
    EXPECT_EQ(buffer, std::vector<uint16_t>(kWidth * kHeight, 7));

    // Asking again lets the first one go, also when nothing is complete.
    EXPECT_EQ(store.handOutNewestComplete(), nullptr);
    EXPECT_TRUE(first.expired());
}

TEST(HandOuts, EachThreadKeepsItsOwnRecordAndAThreadThatEndsLetsGo) {
    ImageStore store;
    addComplete(store, 1);
    const std::weak_ptr<SensorImageData> older = newest(store);
    ASSERT_NE(store.handOutNewestComplete(), nullptr);  // this thread keeps `older`

    std::promise<void> handedOut, cleared;
    std::thread other([&] {
        addComplete(store, 2);
        EXPECT_NE(store.handOutNewestComplete(), nullptr);  // the newer one
        handedOut.set_value();
        cleared.get_future().wait();
    });
    handedOut.get_future().wait();
    const std::weak_ptr<SensorImageData> newer = newest(store);
    store.clear();
    EXPECT_FALSE(older.expired());
    EXPECT_FALSE(newer.expired());
    cleared.set_value();
    other.join();
    // The other thread ended: its record went with it; this thread's stays.
    EXPECT_TRUE(newer.expired());
    EXPECT_FALSE(older.expired());
}

TEST(HandOuts, AThreadThatEndsAfterTheStoreTouchesNothing) {
    std::promise<void> handedOut, storeGone;
    auto store = std::make_unique<ImageStore>();
    addComplete(*store, 3);
    const std::weak_ptr<SensorImageData> record = newest(*store);
    std::thread other([&] {
        EXPECT_NE(store->handOutNewestComplete(), nullptr);
        handedOut.set_value();
        storeGone.get_future().wait();
    });
    handedOut.get_future().wait();
    store.reset();  // the record goes with the store
    EXPECT_TRUE(record.expired());
    storeGone.set_value();
    other.join();
}

TEST(HandOuts, FetchesOnOneThreadWhileAnotherClearsGetWholeRecords) {
    ImageStore store;
    std::atomic<bool> stop{false};
    std::thread clearer([&] {
        for (uint16_t value = 1; !stop.load(); value = static_cast<uint16_t>(value % 500 + 1)) {
            addComplete(store, value);
            store.clear();
        }
    });
    std::vector<uint16_t> buffer(kWidth * kHeight);
    // Each record handed out is whole, whatever the other thread clears
    // meanwhile (the clear between hand-out and copy is the test above).
    for (int round = 0; round < 20000; ++round) {
        SensorImageData *handle = store.handOutNewestComplete();
        if (handle == nullptr) continue;
        ASSERT_EQ(handle->profile.copyTo(buffer.data(), kWidth * kHeight), kWidth * kHeight);
        for (uint16_t v : buffer) ASSERT_EQ(v, buffer[0]);
    }
    stop = true;
    clearer.join();
}

TEST(ImageStore, TheWaitLooksAtTheRecordAtItsPosition) {
    ImageStore store;
    EXPECT_FALSE(store.isComplete(0));
    addComplete(store, 1);
    store.assign(kWidth, 1, 1, kHeight);  // a second record, incomplete
    EXPECT_TRUE(store.isComplete(0));
    EXPECT_FALSE(store.isComplete(1));
    EXPECT_FALSE(store.isComplete(2));
    EXPECT_EQ(store.fullImageCount(), 1);
    EXPECT_EQ(store.size(), 2u);
}

TEST(WaitSignal, EndsOnlyTheWaitsBegunBeforeAnEnding) {
    WaitSignal signal;
    const WaitSignal::Ticket before = signal.begin();
    EXPECT_FALSE(signal.endedSince(before));
    signal.end(WaitEnd::kStopped);
    signal.end(WaitEnd::kConnectionLost);
    const WaitSignal::Ticket after = signal.begin();
    // The first ending after the ticket decides.
    EXPECT_EQ(signal.endedSince(before).reason, WaitEnd::kStopped);
    EXPECT_EQ(signal.endedSince(before).text, "ENDED: Acquisition stopped!");
    EXPECT_FALSE(signal.endedSince(after));
    signal.end(WaitEnd::kCancelled);
    EXPECT_EQ(signal.endedSince(after).reason, WaitEnd::kCancelled);
}

TEST(WaitSignal, TheFirstEndingOfAWaitOutlivesManyLaterOnes) {
    WaitSignal signal;
    const WaitSignal::Ticket ticket = signal.begin();
    signal.end(WaitEnd::kDisconnected);
    for (int i = 0; i < 100; ++i) signal.end(WaitEnd::kCancelled);
    // Only a few endings are kept: a wait this far behind reads the oldest
    // kept, still an ending.
    EXPECT_TRUE(signal.endedSince(ticket));
}

TEST(WaitSignal, AnEndingForGoodEndsEveryWaitAndKeepsItsText) {
    WaitSignal signal;
    signal.end(WaitEnd::kStopped);
    signal.endForGood(WaitEnd::kDetached, "FATAL: first");
    signal.endForGood(WaitEnd::kShutDown, "later");
    const veltrane::WaitEnding ending = signal.endedSince(signal.begin());
    EXPECT_EQ(ending.reason, WaitEnd::kDetached);
    EXPECT_EQ(ending.text, "FATAL: first");
}

TEST(WaitSignal, ASleepEndsWithTheEndingNotTheDeadline) {
    WaitSignal signal;
    const WaitSignal::Ticket ticket = signal.begin();
    std::thread ender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        signal.end(WaitEnd::kCancelled);
    });
    const auto start = std::chrono::steady_clock::now();
    signal.sleepUntil(start + std::chrono::hours(1), ticket);
    // A generous bound: without the ending this sleep lasts an hour.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(5));
    ender.join();
    // A change that is no ending does not cut a sleep short.
    const WaitSignal::Ticket next = signal.begin();
    signal.notifyChange();
    const auto shortStart = std::chrono::steady_clock::now();
    signal.sleepUntil(shortStart + std::chrono::milliseconds(30), next);
    EXPECT_GE(std::chrono::steady_clock::now() - shortStart, std::chrono::milliseconds(30));
}
