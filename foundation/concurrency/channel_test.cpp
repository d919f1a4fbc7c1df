#include "foundation/concurrency/channel.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace foundation {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndEndsAfterTheLastSender) {
    auto [tx, rx] = make_channel<int>(4);
    {
        Sender<int> second = tx;
        EXPECT_TRUE(tx.send(1));
        EXPECT_TRUE(second.send(2));
    }
    EXPECT_TRUE(tx.send(3));
    { Sender<int> gone = std::move(tx); }  // the last sender, moved away and dropped
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), 3);  // queued items outlive the senders
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, ReceiverWaitingWakesWhenTheLastSenderGoes) {
    auto [tx, rx] = make_channel<int>(1);
    auto result = std::async(std::launch::async, [&rx] { return rx.recv(); });
    std::this_thread::sleep_for(20ms);
    { Sender<int> last = std::move(tx); }
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), std::nullopt);
}

// A lazy item wakes nobody, yet a receiver asleep before it came gets it, in order with the rest.
TEST(Channel, LazyItemsReachASleepingReceiverInOrder) {
    auto [tx, rx] = make_channel<int>(8);
    for (int lazy : {1, 2}) {
        auto got = std::async(std::launch::async, [&rx] { return rx.recv(); });
        std::this_thread::sleep_for(20ms);  // the receiver is asleep by now, most likely
        EXPECT_TRUE(tx.send_lazy(lazy));
        ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(got.get(), lazy);
    }
    EXPECT_TRUE(tx.send_lazy(3));
    EXPECT_TRUE(tx.send(4));
    EXPECT_TRUE(tx.send_lazy(5));
    EXPECT_EQ(rx.recv(), 3);
    EXPECT_EQ(rx.recv(), 4);
    EXPECT_EQ(rx.recv(), 5);
}

TEST(Channel, SendBlocksWhileFull) {
    auto [tx, rx] = make_channel<int>(2);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    std::atomic<bool> sent{false};
    std::thread producer([&, tx = tx]() mutable {
        EXPECT_TRUE(tx.send(3));
        sent = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(rx.recv(), 1);  // makes room
    producer.join();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), 3);
}

TEST(Channel, ManySendersAllItemsArrive) {
    auto [tx, rx] = make_channel<int>(3);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([p, tx = tx]() mutable {
            for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(p * 1000 + i));
        });
    }
    { Sender<int> drop = std::move(tx); }
    std::vector<int> last(4, -1);
    int count = 0;
    while (auto v = rx.recv()) {
        const int p = *v / 1000;
        EXPECT_GT(*v % 1000, last[p]);  // each sender's order is kept
        last[p] = *v % 1000;
        ++count;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(count, 400);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_FALSE(tx.is_closed());
    { Receiver<int> gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
}

TEST(Channel, BlockedSenderFailsWhenTheReceiverGoes) {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.send(1));
    auto blocked = std::async(std::launch::async, [&tx] { return tx.send(2); });
    std::this_thread::sleep_for(20ms);
    rx.close();
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
}

TEST(Channel, StopTokenCancelsWaitingOnBothEnds) {
    auto [tx, rx] = make_channel<int>(1);
    std::stop_source stop_recv;
    auto recv = std::async(std::launch::async, [&] { return rx.recv(stop_recv.get_token()); });
    std::this_thread::sleep_for(20ms);
    stop_recv.request_stop();
    ASSERT_EQ(recv.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(recv.get(), std::nullopt);

    ASSERT_TRUE(tx.send(1));
    std::stop_source stop_send;
    auto send = std::async(std::launch::async, [&] { return tx.send(2, stop_send.get_token()); });
    std::this_thread::sleep_for(20ms);
    stop_send.request_stop();
    ASSERT_EQ(send.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(send.get());
    // The channel still works after a cancelled wait; the cancelled item was not queued.
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_TRUE(tx.send(3));
    EXPECT_EQ(rx.recv(), 3);
}

TEST(Channel, ZeroCapacityActsAsOne) {
    auto [tx, rx] = make_channel<int>(0);
    EXPECT_TRUE(tx.send(1));
    EXPECT_EQ(rx.recv(), 1);
}

// A queued item whose destructor reaches into the channel (here: it owns a sender of it). Closing the
// receiver must not destroy it under the channel's lock.
struct Reentrant {
    std::function<void()> on_drop;
    Reentrant(std::function<void()> f) : on_drop(std::move(f)) {}
    Reentrant(Reentrant&& other) noexcept : on_drop(std::exchange(other.on_drop, nullptr)) {}
    Reentrant& operator=(Reentrant&&) = delete;
    ~Reentrant() {
        if (on_drop) on_drop();
    }
};

TEST(Channel, ClosingWithQueuedItemsThatTouchTheChannelDoesNotDeadlock) {
    auto [tx, rx] = make_channel<Reentrant>(2);
    auto probe = std::make_shared<Sender<Reentrant>>(tx);
    std::atomic<bool> observed_closed{false};
    ASSERT_TRUE(tx.send(Reentrant([probe, &observed_closed] { observed_closed = probe->is_closed(); })));
    auto done = std::async(std::launch::async, [rx = std::move(rx)]() mutable { rx.close(); });
    if (done.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "closing the receiver deadlocked";
        std::quick_exit(1);
    }
    EXPECT_TRUE(observed_closed.load());
}

// The sender is busy with its own work when the receiver gives up; the receiver returns only after the
// sender has finished and let go of the channel.
TEST(Channel, CloseAndWaitReturnsOnlyAfterTheSendersAreGone) {
    auto [tx, rx] = make_channel<int>(4);
    std::atomic<bool> finished{false};
    std::promise<void> sent_first;
    std::thread worker([tx = std::move(tx), &finished, &sent_first]() mutable {
        (void)tx.send(1);
        sent_first.set_value();
        std::this_thread::sleep_for(200ms);  // work that outlasts the receiver's interest
        EXPECT_FALSE(tx.send(2));
        finished = true;
    });
    sent_first.get_future().wait();
    rx.close_and_wait();
    EXPECT_TRUE(finished.load());
    worker.join();
    rx.close_and_wait();  // a second call has nothing left to wait for
}

}  // namespace
}  // namespace foundation
