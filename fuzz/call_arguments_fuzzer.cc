// Any arguments object either decodes, with every required argument taken
// unchanged from its key, or fails with a text; for every command name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "lib/call_arguments.h"

namespace {

const char* const kCommands[] = {
    "get_settings",    "save_settings", "platform_info",    "test_connection", "check_docker",
    "check_model",     "check_gpu",     "discover_models",  "list_containers", "start_model",
    "stop_local_model", "remove_model", "container_action", "container_logs",  "not_a_command"};

void check_text(const vantorel::Json& args, const char* key, const std::string& decoded) {
  FUZZ_CHECK(args.is_object() && args.contains(key) && args[key].is_string());
  FUZZ_CHECK(args[key].get<std::string>() == decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  auto parsed = parse_json_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!std::holds_alternative<Json>(parsed)) return 0;
  const Json& args = std::get<Json>(parsed);
  for (const char* command : kCommands) {
    auto decoded = decode_arguments(command, args);
    std::string_view name(command);
    if (auto* error = std::get_if<std::string>(&decoded)) {
      FUZZ_CHECK(!error->empty());
      continue;
    }
    FUZZ_CHECK(name != "not_a_command");
    FUZZ_CHECK(args.is_null() || args.is_object());
    const auto& call = std::get<CallArguments>(decoded);
    bool takes_server = name != "get_settings" && name != "save_settings" && name != "platform_info" &&
                        name != "stop_local_model";
    if (takes_server) check_text(args, "serverId", call.server_id);
    if (name == "start_model" || name == "remove_model") check_text(args, "model", call.model);
    if (name == "container_action") check_text(args, "action", call.action);
    if (name == "container_logs") {
      check_text(args, "name", call.name);
      if (call.tail) FUZZ_CHECK(args["tail"].is_number_integer() && args["tail"].get<std::int64_t>() >= 0);
    }
    if (name == "save_settings") FUZZ_CHECK(call.settings.has_value());
  }
  return 0;
}
