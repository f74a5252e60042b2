#include "docker/engine_runs.h"

#include "state/app_state.h"
#include "docker/script_markers.h"
#include "util/text.h"

namespace vantorel {

namespace {

constexpr std::chrono::seconds kDetectionLimit{10};
// `podman info` starts Podman's whole stack; it gets more time than a
// lookup of commands.
constexpr std::chrono::seconds kInventoryLimit{20};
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

const std::string_view kEngineInventoryScript =
    "command -v podman >/dev/null 2>&1 && { podman info >/dev/null 2>&1 && echo podman || echo podman-unanswered; }\n"
    "command -v docker >/dev/null 2>&1 && case $(docker --version 2>/dev/null) in\n"
    "  *[Pp]odman*) echo podman-docker ;;\n"
    "  *) echo docker ;;\n"
    "esac\n"
    "exit 0";

std::vector<ContainerEngine> engines_from_inventory(std::string_view output) {
  bool podman = false;
  bool docker = false;
  bool podman_unanswered = false;
  for (std::string_view line : split_lines(output)) {
    std::string_view word = trim(line);
    podman = podman || word == "podman" || word == "podman-docker";
    podman_unanswered = podman_unanswered || word == "podman-unanswered";
    docker = docker || word == "docker";
  }
  // A Podman that cannot run beside a working Docker holds no containers
  // of this account; as the server's only engine, it must still be asked,
  // and its failure then keeps the folder.
  podman = podman || (podman_unanswered && !docker);
  std::vector<ContainerEngine> engines;
  if (podman) engines.push_back(ContainerEngine::podman);
  if (docker) engines.push_back(ContainerEngine::docker);
  return engines;
}

boost::asio::awaitable<std::vector<ContainerListing>> every_engine_listing(AppState& state, const Server& server,
                                                                          std::chrono::seconds limit) {
  RunResult inventory = co_await run_script(state.runner, server, std::string(kEngineInventoryScript),
                                            state.limit(kInventoryLimit));
  if (inventory.exit_status != 0) {
    ContainerListing unasked;
    unasked.text = text_for_user(inventory.output);
    unasked.exited_nonzero = true;
    co_return std::vector<ContainerListing>{std::move(unasked)};
  }
  std::vector<ContainerListing> listings;
  for (ContainerEngine engine : engines_from_inventory(inventory.output)) {
    RunResult run = co_await run_script(state.runner, server, container_listing_script(engine), state.limit(limit));
    if (engine == ContainerEngine::podman) run.output = without_podman_notice(run.output);
    listings.push_back(read_container_listing(run));
  }
  if (listings.empty()) {
    ContainerListing none;
    none.state = ContainerListing::State::no_docker;
    listings.push_back(std::move(none));
  }
  co_return listings;
}

}  // namespace vantorel
