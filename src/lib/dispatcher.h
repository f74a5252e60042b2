// The command table and the call bridge's native end.
//
// dispatch() takes a command name and its JSON arguments object, decodes the
// arguments (a missing, null or ill-typed argument fails the call with a text
// naming it, before the command runs) and runs the command:
//  - inline commands (get_settings, save_settings, platform_info) run on the
//    calling thread before dispatch() returns; callers keep them on one
//    thread (the window's event thread, or the headless tool's reader);
//  - every other command runs as its own task on the worker pool; dispatch()
//    returns at once and the reply arrives on a pool thread.
// `reply` is called exactly once. Calls are never serialised.
#pragma once

#include <functional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "lib/app_state.h"
#include "lib/outcome.h"

namespace vantorel {

using ReplyFn = std::function<void(Outcome)>;

class Dispatcher {
 public:
  Dispatcher(AppState& state, boost::asio::any_io_executor pool);

  void dispatch(std::string_view command, const Json& args, ReplyFn reply);

  /// True when `command` runs inline (on the caller's thread).
  static bool runs_inline(std::string_view command);

 private:
  AppState& state_;
  boost::asio::any_io_executor pool_;
};

}  // namespace vantorel
