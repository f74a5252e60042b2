#include "state/mlx_slot.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantorel {

namespace asio = boost::asio;

template <class Handler>
struct MlxSlot::WaiterFor final : MlxSlot::Waiter {
  explicit WaiterFor(Handler h) : handler(std::move(h)) {}
  void resume() override { asio::post(std::move(handler)); }
  Handler handler;
};

MlxSlot::~MlxSlot() { record_.reset(); }

asio::awaitable<MlxSlot::Guard> MlxSlot::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(*this);
    }
  }
  // Slow path: park the coroutine's completion handler. The lock may have
  // been released between the check above and here, so the initiation looks
  // again under the mutex before queueing.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        std::unique_lock lock(mutex_);
        if (!locked_) {
          locked_ = true;
          lock.unlock();
          // Never resume the waiter inside its own initiation.
          asio::post(std::move(handler));
          return;
        }
        waiters_.push_back(std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler)));
      },
      asio::use_awaitable);
  // Ownership was handed over by release() (or taken above): locked_ is
  // already true on our behalf.
  co_return Guard(*this);
}

void MlxSlot::release() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Hand the slot straight to the oldest waiter: locked_ stays true, so no
  // late arrival can overtake the queue.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  // Resume it on its own executor, never on the releasing thread's stack.
  next->resume();
}

}  // namespace vantorel
