// test_connection, check_docker and check_model: the dashboard's
// "Connection", "Docker" and "Model" cards. A failed check is a normal reply (ok false, a sentence);
// only an unresolvable server makes the command itself fail.
#include <chrono>
#include <string>

#include "models/check_reply.h"
#include "commands/commands.h"
#include "commands/connection_reply.h"
#include "docker/engine_runs.h"
#include "docker/script_markers.h"
#include "exec/script_runner.h"
#include "models/model_check.h"
#include "util/text.h"

namespace vantorel {

const char* const kConnectionScript = "printf 'CONNECTION_OK'";

namespace {

constexpr const char* kConnectionMarker = "CONNECTION_OK";
constexpr const char* kDockerVersionScript = "docker info --format '{{.ServerVersion}}'";
// The engine's own version (through its service when the client is remote).
constexpr const char* kPodmanVersionScript = "podman info --format '{{.Version.Version}}'";
constexpr std::chrono::seconds kConnectionLimit{15};
constexpr std::chrono::seconds kDockerLimit{20};

}  // namespace

// The marker only has to appear somewhere: login banners may come first,
// and a shell that prints it but exits non-zero still proved it runs.
CheckReply connection_reply(const Server& server, const RunResult& run) {
  if (contains(run.output, kConnectionMarker)) {
    return {true, server.is_local() ? "Connected to this computer" : "Connected"};
  }
  std::string_view text = trim(run.output);
  return {false, text.empty() ? "Connection test failed" : std::string(text)};
}

namespace {

// A single clean line with status 0 is a version; anything else (warnings
// around it, an error, nothing at all) is shown as the reason it failed.
CheckReply docker_reply(const RunResult& run, ContainerEngine engine) {
  std::string_view text = trim(run.output);
  if (run.exit_status == 0 && !text.empty() && text.find('\n') == std::string_view::npos) {
    return {true, (engine == ContainerEngine::podman ? "Podman " : "Docker ") + std::string(text)};
  }
  return {false, text.empty() ? "Docker is not available." : text_for_user(text)};
}

}  // namespace

Task<Outcome> test_connection(AppState& state, Call call) {
  RunResult run = co_await run_script(state.runner, call.server, kConnectionScript, state.limit(kConnectionLimit));
  co_return Outcome::success(to_json(connection_reply(call.server, run)));
}

Task<Outcome> check_docker(AppState& state, Call call) {
  ContainerEngine engine = ContainerEngine::docker;
  RunResult run = co_await run_engine_script(
      state, call.server,
      [&](ContainerEngine asked) {
        engine = asked;
        return std::string(asked == ContainerEngine::podman ? kPodmanVersionScript : kDockerVersionScript);
      },
      kDockerLimit);
  co_return Outcome::success(to_json(docker_reply(run, engine)));
}

Task<Outcome> check_model(AppState& state, Call call) {
  if (state.uses_mlx(call.server)) {
    std::uint16_t port = state.settings.with([](const Settings& settings) { return settings.mlx.port; });
    CheckReply reply = co_await local_mlx_model_check(state.runner, call.server, port, state.limit(kMlxProbeLimit));
    co_return Outcome::success(to_json(reply));
  }

  // An incomplete listing (time-out, unreachable host) reads as "nothing
  // running", not as an error.
  ContainerListing listing = co_await engine_listing(state, call.server, state.limit(std::chrono::seconds(30)));
  if (listing.state == ContainerListing::State::no_docker) co_return Outcome::failure(kDockerNotAvailable);
  co_return Outcome::success(to_json(running_models_reply(listing.containers)));
}

}  // namespace vantorel
