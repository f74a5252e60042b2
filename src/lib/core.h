// The core object: the application state, the worker pool and the
// dispatcher, built together and torn down in the one safe order. The
// window and the headless tool each own one and hand it every call.
//
// Thread rules: call() and dispatch() may be called from one thread at a
// time, the thread that inline commands run on (the window's event thread,
// or the headless tool's reader); replies of pool commands arrive on pool
// threads. Destroying the core stops the pool first, abandoning commands
// still running (their processes are ended), then closes the shared SSH
// connections, and only then drops the state they use.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/thread_pool.hpp>

#include "lib/dispatcher.h"
#include "state/app_state.h"

namespace vantorel {

class Core {
 public:
  /// Loads (or writes default) settings in `config_dir` and starts a pool
  /// of at least four threads. Never fails: a bad settings file yields the
  /// defaults. `extra_rows` add commands beside the table (tests only).
  Core(const std::filesystem::path& config_dir, const HostProfile& profile,
       std::span<const CommandRow> extra_rows = {});
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  /// The same for the product: the configuration folder of this user.
  /// Fails only when that folder cannot be determined.
  static std::variant<std::unique_ptr<Core>, std::string> for_this_user(const HostProfile& profile);

  /// Runs one call given as an envelope ({"command", "args"}); a malformed
  /// envelope is refused through `reply` like any failing call.
  void call(const Json& envelope, ReplyFn reply);
  /// The same for a caller that names its calls and takes events.
  void call(CallOrigin origin, const Json& envelope, ReplyFn reply);

  /// Asks every streaming call in flight to stop; each still replies.
  void stop_all_calls();

  /// Runs `command` with `args`; see Dispatcher.
  void dispatch(std::string_view command, const Json& args, ReplyFn reply);
  void dispatch(CallOrigin origin, std::string_view command, const Json& args, ReplyFn reply);

  AppState& state() { return *state_; }

 private:
  // Declaration order is teardown order reversed: the dispatcher goes
  // first, then the pool (joined), then the state.
  std::unique_ptr<AppState> state_;
  boost::asio::thread_pool pool_;
  Dispatcher dispatcher_;
};

}  // namespace vantorel
