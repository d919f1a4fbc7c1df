/*
 * Checks the versioned value shared by one sender and its receivers: what counts as unseen, and
 * which of the four wait outcomes comes back. A receiver compares its own seen version with the
 * shared one, so the tests send, copy and wait in a chosen order and look at the result. Tests of
 * a blocked wait run it on a second thread and act on it from the first.
 */
#include "foundation/concurrency/watch.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace foundation {
namespace {

using namespace std::chrono_literals;

TEST(Watch, ReceiversSeeTheLatestValueAndTrackTheirOwnVersion) {
    auto [tx, rx] = make_watch<std::string>("initial");
    EXPECT_EQ(rx.borrow(), "initial");
    EXPECT_FALSE(rx.has_changed());

    EXPECT_TRUE(tx.send("a"));
    // The value starts at version 0 and "a" makes it 1, but `rx` has still seen 0, and so has the
    // copy. After "b" the version is 2; `borrow_and_update` moves `rx` to 2 and leaves the copy at
    // 0.
    WatchReceiver<std::string> copy = rx;  // copies start from the same seen version
    EXPECT_TRUE(tx.send("b"));
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.borrow(), "b");
    EXPECT_TRUE(rx.has_changed());  // borrow does not mark seen
    EXPECT_EQ(rx.borrow_and_update(), "b");
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(copy.has_changed());  // versions are per receiver

    auto late = tx.subscribe();
    EXPECT_FALSE(late.has_changed());
    EXPECT_EQ(late.borrow(), "b");
    EXPECT_EQ(tx.receiver_count(), 3u);
}

TEST(Watch, ChangedReturnsAtOnceForAnUnseenVersionAndMarksIt) {
    auto [tx, rx] = make_watch(0);
    tx.send(1);
    tx.send(2);  // two sends, one change to see
    // The wait compares 2 with the seen 0 and stores 2, so both sends are used up and the next
    // wait runs into its deadline.
    EXPECT_EQ(rx.changed(), WatchWait::Changed);
    EXPECT_EQ(rx.borrow(), 2);
    EXPECT_EQ(rx.changed_until(std::chrono::steady_clock::now() + 10ms), WatchWait::TimedOut);
}

TEST(Watch, WaiterWakesOnSend) {
    auto [tx, rx] = make_watch(0);
    auto waiter = std::async(std::launch::async, [&rx] {
        const auto outcome = rx.changed();
        return std::pair(outcome, rx.borrow());
    });
    // Gives the waiter time to block. Should it start late, it finds version 1 unseen and the
    // outcome is the same.
    std::this_thread::sleep_for(20ms);
    tx.send(5);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), std::pair(WatchWait::Changed, 5));
}

TEST(Watch, SenderGoneIsObservableAfterTheLastUnseenValue) {
    auto [tx, rx] = make_watch(0);
    tx.send(9);
    { auto gone = std::move(tx); }
    // Moving `tx` into a local that ends at once closes the sender and leaves `tx` without shared
    // state, so it must not be used from here on.
    EXPECT_TRUE(rx.sender_gone());
    // A newer version is tested before the sender's end, so value 9 is reported first and the end
    // only on the next call.
    EXPECT_EQ(rx.changed(), WatchWait::Changed);  // the last value is still delivered
    EXPECT_EQ(rx.borrow(), 9);
    EXPECT_EQ(rx.changed(), WatchWait::SenderGone);
}

TEST(Watch, WaiterWakesWhenTheSenderGoes) {
    auto [tx, rx] = make_watch(0);
    auto waiter = std::async(std::launch::async, [&rx] { return rx.changed(); });
    std::this_thread::sleep_for(20ms);
    { auto gone = std::move(tx); }
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    // Nothing was sent, so the version still equals the seen 0 and the sender's end alone wakes
    // the waiter.
    EXPECT_EQ(waiter.get(), WatchWait::SenderGone);
}

TEST(Watch, StopTokenCancelsTheWait) {
    auto [tx, rx] = make_watch(0);
    std::stop_source stop;
    auto waiter = std::async(std::launch::async, [&] {
        // With a deadline an hour away, a result within ten seconds cannot be a timeout.
        return rx.changed_until(std::chrono::steady_clock::now() + 1h, stop.get_token());
    });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), WatchWait::Stopped);
    EXPECT_EQ(rx.changed(stop.get_token()), WatchWait::Stopped);  // already requested: no wait
}

TEST(Watch, SendReportsWhetherAnyReceiverRemains) {
    auto [tx, rx] = make_watch(0);
    { auto gone = std::move(rx); }
    // Moving the receiver leaves the count at 1, and the destructor of `gone` takes it to 0.
    EXPECT_FALSE(tx.send(1));
    EXPECT_EQ(tx.borrow(), 1);  // kept for later subscribers
    EXPECT_EQ(tx.subscribe().borrow(), 1);
}

}  // namespace
}  // namespace foundation
