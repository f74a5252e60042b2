#include "lib/dispatcher.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "commands/commands.h"
#include "lib/call_arguments.h"

namespace vantorel {

namespace {

Task<Outcome> pool_task(AppState& s, std::string_view command, CallArguments a) {
  if (command == "test_connection") return test_connection(s, std::move(a.server_id));
  if (command == "check_docker") return check_docker(s, std::move(a.server_id));
  if (command == "check_model") return check_model(s, std::move(a.server_id));
  if (command == "check_gpu") return check_gpu(s, std::move(a.server_id));
  if (command == "discover_models") return discover_models(s, std::move(a.server_id));
  if (command == "list_containers") return list_containers(s, std::move(a.server_id));
  if (command == "start_model") return start_model(s, std::move(a.server_id), std::move(a.model));
  if (command == "stop_local_model") return stop_local_model(s);
  if (command == "remove_model") return remove_model(s, std::move(a.server_id), std::move(a.model));
  if (command == "container_action") {
    return container_action(s, std::move(a.server_id), std::move(a.name), std::move(a.action));
  }
  return container_logs(s, std::move(a.server_id), std::move(a.name), a.tail);
}

}  // namespace

Dispatcher::Dispatcher(AppState& state, boost::asio::any_io_executor pool)
    : state_(state), pool_(std::move(pool)) {}

bool Dispatcher::runs_inline(std::string_view command) {
  return command == "get_settings" || command == "save_settings" || command == "platform_info";
}

void Dispatcher::dispatch(std::string_view command, const Json& raw_args, ReplyFn reply) {
  auto decoded = decode_arguments(command, raw_args);
  if (auto* error = std::get_if<std::string>(&decoded)) return reply(Outcome::failure(*error));
  CallArguments args = std::get<CallArguments>(std::move(decoded));
  try {
    if (command == "get_settings") return reply(get_settings(state_));
    if (command == "platform_info") return reply(platform_info(state_));
    if (command == "save_settings") return reply(save_settings(state_, std::move(*args.settings)));
  } catch (const std::exception& e) {
    return reply(Outcome::failure(std::string("Internal error: ") + e.what()));
  }
  boost::asio::co_spawn(pool_, pool_task(state_, command, std::move(args)),
                        [reply = std::move(reply)](std::exception_ptr error, Outcome outcome) {
                          if (!error) return reply(std::move(outcome));
                          try {
                            std::rethrow_exception(error);
                          } catch (const std::exception& e) {
                            reply(Outcome::failure(std::string("Internal error: ") + e.what()));
                          } catch (...) {
                            reply(Outcome::failure("Internal error."));
                          }
                        });
}

}  // namespace vantorel
