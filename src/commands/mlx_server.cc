#include "commands/mlx_server.h"

#include <filesystem>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "models/model_check.h"
#include "models/model_rules.h"

namespace vantorel {

namespace asio = boost::asio;

namespace {

bool something_at(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

// A killed server ends within milliseconds; waiting up to this long frees
// its port before a successor starts.
constexpr std::chrono::seconds kStopGrace{5};

// Kills the server's tree and waits, without blocking a worker, for it to
// end. One stuck in the kernel past the grace time is left to the
// background reaper, so it holds neither a worker nor the slot.
Task<void> terminate(ChildProcess& process) { co_await process.stop(kStopGrace); }

// Outcome of one look at the slot during the readiness wait: the exit of
// the recorded process, when it has ended.
Task<std::optional<ExitInfo>> ended_server(MlxSlot& slot) {
  auto guard = co_await slot.acquire();
  auto& record = guard.record();
  if (!record) co_return std::nullopt;
  std::optional<ExitInfo> info = record->process.poll();
  if (info) record.reset();
  co_return info;
}

}  // namespace

CommandLine mlx_server_command(const std::string& python, const std::string& model_path, std::uint16_t port) {
  return {python,
          {"-m", "mlx_lm", "server", "--model", model_path, "--host", std::string(kLoopbackHost), "--port",
           std::to_string(port)}};
}

Task<Outcome> start_local_mlx_model(AppState& state, const Server& server, std::string model) {
  const MlxSettings mlx = state.settings.with([](const Settings& settings) { return settings.mlx; });

  // Both paths are checked before the slot is touched, so a typo leaves a
  // running server alone.
  const std::string python = expand_home(mlx.python_path, state.runner.home);
  if (!something_at(python)) co_return Outcome::failure("MLX runtime was not found at: " + python);
  const std::string model_path =
      (std::filesystem::path(expand_home(server.models_directory, state.runner.home)) / model).string();
  if (!something_at(model_path)) co_return Outcome::failure("Local model was not found at: " + model_path);

  {
    auto guard = co_await state.mlx.acquire();
    if (guard.record()) {
      LocalMlxServer old = std::move(*guard.record());
      guard.record().reset();
      co_await terminate(old.process);
    }
    auto spawned = ChildProcess::spawn(mlx_server_command(python, model_path, mlx.port));
    if (auto* error = std::get_if<std::string>(&spawned)) {
      co_return Outcome::failure("Unable to start MLX server: " + *error);
    }
    guard.record().emplace(LocalMlxServer{std::get<ChildProcess>(std::move(spawned)), model, mlx.port,
                                                   std::chrono::steady_clock::now()});
  }

  const std::string ready = "MLX server ready at " + api_base(kLoopbackHost, mlx.port);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int attempt = 0; attempt < state.mlx_timing.attempts; ++attempt) {
    timer.expires_after(state.mlx_timing.interval);
    co_await timer.async_wait(asio::use_awaitable);
    CheckReply probe = co_await local_mlx_model_check(state.runner, server, mlx.port, state.limit(kMlxProbeLimit));
    if (probe.ok) co_return Outcome::success(ready);
    if (auto ended = co_await ended_server(state.mlx)) {
      co_return Outcome::failure("MLX server exited (" + ended->describe() + ").");
    }
  }
  // The server stays in the slot: it may still come up, and the user can
  // stop or replace it.
  co_return Outcome::failure("MLX server did not become ready on port " + std::to_string(mlx.port));
}

Task<Outcome> stop_local_model(AppState& state, Call) {
  std::optional<LocalMlxServer> taken;
  {
    auto guard = co_await state.mlx.acquire();
    if (!guard.record()) co_return Outcome::failure("No local model running.");
    taken = std::move(guard.record());
    guard.record().reset();
    co_await terminate(taken->process);
  }
  co_return Outcome::success("Stopped " + taken->model);
}

}  // namespace vantorel
