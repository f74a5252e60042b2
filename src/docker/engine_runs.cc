#include "docker/engine_runs.h"

#include "state/app_state.h"
#include "util/text.h"

namespace vantorel {

namespace {

constexpr std::chrono::seconds kDetectionLimit{10};
// ssh's own exit status when it could not reach or log in to the server.
constexpr std::int32_t kSshFailed = 255;

bool could_not_start(const RunResult& run) {
  return run.exit_status == -1 &&
         (run.output.starts_with("Unable to start SSH") || run.output.starts_with("Unable to start local command"));
}

}  // namespace

std::string engine_destination(const AppState& state, const Server& server) {
  if (server.is_local()) return std::string("\x01local");
  SshCall call = ssh_call(server, state.runner);
  std::string key = call.program;
  for (const auto& option : call.options) key += '\0' + option;
  key += '\0' + call.destination;
  return key;
}

boost::asio::awaitable<EngineAnswer> container_engine_of(AppState& state, const Server& server) {
  const std::string destination = engine_destination(state, server);
  if (auto known = state.engines.find(destination)) co_return EngineAnswer{*known, std::nullopt};

  RunResult run = co_await run_script(state.runner, server, std::string(kEngineDetectionScript),
                                      state.limit(kDetectionLimit));
  EngineAnswer answer;
  if (run.exit_status == 0) {
    answer.engine = engine_from_answer(run.output);
    state.engines.remember(destination, answer.engine);
  } else if ((!server.is_local() && run.exit_status == kSshFailed) || could_not_start(run)) {
    answer.unreachable = std::move(run);
  }
  // Any other failure (a time-out, a shell that misbehaves) is no answer:
  // the command goes on with Docker's scripts and the next one asks again.
  co_return answer;
}

boost::asio::awaitable<RunResult> run_engine_script(AppState& state, const Server& server,
                                                    const std::function<std::string(ContainerEngine)>& build,
                                                    std::chrono::seconds limit) {
  EngineAnswer answer = co_await container_engine_of(state, server);
  if (answer.unreachable) co_return std::move(*answer.unreachable);
  RunResult run = co_await run_script(state.runner, server, build(answer.engine), state.limit(limit));
  if (run.exit_status != 0) state.engines.forget(engine_destination(state, server));
  // A `docker` left in a Podman script's path (a user's alias, a tool it
  // calls) prints the compatibility notice on every call: it is never part
  // of an answer.
  if (answer.engine == ContainerEngine::podman) run.output = without_podman_notice(run.output);
  co_return run;
}

boost::asio::awaitable<ContainerListing> engine_listing(AppState& state, const Server& server,
                                                       std::chrono::seconds limit) {
  RunResult run = co_await run_engine_script(
      state, server, [](ContainerEngine engine) { return container_listing_script(engine); }, limit);
  co_return read_container_listing(run);
}

}  // namespace vantorel
