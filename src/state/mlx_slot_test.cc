#include "state/mlx_slot.h"

#include <atomic>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace vantorel {
namespace {

namespace asio = boost::asio;

// One thread only: if a waiter blocked its thread the holder could never
// release and run() would not return. Waiters must enter in arrival order.
TEST(MlxSlotConcurrency, WaitersEnterInOrderWithoutBlockingTheThread) {
  asio::io_context io;
  MlxSlot slot;
  std::vector<int> order;

  auto holder = [&]() -> asio::awaitable<void> {
    auto guard = co_await slot.acquire();
    order.push_back(0);
    asio::steady_timer timer(io, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);  // others queue meanwhile
    order.push_back(100);
  };
  auto waiter = [&](int n) -> asio::awaitable<void> {
    auto guard = co_await slot.acquire();
    order.push_back(n);
    // Give a later waiter a chance to overtake if the hand-over were unfair.
    co_await asio::post(io, asio::use_awaitable);
  };
  asio::co_spawn(io, holder(), asio::detached);
  for (int n = 1; n <= 5; ++n) asio::co_spawn(io, waiter(n), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 100, 1, 2, 3, 4, 5}));
}

TEST(MlxSlotConcurrency, ExcludesAcrossThreadsAndKeepsTheRecord) {
  asio::thread_pool pool(8);
  MlxSlot slot;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  long counter = 0;  // guarded by the slot alone

  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto guard = co_await slot.acquire();
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      ++counter;
      if (i % 50 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      inside.fetch_sub(1);
    }
    done.fetch_add(1);
  };
  for (int t = 0; t < 16; ++t) asio::co_spawn(pool, task(), asio::detached);
  pool.join();
  EXPECT_EQ(done.load(), 16);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, 16 * 200);

  // The slot is free again and the record is reachable through a guard.
  asio::io_context io;
  bool empty = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto guard = co_await slot.acquire();
    empty = !guard.record().has_value();
  }, asio::detached);
  io.run();
  EXPECT_TRUE(empty);
}

}  // namespace
}  // namespace vantorel
