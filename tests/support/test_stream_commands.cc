/*
 * Provides two streaming commands and the table that offers them to a dispatcher. One relays
 * server-sent events from an HTTP exchange; the other keeps a child process running until it ends
 * or a stop is requested. Both are coroutines that send events through the call's stream and
 * return a final outcome.
 */
#include "support/test_stream_commands.h"

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "endpoint/event_stream.h"
#include "exec/child_process.h"
#include "http/http_client.h"
#include "lib/call_arguments.h"

namespace vantorel::testing {

namespace {

const char* ending_name(HttpResult::Ending ending) {
  switch (ending) {
    case HttpResult::Ending::Complete: return "complete";
    case HttpResult::Ending::Stopped: return "stopped";
    case HttpResult::Ending::TimedOut: return "timedOut";
    case HttpResult::Ending::Failed: return "failed";
  }
  return "?";
}

// "unix:/tmp/a.sock" gives the path /tmp/a.sock. Anything else is taken as "tcp:" plus a number,
// so "tcp:8080" gives port 8080; stoi throws if no number follows.
HttpEndpoint endpoint_of(const std::string& spec) {
  if (spec.starts_with("unix:")) return HttpEndpoint::unix_socket(spec.substr(5));
  return HttpEndpoint::loopback(static_cast<std::uint16_t>(std::stoi(spec.substr(4))));
}

// The call and stream are taken by value, so they live in the coroutine frame across suspensions.
Task<Outcome> stream_events(AppState&, Call call, CallStream stream) {
  EventStreamReader reader;
  int events = 0;
  auto on_event = [&](std::string_view data) {
    ++events;
    stream.send(Json{{"data", std::string(data)}});
  };
  HttpLimits limits;
  limits.idle = std::chrono::seconds(3);
  HttpRequest request;
  request.target = call.prompt;
  request.bearer = "test-key";
  HttpResult result = co_await http_exchange(endpoint_of(call.name), request, limits, stream.stop,
                                             [&](std::string_view piece) { reader.feed(piece, on_event); });
  // finish may still deliver events through on_event, so it runs before the count is read, and
  // only after a complete response.
  if (result.ending == HttpResult::Ending::Complete) reader.finish(on_event);
  co_return Outcome::success(Json{{"ending", ending_name(result.ending)},
                                  {"status", result.status},
                                  {"events", events},
                                  {"error", result.error}});
}

Task<Outcome> stream_sleep(AppState&, Call call, CallStream stream) {
  using namespace boost::asio::experimental::awaitable_operators;
  stream.send(Json{{"started", true}});
  // With sh -c, the argument after the script becomes $0, so the file name needs no quoting inside
  // it. exec keeps the shell's pid, so the recorded number is that of sleep itself.
  CommandLine sleeper{"sh", {"-c", "echo $$ > \"$0\"; exec sleep 300", call.name}};
  // The first side to finish wins and the other is cancelled; index 1 means the stop request came
  // first.
  auto ended = co_await (run_command(sleeper, std::chrono::minutes(5)) || until_stop_requested(stream.stop));
  co_return Outcome::success(Json{{"stopped", ended.index() == 1}});
}

// Static storage keeps the span returned below valid for the whole run.
const std::array kRows = {
    CommandRow{"stream_events", kName | kPrompt, StreamHandler{stream_events}},
    CommandRow{"stream_sleep", kName, StreamHandler{stream_sleep}},
};

}  // namespace

std::span<const CommandRow> test_stream_commands() { return kRows; }

}  // namespace vantorel::testing
