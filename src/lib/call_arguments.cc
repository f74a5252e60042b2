#include "lib/call_arguments.h"

#include <array>
#include <limits>

namespace vantorel {

namespace {

enum Arg : unsigned { kServerId = 1, kModel = 2, kName = 4, kAction = 8, kTail = 16, kSettings = 32 };

struct CommandArgs {
  std::string_view command;
  unsigned args;
};

constexpr std::array<CommandArgs, 14> kTable = {{
    {"get_settings", 0},
    {"save_settings", kSettings},
    {"platform_info", 0},
    {"test_connection", kServerId},
    {"check_docker", kServerId},
    {"check_model", kServerId},
    {"check_gpu", kServerId},
    {"discover_models", kServerId},
    {"list_containers", kServerId},
    {"start_model", kServerId | kModel},
    {"stop_local_model", 0},
    {"remove_model", kServerId | kModel},
    {"container_action", kServerId | kName | kAction},
    {"container_logs", kServerId | kName | kTail},
}};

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
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= max) {
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= max) {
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

}  // namespace

std::variant<CallArguments, std::string> decode_arguments(std::string_view command, const Json& raw) {
  const CommandArgs* entry = nullptr;
  for (const auto& candidate : kTable) {
    if (candidate.command == command) entry = &candidate;
  }
  if (!entry) return "Unknown command: " + std::string(command) + ".";
  if (!raw.is_null() && !raw.is_object()) return std::string("Arguments must be a JSON object.");
  const Json& args = raw.is_null() ? Json::object() : raw;
  try {
    CallArguments call;
    if (entry->args & kServerId) call.server_id = text_arg(args, "serverId");
    if (entry->args & kModel) call.model = text_arg(args, "model");
    if (entry->args & kName) call.name = text_arg(args, "name");
    if (entry->args & kAction) call.action = text_arg(args, "action");
    if (entry->args & kTail) call.tail = tail_arg(args);
    if (entry->args & kSettings) call.settings = settings_arg(args);
    return call;
  } catch (const BadCall& bad) {
    return bad.text;
  }
}

}  // namespace vantorel
