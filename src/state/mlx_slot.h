// The MLX slot: the one local model server process of "This Computer" on a
// Mac, held in the application state. It holds nothing or one
// LocalMlxServer record behind an asynchronous mutex.
//
// Thread rules: any thread or coroutine may call acquire(); a command that
// waits for the slot gives up its worker thread instead of blocking it, and
// waiters are let in one at a time in the order they asked. The record may
// be read or replaced only through a Guard, and a Guard may be dropped on
// any thread. Never hold the settings lock while holding the slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "exec/child_process.h"

namespace vantorel {

/// How long a fresh MLX server gets to answer: attempts × interval.
struct MlxTiming {
  int attempts = 120;
  std::chrono::milliseconds interval{1000};
};

/// The running local MLX server: its process (killed when the record is
/// discarded), the model folder it serves and the port it listens on.
struct LocalMlxServer {
  ChildProcess process;
  std::string model;
  std::uint16_t port = 0;
  /// When the process was started, for how long it has been up.
  std::chrono::steady_clock::time_point started;
};

/// Holds at most one LocalMlxServer behind an asynchronous mutex.
class MlxSlot {
 public:
  class Guard;

  MlxSlot() = default;
  MlxSlot(const MlxSlot&) = delete;
  MlxSlot& operator=(const MlxSlot&) = delete;
  /// Discards the record, which kills its process. No Guard may be alive.
  ~MlxSlot();

  /// Waits (without blocking a thread) until the slot is free and takes it.
  /// Waiters are served first come, first served; the coroutine resumes on
  /// its own executor. Not cancellable: a waiter always gets the slot.
  boost::asio::awaitable<Guard> acquire();

 private:
  friend class Guard;
  /// A parked acquire(): resumes its coroutine on the coroutine's executor.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct WaiterFor;

  /// Hands the slot to the first waiter, or marks it free.
  void release();

  std::mutex mutex_;  ///< guards locked_ and waiters_ only, never held while a waiter runs
  bool locked_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
  std::optional<LocalMlxServer> record_;
};

/// Exclusive access to the slot's record until destroyed.
class MlxSlot::Guard {
 public:
  Guard(Guard&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  Guard& operator=(Guard&&) = delete;
  ~Guard() {
    if (slot_) slot_->release();
  }

  std::optional<LocalMlxServer>& record() { return slot_->record_; }

 private:
  friend class MlxSlot;
  explicit Guard(MlxSlot& slot) : slot_(&slot) {}
  MlxSlot* slot_;
};

}  // namespace vantorel
