/*
 * Checks the outer shape of a call and leaves the values inside its arguments unread. The command
 * is checked before the arguments, so that a refusal of the arguments can name it.
 */
#include "lib/call_envelope.h"

namespace vantorel {

std::variant<CallEnvelope, std::string> read_call_envelope(const Json& message) {
  if (!message.is_object()) return std::string("The call is not a JSON object.");
  auto command = message.find("command");
  if (command == message.end() || !command->is_string() || command->get_ref<const std::string&>().empty()) {
    return std::string("The call names no command: the command name must be a non-empty text.");
  }
  auto args = message.find("args");
  // Absence alone gets the empty object; an explicit null falls through and is refused.
  if (args == message.end()) return CallEnvelope{command->get<std::string>(), Json::object()};
  if (!args->is_object()) {
    return "The arguments of `" + command->get<std::string>() + "` must be a JSON object.";
  }
  return CallEnvelope{command->get<std::string>(), *args};
}

}  // namespace vantorel
