// Runs one coroutine to completion from a plain test body.
//
// Thread rules: blocks the calling thread until the task ends; the task
// runs on a private thread pool that is joined before returning.
#pragma once

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace vantorel::testing {

/// Runs `task` on a fresh pool of `threads` threads and returns its value.
template <class T>
T run_task(boost::asio::awaitable<T> task, int threads = 2) {
  boost::asio::thread_pool pool(threads);
  auto future = boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future);
  T value = future.get();
  pool.join();
  return value;
}

}  // namespace vantorel::testing
