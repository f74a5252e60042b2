// Runs one native command through the dispatcher, exactly as the page's
// call would, from a plain test body.
//
// Thread rules: blocks the calling thread until the reply; pool commands
// run on a private thread pool that is joined before returning.
#pragma once

#include <future>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "lib/dispatcher.h"

namespace vantorel::testing {

/// Dispatches `command` with `args` on `state` and returns its reply.
inline Outcome call_command(AppState& state, std::string_view command, const Json& args, int threads = 2) {
  boost::asio::thread_pool pool(threads);
  Dispatcher dispatcher(state, pool.get_executor());
  std::promise<Outcome> reply;
  dispatcher.dispatch(command, args, [&reply](Outcome outcome) { reply.set_value(std::move(outcome)); });
  Outcome outcome = reply.get_future().get();
  pool.join();
  return outcome;
}

/// The arguments of a command that takes only `serverId`.
inline Json server_args(std::string_view server_id) { return Json{{"serverId", server_id}}; }

}  // namespace vantorel::testing
