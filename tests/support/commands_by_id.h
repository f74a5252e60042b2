// The commands in the form the tests call them: a server id and plain
// arguments, run through the command table exactly as the page's call
// would be (decoding, server lookup, handler). Overloads of the handlers'
// names, so a test reads as the call it makes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands/commands.h"
#include "lib/dispatcher.h"

namespace vantorel {

// The settings commands take their record as it is, not through its JSON
// form, so a test can hand them settings the decoding would refuse.
inline Outcome save_settings(AppState& s, Settings settings) {
  // Only `settings` is filled in, and the other fields keep their defaults. Passing a Call selects
  // the handler's own overload, so this function does not call itself.
  Call call;
  call.settings = std::move(settings);
  return save_settings(s, std::move(call));
}
// The explicit empty Call selects the two-argument handler, which keeps this one-argument form
// from recursing.
inline Outcome get_settings(AppState& s) { return get_settings(s, Call{}); }

inline Task<Outcome> test_connection(AppState& s, std::string id) {
  // The inner pair makes the arguments a JSON object: id "a" becomes {"serverId": "a"}. The id is
  // not looked up here, so a test can pass an unknown one and see how the command answers.
  return run_named_command(s, "test_connection", Json{{"serverId", id}});
}
inline Task<Outcome> check_docker(AppState& s, std::string id) {
  return run_named_command(s, "check_docker", Json{{"serverId", id}});
}
inline Task<Outcome> check_model(AppState& s, std::string id) {
  return run_named_command(s, "check_model", Json{{"serverId", id}});
}
inline Task<Outcome> check_gpu(AppState& s, std::string id) {
  return run_named_command(s, "check_gpu", Json{{"serverId", id}});
}
inline Task<Outcome> gpu_stats(AppState& s, std::string id) {
  return run_named_command(s, "gpu_stats", Json{{"serverId", id}});
}
inline Task<Outcome> discover_models(AppState& s, std::string id) {
  return run_named_command(s, "discover_models", Json{{"serverId", id}});
}
inline Task<Outcome> list_containers(AppState& s, std::string id) {
  return run_named_command(s, "list_containers", Json{{"serverId", id}});
}
inline Task<Outcome> start_model(AppState& s, std::string id, std::string model) {
  return run_named_command(s, "start_model", Json{{"serverId", id}, {"model", model}});
}
// An explicit empty object, because a default Json would be null rather than an object without
// fields.
inline Task<Outcome> stop_local_model(AppState& s) { return run_named_command(s, "stop_local_model", Json::object()); }
inline Task<Outcome> remove_model(AppState& s, std::string id, std::string model) {
  return run_named_command(s, "remove_model", Json{{"serverId", id}, {"model", model}});
}
inline Task<Outcome> image_status(AppState& s, std::string id, std::optional<std::string> image = std::nullopt) {
  Json args{{"serverId", id}};
  // Without an image the key is left out altogether, so the command sees a missing argument and
  // not a null one.
  if (image) args["image"] = *image;
  return run_named_command(s, "image_status", args);
}
inline Task<Outcome> pull_image(AppState& s, std::string id, std::optional<std::string> image = std::nullopt) {
  Json args{{"serverId", id}};
  // The key is present only when the caller named an image, as in image_status.
  if (image) args["image"] = *image;
  return run_named_command(s, "pull_image", args);
}
inline Task<Outcome> model_status(AppState& s, std::string id, std::string model) {
  return run_named_command(s, "model_status", Json{{"serverId", id}, {"model", model}});
}
inline Task<Outcome> container_action(AppState& s, std::string id, std::string name, std::string action) {
  // The action travels as plain text and is not checked here, so a test can also send one that
  // does not exist.
  return run_named_command(s, "container_action", Json{{"serverId", id}, {"name", name}, {"action", action}});
}
inline Task<Outcome> container_logs(AppState& s, std::string id, std::string name,
                                    std::optional<std::uint32_t> tail) {
  // Unlike the optional image, a missing tail is sent as an explicit null: 50 gives "tail": 50,
  // and nullopt gives "tail": null. Both arms are wrapped in Json because the conditional needs
  // one common type.
  return run_named_command(s, "container_logs",
                     Json{{"serverId", id}, {"name", name}, {"tail", tail ? Json(*tail) : Json(nullptr)}});
}
inline Task<Outcome> test_endpoint(AppState& s, std::string id, std::string model, std::string prompt) {
  return run_named_command(s, "test_endpoint", Json{{"serverId", id}, {"model", model}, {"prompt", prompt}});
}
inline Task<Outcome> follow_logs(AppState& s, std::string id, std::string name, std::optional<std::string> since,
                                 std::optional<std::uint32_t> tail) {
  // `since` and `tail` are independent, and both keys are present in each call. With a tail of 10
  // and no since, the command receives "since": null and "tail": 10.
  return run_named_command(s, "follow_logs", Json{{"serverId", id},
                                            {"name", name},
                                            {"since", since ? Json(*since) : Json(nullptr)},
                                            {"tail", tail ? Json(*tail) : Json(nullptr)}});
}

}  // namespace vantorel
