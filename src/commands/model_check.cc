/*
 * Answers which models a server is serving right now, as a comma-separated list of names or a
 * fixed message when there are none. check_model looks up the server and picks one of two routes:
 * an HTTP probe of the local MLX port, or a container listing run through the server's shell. Each
 * route runs a script and hands its text to a reply function that does no I/O, so the parsing
 * rules can be exercised without a server.
 */
#include "commands/model_check.h"

#include <chrono>
#include <string>

#include "commands/commands.h"
#include "commands/server_lookup.h"
#include "util/text.h"

namespace vantorel {

CheckReply running_models_reply(const std::vector<ContainerInfo>& containers) {
  std::string names;
  bool any = false;
  for (const auto& container : containers) {
    if (!container.running || !container.served_model_name) continue;
    // The flag, not names.empty(), decides on the separator and on success, so an empty served
    // name still counts as a running model.
    if (any) names += ", ";
    names += *container.served_model_name;
    any = true;
  }
  if (!any) return {false, kNoModelContainerRunning};
  return {true, std::move(names)};
}

CheckReply mlx_models_reply(std::string_view output) {
  Json reply = Json::parse(trim(output), nullptr, /*allow_exceptions=*/false);
  // Empty or non-JSON output, as when curl gets no connection, counts as no server; JSON of the
  // wrong shape counts as an invalid response.
  if (reply.is_discarded()) return {false, kNoLocalMlxServer};
  if (!reply.is_object()) return {false, kInvalidMlxResponse};
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_array()) return {false, kInvalidMlxResponse};
  std::string ids;
  bool any = false;
  for (const auto& model : *data) {
    // Unusable entries are skipped: ids "a", 5, "b" give "a, b", while an empty array ends as an
    // invalid response.
    if (!model.is_object()) continue;
    auto id = model.find("id");
    if (id == model.end() || !id->is_string()) continue;
    if (any) ids += ", ";
    ids += id->get_ref<const std::string&>();
    any = true;
  }
  if (!any) return {false, kInvalidMlxResponse};
  return {true, std::move(ids)};
}

std::string mlx_probe_script(std::uint16_t port) {
  return "curl -sS --max-time 5 http://127.0.0.1:" + std::to_string(port) + "/v1/models";
}

boost::asio::awaitable<CheckReply> local_mlx_model_check(const RunnerEnvironment& env, const Server& server,
                                                         std::uint16_t port) {
  // The limit of 10 seconds exceeds curl's own 5, so curl normally gives up first.
  RunResult run = co_await run_script(env, server, mlx_probe_script(port), std::chrono::seconds(10));
  co_return mlx_models_reply(run.output);
}

Task<Outcome> check_model(AppState& state, std::string server_id) {
  auto found = lookup_server(state.settings, server_id);
  if (auto* error = std::get_if<std::string>(&found)) co_return Outcome::failure(*error);
  const Server server = std::get<Server>(std::move(found));

  if (state.profile().local_uses_mlx && server.is_local()) {
    std::uint16_t port = state.settings.with([](const Settings& settings) { return settings.mlx.port; });
    CheckReply reply = co_await local_mlx_model_check(state.runner, server, port);
    co_return Outcome::success(to_json(reply));
  }

  // A failed run (time-out, unreachable host) parses to an empty list and so
  // reads as "nothing running", not as an error.
  RunResult run = co_await run_script(state.runner, server, std::string(kContainerListingScript),
                                      std::chrono::seconds(30));
  auto parsed = parse_container_listing(run.output);
  if (auto* error = std::get_if<std::string>(&parsed)) co_return Outcome::failure(*error);
  co_return Outcome::success(to_json(running_models_reply(std::get<std::vector<ContainerInfo>>(parsed))));
}

}  // namespace vantorel
