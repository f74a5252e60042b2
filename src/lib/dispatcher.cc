/*
 * Turns a command name and JSON arguments into one handler run and one reply. Both entry points
 * take the same steps: find the row, decode the arguments, look up the server if the row takes
 * one, run the handler; a failure at a step ends the call with its text. Dispatcher::dispatch
 * answers through a callback and spawns non-inline work on the pool, while run_named_command
 * awaits it inside the caller's coroutine. The tasks own their decoded arguments but hold the
 * AppState by reference, so the state must outlive them.
 */
#include "lib/dispatcher.h"

#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "lib/call_arguments.h"
#include "settings/server_lookup.h"

namespace vantorel {

namespace {

// Rethrows to recover the exception's type, so `error` must not be null. An exception whose what()
// is "disk full" gives "Internal error: disk full"; one not derived from std::exception gives the
// bare text.
std::string internal_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("Internal error: ") + e.what();
  } catch (...) {
    return "Internal error.";
  }
}

// Fills in the call's server; returns the lookup's error text, if any.
std::optional<std::string> resolve_server(AppState& state, bool takes_server, DecodedCall& decoded) {
  // For such rows `decoded.call.server` stays as decoding left it.
  if (!takes_server) return std::nullopt;
  auto found = lookup_server(state.settings, decoded.server_id);
  if (auto* error = std::get_if<std::string>(&found)) return std::move(*error);
  decoded.call.server = std::get<Server>(std::move(found));
  return std::nullopt;
}

// An exception from the handler passes through here: dispatch() turns it into a failed outcome,
// run_named_command lets it reach its awaiter.
Outcome inline_call(AppState& state, InlineHandler handler, bool takes_server, DecodedCall decoded) {
  if (auto error = resolve_server(state, takes_server, decoded)) return Outcome::failure(*error);
  return handler(state, std::move(decoded.call));
}

// The server is looked up when the task starts, so a call sees the settings
// as they are when it runs, like every other read of the settings.
Task<Outcome> pool_task(AppState& state, PoolHandler handler, bool takes_server, DecodedCall decoded) {
  if (auto error = resolve_server(state, takes_server, decoded)) co_return Outcome::failure(*error);
  co_return co_await handler(state, std::move(decoded.call));
}

Task<Outcome> stream_task(AppState& state, StreamHandler handler, bool takes_server, DecodedCall decoded,
                          CallStream stream) {
  if (auto error = resolve_server(state, takes_server, decoded)) co_return Outcome::failure(*error);
  co_return co_await handler(state, std::move(decoded.call), std::move(stream));
}

// Carries a streaming call's events to its caller until the reply goes:
// an event sent later (by work the handler left behind) is dropped.
class EventGate {
 public:
  explicit EventGate(EventFn on_event) : on_event_(std::move(on_event)) {}
  void send(Json event) {
    // The lock is held while the callback runs, so close() waits for an event being delivered. The
    // callback must not send through the same gate, since this mutex is not recursive.
    std::lock_guard lock(mutex_);
    if (!closed_ && on_event_) on_event_(std::move(event));
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  EventFn on_event_;
};

}  // namespace

// `command` and `args` are taken by value so that the coroutine frame owns them across
// suspensions. The lookup gets no extra rows, unlike the one in dispatch().
Task<Outcome> run_named_command(AppState& state, std::string command, Json args) {
  const CommandRow* row = find_command(command);
  if (!row) co_return Outcome::failure("Unknown command: " + command + ".");
  auto decoded = decode_arguments(row->arguments, args);
  if (auto* error = std::get_if<std::string>(&decoded)) co_return Outcome::failure(*error);
  const bool takes_server = (row->arguments & kServerId) != 0;
  auto call = std::get<DecodedCall>(std::move(decoded));
  if (const auto* handler = std::get_if<InlineHandler>(&row->handler)) {
    co_return inline_call(state, *handler, takes_server, std::move(call));
  }
  if (const auto* handler = std::get_if<StreamHandler>(&row->handler)) {
    // Events are discarded here, and the stop signal is a fresh one that is not entered in
    // `state.calls`.
    co_return co_await stream_task(state, *handler, takes_server, std::move(call),
                                   CallStream{[](Json) {}, std::make_shared<StopSignal>()});
  }
  co_return co_await pool_task(state, std::get<PoolHandler>(row->handler), takes_server, std::move(call));
}

Dispatcher::Dispatcher(AppState& state, boost::asio::any_io_executor pool, std::span<const CommandRow> extra_rows)
    : state_(state), pool_(std::move(pool)), extra_rows_(extra_rows) {}

void Dispatcher::dispatch(std::string_view command, const Json& raw_args, ReplyFn reply) {
  dispatch(CallOrigin{}, command, raw_args, std::move(reply));
}

void Dispatcher::dispatch(CallOrigin origin, std::string_view command, const Json& raw_args, ReplyFn reply) {
  const CommandRow* row = find_command(command, extra_rows_);
  if (!row) return reply(Outcome::failure("Unknown command: " + std::string(command) + "."));
  auto decoded = decode_arguments(row->arguments, raw_args);
  if (auto* error = std::get_if<std::string>(&decoded)) return reply(Outcome::failure(*error));
  DecodedCall call = std::get<DecodedCall>(std::move(decoded));
  const bool takes_server = (row->arguments & kServerId) != 0;

  if (const auto* handler = std::get_if<InlineHandler>(&row->handler)) {
    Outcome outcome;
    // The reply is sent outside the try: if `reply` itself threw inside it, the catch would lead
    // to a second reply.
    try {
      outcome = inline_call(state_, *handler, takes_server, std::move(call));
    } catch (...) {
      outcome = Outcome::failure(internal_error(std::current_exception()));
    }
    return reply(std::move(outcome));
  }
  if (const auto* handler = std::get_if<StreamHandler>(&row->handler)) {
    // Recorded before the task is spawned, so a stop request made right after dispatch() returns
    // already finds the call.
    auto [key, stop] = state_.calls.add(origin.id);
    auto gate = std::make_shared<EventGate>(std::move(origin.on_event));
    CallStream stream{[gate](Json event) { gate->send(std::move(event)); }, std::move(stop)};
    boost::asio::co_spawn(boost::asio::make_strand(pool_),
                          stream_task(state_, *handler, takes_server, std::move(call), std::move(stream)),
                          [reply = std::move(reply), gate, key, &calls = state_.calls](std::exception_ptr error,
                                                                                       Outcome outcome) {
                            // Order matters: once the gate is shut and the entry is gone, the
                            // caller hears the reply with nothing of the call left behind. The
                            // lambda refers to the state's `calls`, not to the dispatcher, which
                            // may be destroyed before the task ends.
                            gate->close();
                            calls.forget(key);
                            if (error) return reply(Outcome::failure(internal_error(error)));
                            reply(std::move(outcome));
                          });
    return;
  }
  boost::asio::co_spawn(pool_, pool_task(state_, std::get<PoolHandler>(row->handler), takes_server, std::move(call)),
                        [reply = std::move(reply)](std::exception_ptr error, Outcome outcome) {
                          // After an exception `outcome` is just a default value, so `error` has
                          // to be looked at first.
                          if (error) return reply(Outcome::failure(internal_error(error)));
                          reply(std::move(outcome));
                        });
}

}  // namespace vantorel
