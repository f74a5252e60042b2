// start_model: serve one model folder. On Docker servers each folder gets
// one container, created once on the first free port of the range and
// reused afterwards; on a Mac's "This Computer" the local MLX server takes
// over (mlx_server.h).
#include <chrono>
#include <string>
#include <vector>

#include "docker/engine_runs.h"
#include "commands/commands.h"
#include "commands/mlx_server.h"
#include "models/model_rules.h"
#include "models/serving_choice.h"
#include "models/models_directory_form.h"
#include "docker/container_listing.h"
#include "models/api_key.h"
#include "models/launch_arguments.h"
#include "settings/model_settings.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel {

namespace {


// Starts the container already made for `model`, or reports it running.
Task<Outcome> reuse_container(AppState& state, const Server& server, const std::string& model,
                              const ContainerInfo& container) {
  std::string endpoint;
  if (!container.host_ports.empty()) {
    endpoint = " at " + api_base(endpoint_host(server), container.host_ports.front());
  }
  if (container.running) {
    co_return Outcome::success(model + " is already running in container " + container.name + endpoint + ".");
  }
  RunResult run = co_await run_engine_script(
      state, server, [&](ContainerEngine engine) { return start_script_for(engine, container.name); },
      std::chrono::seconds(60));
  if (run.exit_status == 0) co_return Outcome::success("Started container " + container.name + endpoint + ".");
  co_return Outcome::failure("Failed to start container: " + std::string(trim(run.output)));
}

std::string no_podman_gpu_form(std::string_view gpus) {
  return "The GPU setting \"" + std::string(trim(gpus)) +
         "\" cannot be used with Podman: use all, a number of GPUs, or device= with indexes or UUIDs.";
}

// The folder's own launch settings over the global ones. Without a record
// every value is the global one, as written.
CreateParameters create_parameters(std::string directory_form, std::string name, const VllmSettings& vllm,
                                   std::uint16_t port, const std::string& model, const ModelLaunchSettings& own) {
  CreateParameters p{std::move(directory_form), std::move(name), own.gpus.value_or(vllm.gpus), port, model,
                     own.image.value_or(vllm.image), without_flags(own.extra_args.value_or(vllm.extra_args),
                                                                   flags_set_by(own))};
  if (own.shm_size) {
    p.container_options = " --shm-size " + shell_quote(*own.shm_size);
  } else if (own.tensor_parallel_size.value_or(1) > 1) {
    // GPU workers of one model share memory; the engine's default of 64 MB
    // is far too little for them.
    p.container_options = " --ipc=host";
  }
  p.model_arguments = field_arguments(own);
  if (own.publish == PublishScope::server) p.publish_address = "127.0.0.1";
  if (own.api_key == true) {
    p.prelude = ensure_api_key_script(model);
    p.container_options += kApiKeyEnvFileOption;
  }
  return p;
}

}  // namespace

Task<Outcome> start_model(AppState& state, Call call) {
  const Server& server = call.server;
  std::string& model = call.model;

  if (auto refusal = model_folder_refusal(model)) co_return Outcome::failure(*refusal);
  auto directory_form = models_directory_form(server.models_directory);
  if (!directory_form) co_return Outcome::failure(kModelDirectoryNotConfigured);

  if (state.uses_mlx(server)) {
    co_return co_await start_local_mlx_model(state, server, std::move(model));
  }

  const VllmSettings vllm = state.settings.with([](const Settings& settings) { return settings.vllm; });

  // An incomplete listing reads as no containers: the create or start step
  // then fails with the runner's text.
  ContainerListing listing = co_await engine_listing(state, server, state.limit(std::chrono::seconds(30)));
  if (listing.state == ContainerListing::State::no_docker) co_return Outcome::failure(kDockerNotAvailable);
  const std::vector<ContainerInfo>& containers = listing.containers;

  if (const ContainerInfo* existing = container_serving(containers, model)) {
    co_return co_await reuse_container(state, server, model, *existing);
  }

  // Only a create uses the folder's own launch settings, and it must not
  // quietly fall back to the global ones when they cannot be read. An
  // existing container is reused as it was made, and a folder whose record
  // is readable starts whatever else the file holds.
  auto stored = load_model_launch_settings(state.config_dir, server.id.to_string(), model);
  if (auto* problem = std::get_if<std::string>(&stored)) {
    co_return Outcome::failure("The model settings file could not be read: " + *problem);
  }
  const ModelLaunchSettings own = std::get<ModelLaunchSettings>(std::move(stored));

  RunResult scan = co_await run_script(state.runner, server, std::string(kPortScanScript),
                                       state.limit(std::chrono::seconds(15)));
  auto port = first_free_port(used_ports(scan.output, containers), vllm.port_range_start, vllm.port_range_end);
  if (!port) co_return Outcome::failure("No available host port found.");

  const std::string name = choose_container_name(model, containers);
  const CreateParameters create = create_parameters(*directory_form, name, vllm, *port, model, own);
  const EngineAnswer engine = co_await container_engine_of(state, server);
  const std::optional<std::string> create_script = create_command_for(engine.engine, create);
  if (!create_script) co_return Outcome::failure(no_podman_gpu_form(create.gpus));
  RunResult created = co_await run_engine_script(
      state, server,
      [&](ContainerEngine asked) { return create_command_for(asked, create).value_or(*create_script); },
      std::chrono::seconds(300));
  if (created.exit_status != 0) {
    co_return Outcome::failure("Failed to create model container: " + std::string(trim(created.output)));
  }

  // A failed start leaves the container in place: the next start_model for
  // this folder finds it and starts it again.
  RunResult started = co_await run_engine_script(
      state, server, [&](ContainerEngine asked) { return start_script_for(asked, name); }, std::chrono::seconds(60));
  if (started.exit_status != 0) {
    co_return Outcome::failure("Failed to start model container: " + std::string(trim(started.output)));
  }
  const std::string base = api_base(endpoint_host(server), *port);
  co_return Outcome::success("Starting container " + name + " on port " + std::to_string(*port) +
                             ". vLLM can take a few minutes to load; the API will be at " + base);
}

}  // namespace vantorel
