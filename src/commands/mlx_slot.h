// The MLX slot: the one local model server process of "This Computer" on a
// Mac, held in the application state.
//
// Thread rules: the slot is guarded by an asynchronous mutex; a command that
// waits for it gives up its worker thread instead of blocking it. Never hold
// the settings lock while holding the slot.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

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
};

/// Holds at most one LocalMlxServer behind an asynchronous mutex.
class MlxSlot {
 public:
  class Guard;

  MlxSlot() = default;
  MlxSlot(const MlxSlot&) = delete;
  MlxSlot& operator=(const MlxSlot&) = delete;

  /// Waits (without blocking a thread) until the slot is free and takes it.
  boost::asio::awaitable<Guard> acquire();

 private:
  friend class Guard;
  void release();

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
  std::optional<LocalMlxServer> record_;
};

/// Exclusive access to the slot's record until destroyed.
class MlxSlot::Guard {
 public:
  explicit Guard(MlxSlot& slot) : slot_(&slot) {}
  Guard(Guard&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  Guard& operator=(Guard&&) = delete;
  ~Guard() {
    if (slot_) slot_->release();
  }

  std::optional<LocalMlxServer>& record() { return slot_->record_; }

 private:
  MlxSlot* slot_;
};

}  // namespace vantorel
