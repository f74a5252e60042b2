/*
 * Delivers one stop request to the subscribed actions, each on its own executor. The signal keeps
 * only weak pointers, and the Subscription owns the entry. Under one mutex, subscribe either
 * records the entry or sees that the stop already happened, so no stop can slip between the two.
 */
#include "util/stop_signal.h"

#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantorel {

namespace asio = boost::asio;

struct StopSignal::Subscription::Entry {
  asio::any_io_executor executor;
  std::function<void()> action;
  // Read and written on `executor` only: a posted action checks it there.
  bool active = true;
};

StopSignal::Subscription& StopSignal::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // A handler already posted shares the old entry, so letting go of the pointer would not be
    // enough to silence it.
    if (entry_) entry_->active = false;
    entry_ = std::move(other.entry_);
  }
  return *this;
}

StopSignal::Subscription::~Subscription() {
  if (entry_) entry_->active = false;
}

void StopSignal::request_stop() {
  std::vector<std::shared_ptr<Subscription::Entry>> due;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& weak : entries_) {
      if (auto entry = weak.lock()) due.push_back(std::move(entry));
    }
    entries_.clear();
  }
  for (auto& entry : due) {
    // The handler owns the entry, so the entry outlives a dropped subscription. `active` is read
    // when the handler runs, not when it is posted.
    asio::post(entry->executor, [entry] {
      if (entry->active) entry->action();
    });
  }
}

bool StopSignal::stop_requested() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

StopSignal::Subscription StopSignal::subscribe(asio::any_io_executor executor, std::function<void()> action) {
  auto entry = std::make_shared<Subscription::Entry>(Subscription::Entry{std::move(executor), std::move(action)});
  bool already = false;
  {
    std::lock_guard lock(mutex_);
    already = stopped_;
    if (!already) {
      std::erase_if(entries_, [](const auto& weak) { return weak.expired(); });
      entries_.push_back(entry);
    }
  }
  if (already) {
    asio::post(entry->executor, [entry] {
      if (entry->active) entry->action();
    });
  }
  return Subscription(std::move(entry));
}

asio::awaitable<void> until_stop_requested(std::shared_ptr<StopSignal> signal) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  // Declared after the timer and so destroyed before it. If the stop already happened, the cancel
  // is posted rather than run here, where no wait exists yet for it to end.
  auto subscription = signal->subscribe(executor, [&timer] { timer.cancel(); });
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace vantorel
