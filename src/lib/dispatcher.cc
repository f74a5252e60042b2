#include "lib/dispatcher.h"

#include <array>
#include <exception>
#include <limits>

#include <boost/asio/co_spawn.hpp>

#include "commands/commands.h"

namespace vantorel {

namespace {

// A decoding failure of the bridge, reported before the command runs.
struct BadCall {
  std::string text;
};

std::string text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) throw BadCall{std::string("Missing argument `") + key + "`."};
  if (!it->is_string()) throw BadCall{std::string("Argument `") + key + "` must be a string."};
  return it->get<std::string>();
}

std::optional<std::uint32_t> tail_arg(const Json& args) {
  auto it = args.find("tail");
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
      it->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  }
  throw BadCall{"Argument `tail` must be a whole number from 0 to 4294967295."};
}

Settings settings_arg(const Json& args) {
  auto it = args.find("settings");
  if (it == args.end() || it->is_null()) throw BadCall{"Missing argument `settings`."};
  auto read = settings_from_json(*it);
  if (auto* error = std::get_if<std::string>(&read)) {
    throw BadCall{"Argument `settings` is not valid settings: " + *error};
  }
  return std::get<Settings>(std::move(read));
}

using PoolTask = Task<Outcome>;

// Builds the pool task for `command`, decoding its arguments first.
std::optional<PoolTask> make_pool_task(AppState& s, std::string_view command, const Json& a) {
  if (command == "test_connection") return test_connection(s, text_arg(a, "serverId"));
  if (command == "check_docker") return check_docker(s, text_arg(a, "serverId"));
  if (command == "check_model") return check_model(s, text_arg(a, "serverId"));
  if (command == "check_gpu") return check_gpu(s, text_arg(a, "serverId"));
  if (command == "discover_models") return discover_models(s, text_arg(a, "serverId"));
  if (command == "list_containers") return list_containers(s, text_arg(a, "serverId"));
  if (command == "start_model") {
    auto server_id = text_arg(a, "serverId");
    return start_model(s, std::move(server_id), text_arg(a, "model"));
  }
  if (command == "stop_local_model") return stop_local_model(s);
  if (command == "remove_model") {
    auto server_id = text_arg(a, "serverId");
    return remove_model(s, std::move(server_id), text_arg(a, "model"));
  }
  if (command == "container_action") {
    auto server_id = text_arg(a, "serverId");
    auto name = text_arg(a, "name");
    return container_action(s, std::move(server_id), std::move(name), text_arg(a, "action"));
  }
  if (command == "container_logs") {
    auto server_id = text_arg(a, "serverId");
    auto name = text_arg(a, "name");
    return container_logs(s, std::move(server_id), std::move(name), tail_arg(a));
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 14> kCommands = {
    "get_settings",    "save_settings",   "platform_info",    "test_connection",
    "check_docker",    "check_model",     "check_gpu",        "discover_models",
    "list_containers", "start_model",     "stop_local_model", "remove_model",
    "container_action", "container_logs"};

}  // namespace

Dispatcher::Dispatcher(AppState& state, boost::asio::any_io_executor pool)
    : state_(state), pool_(std::move(pool)) {}

bool Dispatcher::is_command(std::string_view command) {
  for (auto name : kCommands) {
    if (name == command) return true;
  }
  return false;
}

bool Dispatcher::runs_inline(std::string_view command) {
  return command == "get_settings" || command == "save_settings" || command == "platform_info";
}

void Dispatcher::dispatch(std::string_view command, const Json& raw_args, ReplyFn reply) {
  if (!is_command(command)) {
    reply(Outcome::failure("Unknown command: " + std::string(command) + "."));
    return;
  }
  if (!raw_args.is_null() && !raw_args.is_object()) {
    reply(Outcome::failure("Arguments must be a JSON object."));
    return;
  }
  const Json& args = raw_args.is_null() ? Json::object() : raw_args;
  std::optional<PoolTask> task;
  try {
    if (command == "get_settings") return reply(get_settings(state_));
    if (command == "platform_info") return reply(platform_info(state_));
    if (command == "save_settings") return reply(save_settings(state_, settings_arg(args)));
    task = make_pool_task(state_, command, args);
  } catch (const BadCall& bad) {
    return reply(Outcome::failure(bad.text));
  } catch (const std::exception& e) {
    return reply(Outcome::failure(std::string("Internal error: ") + e.what()));
  }
  boost::asio::co_spawn(pool_, std::move(*task),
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
