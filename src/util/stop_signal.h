// The stop request of one call in flight: a command that can be stopped
// (a streaming call) holds one, and cancel_call, the end of the headless
// tool's input or the window's close set it.
//
// Work reacts on its own executor: a subscription names the executor its
// action runs on (the socket's or the coroutine's), so the action may touch
// what only that executor may touch (close a socket, cancel a timer). An
// action never runs after its subscription was dropped, provided both are
// used on that one executor (a strand, or the coroutine's own).
//
// Thread rules: request_stop() and stop_requested() may be called from any
// thread at any time; subscribe() from the executor it names.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vantorel {

class StopSignal {
 public:
  /// Keeps an action subscribed; dropping it (on the action's executor)
  /// means the action will not run.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

   private:
    friend class StopSignal;
    struct Entry;
    explicit Subscription(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    std::shared_ptr<Entry> entry_;
  };

  /// Asks the work to stop: every subscribed action is posted to its
  /// executor once. Later calls do nothing.
  void request_stop();
  bool stop_requested() const;

  /// Runs `action` on `executor` when a stop is requested (posted at once
  /// when it already was).
  Subscription subscribe(boost::asio::any_io_executor executor, std::function<void()> action);

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<Subscription::Entry>> entries_;
};

/// Completes when `signal` asks to stop (at once if it already did);
/// cancelling the wait (the losing side of an `||`) ends it too. Race a
/// piece of work against it to end that work at a stop: its sockets close
/// and its processes end as for any cancelled operation.
boost::asio::awaitable<void> until_stop_requested(std::shared_ptr<StopSignal> signal);

}  // namespace vantorel
