/*
 * Decodes a call's JSON arguments into a typed Call, guided by the bits of the command's mask.
 * decode_arguments goes through the bits in a fixed order and hands most values to a helper that
 * checks the type; a helper reports a bad value by throwing BadCall, which decode_arguments
 * catches and returns as text. The first bad argument in that order is therefore the one reported.
 */
#include "lib/call_arguments.h"

#include <cstdint>
#include <limits>
#include <optional>

namespace vantorel {

namespace {

// Carries an error text from a helper to decode_arguments, so the helpers can return plain values.
// It has to be caught in this file, as the type is not visible outside it.
struct BadCall {
  std::string text;
};

// Null counts as missing, but an empty string is accepted.
std::string text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) throw BadCall{std::string("Missing argument `") + key + "`."};
  if (!it->is_string()) throw BadCall{std::string("Argument `") + key + "` must be a string."};
  return it->get<std::string>();
}

std::optional<std::string> optional_text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw BadCall{std::string("Argument `") + key + "` must be a string or null."};
  return it->get<std::string>();
}

std::optional<std::uint32_t> tail_arg(const Json& args) {
  auto it = args.find("tail");
  if (it == args.end() || it->is_null()) return std::nullopt;
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  // The range is checked at 64 bits before narrowing; otherwise 4294967296 would turn into 0.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= max) {
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  // Takes integers held as signed. The 32-bit limit widens to 64 bits, so the comparison stays
  // signed.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= max) {
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  }
  throw BadCall{"Argument `tail` must be a whole number from 0 to 4294967295."};
}

std::optional<std::uint16_t> local_port_arg(const Json& args) {
  auto it = args.find("localPort");
  if (it == args.end() || it->is_null()) return std::nullopt;
  // An unsigned value beyond the signed 64-bit range converts to a negative one and fails the
  // lower bound: 18446744073709551615 becomes -1.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 1024 && it->get<std::int64_t>() <= 65535) {
    return static_cast<std::uint16_t>(it->get<std::int64_t>());
  }
  throw BadCall{"Argument `localPort` must be a whole number from 1024 to 65535."};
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

// Reads the same key as settings_arg but checks just that it is an object, so a wrong field inside
// it is not noticed at this stage.
Json launch_settings_arg(const Json& args) {
  auto it = args.find("settings");
  if (it == args.end() || it->is_null()) throw BadCall{"Missing argument `settings`."};
  if (!it->is_object()) throw BadCall{"Argument `settings` must be an object."};
  return *it;
}

Server server_record_arg(const Json& args) {
  auto it = args.find("server");
  if (it == args.end() || it->is_null()) throw BadCall{"Missing argument `server`."};
  auto read = server_from_json(*it);
  if (auto* error = std::get_if<std::string>(&read)) {
    throw BadCall{"Argument `server` is not a valid server: " + *error};
  }
  return std::get<Server>(std::move(read));
}

// A missing flag means false, while 1 or "true" is refused rather than converted.
bool flag_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw BadCall{std::string("Argument `") + key + "` must be true, false or null."};
  return it->get<bool>();
}

}  // namespace

std::variant<DecodedCall, std::string> decode_arguments(unsigned mask, const Json& raw) {
  if (!raw.is_null() && !raw.is_object()) return std::string("Arguments must be a JSON object.");
  // One branch is a temporary, so the whole expression is one, holding a copy of raw when raw is
  // an object; the const reference keeps it alive until the function ends.
  const Json& args = raw.is_null() ? Json::object() : raw;
  try {
    DecodedCall decoded;
    Call& call = decoded.call;
    // A mask of kServerId | kModel is 1 | 2 = 3, so this line and the next run and the other tests
    // fail. The id goes beside the call, not into it.
    if (mask & kServerId) decoded.server_id = text_arg(args, "serverId");
    if (mask & kModel) call.model = text_arg(args, "model");
    if (mask & kName) call.name = text_arg(args, "name");
    if (mask & kAction) call.action = text_arg(args, "action");
    if (mask & kTail) call.tail = tail_arg(args);
    if (mask & kSettings) call.settings = settings_arg(args);
    if (mask & kSince) call.since = optional_text_arg(args, "since");
    if (mask & kPrompt) call.prompt = text_arg(args, "prompt");
    if (mask & kLaunchSettings) call.launch_settings = launch_settings_arg(args);
    if (mask & kOverwrite) call.overwrite = flag_arg(args, "overwrite");
    if (mask & kImage) call.image = optional_text_arg(args, "image");
    if (mask & kRepo) call.repo = text_arg(args, "repo");
    if (mask & kRevision) call.revision = optional_text_arg(args, "revision");
    if (mask & kFolder) call.folder = optional_text_arg(args, "folder");
    if (mask & kLocalPort) call.local_port = local_port_arg(args);
    if (mask & kPath) call.path = text_arg(args, "path");
    if (mask & kServerRecord) call.server = server_record_arg(args);
    if (mask & kCallId) {
      // Kept as JSON, since an id may be a number, a text or another non-null value.
      auto it = args.find("callId");
      if (it == args.end() || it->is_null()) throw BadCall{"Missing argument `callId`."};
      call.call_id = *it;
    }
    return decoded;
  } catch (const BadCall& bad) {
    return bad.text;
  }
}

}  // namespace vantorel
