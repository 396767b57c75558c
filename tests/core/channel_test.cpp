#include "core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace orvel;
using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndEndsWhenLastSenderGoes) {
    auto [tx, rx] = unbounded_channel<int>();
    auto tx2 = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx2.send(2));
    tx.reset();
    EXPECT_EQ(rx.recv(), 1);
    tx2.reset();
    EXPECT_EQ(rx.recv(), 2);  // queued items outlive the senders
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
    auto [tx, rx] = unbounded_channel<int>();
    EXPECT_TRUE(tx.receiver_alive());
    rx.close();
    EXPECT_FALSE(tx.send(1));
    EXPECT_FALSE(tx.receiver_alive());
}

TEST(Channel, ReceiveWithTimeLimit) {
    auto [tx, rx] = unbounded_channel<int>();
    int out = 0;
    EXPECT_EQ(rx.recv_for(20ms, out), RecvStatus::Timeout);
    std::thread t([&tx = tx] {
        std::this_thread::sleep_for(10ms);
        tx.send(5);
        tx.reset();
    });
    EXPECT_EQ(rx.recv_for(5s, out), RecvStatus::Item);
    EXPECT_EQ(out, 5);
    EXPECT_EQ(rx.recv_for(5s, out), RecvStatus::Closed);
    t.join();
}

TEST(Channel, BoundedSendWaitsForRoomAndWakesWhenReceiverLeaves) {
    auto [tx, rx] = bounded_channel<int>(2);
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx.send(2));
    std::atomic<bool> third_sent{false};
    std::thread producer([&, &tx = tx] { third_sent = tx.send(3); });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(third_sent.load());  // full: the producer waits
    EXPECT_EQ(rx.recv(), 1);
    producer.join();
    EXPECT_TRUE(third_sent.load());

    std::atomic<int> result{-1};
    std::thread blocked([&, &tx = tx] { result = tx.send(4) ? 1 : 0; });
    std::this_thread::sleep_for(30ms);
    rx.close();  // a sender waiting for room must not wait forever
    blocked.join();
    EXPECT_EQ(result.load(), 0);
}

TEST(Channel, ManyProducersLoseNothing) {
    auto [tx, rx] = bounded_channel<int>(8);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([p, s = tx]() mutable {
            for (int i = 0; i < 1000; ++i) s.send(p * 1000 + i);
        });
    }
    tx.reset();
    long sum = 0;
    int n = 0;
    while (auto v = rx.recv()) {
        sum += *v;
        ++n;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(n, 4000);
    EXPECT_EQ(sum, 3999L * 4000 / 2);
}
