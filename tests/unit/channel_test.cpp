// Channels: order, close detection on both sides, and many producers and consumers.
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vantorel {
namespace {

// Values arrive in send order, and try_recv reports Value and fills v with the oldest one, so the
// later recv must still see 2.
TEST(Channel, FifoAndCloseWhenSendersGone) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), Receiver<int>::TryStatus::Value);
  EXPECT_EQ(v, 1);
  { auto drop = std::move(tx); }
  // Queued values are still delivered after the last sender left.
  EXPECT_EQ(rx.recv(), std::optional<int>(2));
  // With the queue drained and no sender left, recv returns nullopt instead of waiting, and
  // try_recv reports Closed, which is a different status from Empty.
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv(v), Receiver<int>::TryStatus::Closed);
}

TEST(Channel, SendFailsWhenReceiversGone) {
  // Moving rx into a local of the inner block drops the only receiver when that block ends, so the
  // channel has nobody to deliver to and send returns false.
  auto [tx, rx] = make_channel<int>(1);
  { auto drop = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(Channel, EmptyIsNotClosed) {
  // tx stays alive, so an empty queue is reported as Empty rather than Closed.
  auto [tx, rx] = make_channel<int>();
  int v;
  EXPECT_EQ(rx.try_recv(v), Receiver<int>::TryStatus::Empty);
}

TEST(Channel, ManyProducersManyConsumersLoseNothing) {
  auto [tx, rx] = make_channel<int>();
  constexpr int kProducers = 4, kPerProducer = 20000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 3; ++i) {
    // Each consumer holds its own copy of rx. Its loop ends only when recv returns nullopt, which
    // needs every copy of tx gone.
    consumers.emplace_back([&sum, &count, r = rx] {
      while (auto v = r.recv()) {
        sum += *v;
        ++count;
      }
    });
  }
  {
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      // Each producer captures its own copy of tx. That copy lives in the thread's callable and is
      // released when the thread finishes.
      producers.emplace_back([t = tx] {
        for (int i = 1; i <= kPerProducer; ++i) t.send(i);
      });
    }
    // The producers are joined inside this block, so every value has been sent before the original
    // tx is dropped and the consumers can see the channel close.
    for (auto& t : producers) t.join();
  }
  { auto drop = std::move(tx); }
  for (auto& t : consumers) t.join();
  EXPECT_EQ(count.load(), kProducers * kPerProducer);
  // Each producer sends 1..20000, which sums to 20000 * 20001 / 2 = 200010000; four producers give
  // 800040000, and 80000 values in all.
  EXPECT_EQ(sum.load(), long(kProducers) * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(Channel, OneSlotBlocksUntilTaken) {
  // With room for one value, the thread's send of 2 waits until the first recv frees the slot; s
  // keeps a sender alive until then.
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::thread t([s = tx] { s.send(2); });
  EXPECT_EQ(rx.recv(), std::optional<int>(1));
  EXPECT_EQ(rx.recv(), std::optional<int>(2));
  t.join();
}

}  // namespace
}  // namespace vantorel
