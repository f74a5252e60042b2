// The call bridge's native end: dispatch() finds a command's row in the
// command table, decodes the arguments (a missing, null or ill-typed
// argument fails the call with a text naming it, before the command runs),
// resolves `serverId` for rows that take it, and runs the handler:
//  - inline rows run on the calling thread before dispatch() returns;
//    callers keep them on one thread (the window's event thread, or the
//    headless tool's reader);
//  - pool rows run as their own task on the worker pool; dispatch() returns
//    at once and the reply arrives on a pool thread;
//  - streaming rows run like pool rows, each on a strand of its own, and
//    may send events first (through the origin's `on_event`, on a pool
//    thread, in order, never after the reply). They are recorded in the
//    state's calls in flight under the origin's id until they reply, so
//    cancel_call and a front end that goes away can stop them.
// `reply` is called exactly once. Calls are never serialised.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "commands/outcome.h"
#include "lib/command_table.h"
#include "state/app_state.h"
#include "util/json.h"

namespace vantorel {

using ReplyFn = std::function<void(Outcome)>;
using EventFn = std::function<void(Json)>;

/// Who made a call: the id it gave (cancel_call names it) and where its
/// events go. Without `on_event` a streaming call's events are dropped.
struct CallOrigin {
  std::optional<Json> id;
  EventFn on_event;
};

/// Runs `command` with `args` inside the calling coroutine, through the
/// same table, decoding and server lookup as Dispatcher::dispatch (an inline
/// command runs right away). For callers that are coroutines themselves.
boost::asio::awaitable<Outcome> run_named_command(AppState& state, std::string command, Json args);

class Dispatcher {
 public:
  /// `extra_rows` come before the command table (tests add commands so).
  Dispatcher(AppState& state, boost::asio::any_io_executor pool, std::span<const CommandRow> extra_rows = {});

  void dispatch(std::string_view command, const Json& args, ReplyFn reply);
  void dispatch(CallOrigin origin, std::string_view command, const Json& args, ReplyFn reply);

 private:
  AppState& state_;
  boost::asio::any_io_executor pool_;
  std::span<const CommandRow> extra_rows_;
};

}  // namespace vantorel
