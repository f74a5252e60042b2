// discover_models: the model folders of a server, what serves each of them,
// the running model servers and the images present. Problems met on the way
// become sentences in `errors`; only an unknown server fails the call.
#include <chrono>
#include <string>
#include <vector>

#include "docker/script_markers.h"
#include "docker/engine_runs.h"
#include "commands/commands.h"
#include "commands/model_discovery.h"
#include "models/model_rules.h"
#include "models/serving_choice.h"
#include "models/models_directory_form.h"
#include "docker/container_listing.h"
#include "util/text.h"

namespace vantorel {

namespace {

// Builds the discover_models reply in steps: a scan script yields the folder names, then either
// the container listing or the MLX slot's record tells which of them is served. The steps append
// to one shared DiscoveryReply, so a problem in one adds a sentence to errors and the later ones
// still run with what they have. The scan comes first because both branches need its names. Images
// are read only on the container branch, so an MLX reply carries an empty images array.
// read_folder_scan, fill_from_listing and fill_images work on finished results and run no script
// themselves.
constexpr std::chrono::seconds kScriptLimit{30};

// An absent value becomes JSON null instead of a missing key, so entries of one kind have the same
// keys.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json folder_entry(const std::string& name, const std::optional<std::string>& container, bool running,
                  const std::optional<std::string>& endpoint) {
  Json entry = Json::object();
  entry["name"] = name;
  entry["container"] = optional_text(container);
  entry["running"] = running;
  entry["endpoint"] = optional_text(endpoint);
  return entry;
}

Json running_entry(const std::string& name, const std::string& source, const std::optional<std::string>& endpoint) {
  Json entry = Json::object();
  entry["name"] = name;
  entry["source"] = source;
  entry["endpoint"] = optional_text(endpoint);
  return entry;
}

}  // namespace

std::vector<std::string> read_folder_scan(const Server& server, const RunResult& run, Json& errors) {
  // Tested before the exit status, so a missing directory gets its own sentence whatever status
  // the script ended with.
  if (has_marker_line(run.output, kNoDirectoryMarker)) {
    errors.push_back("Model directory not found: " + server.models_directory);
    return {};
  }
  if (run.exit_status != 0) {
    errors.push_back("Failed to discover models: " + std::string(trim(run.output)));
    return {};
  }
  return folder_names_from_scan(run.output);
}

namespace {

// Scans the models directory; returns the folder names, appending any
// problem to `errors`.
Task<std::vector<std::string>> scan_folders(AppState& state, const Server& server, Json& errors) {
  auto form = models_directory_form(server.models_directory);
  // Without a usable form no script is run. The empty list is no stop for the caller, which still
  // goes on to report what is running.
  if (!form) {
    errors.push_back(kModelDirectoryNotConfigured);
    co_return std::vector<std::string>{};
  }
  RunResult run = co_await run_script(state.runner, server, folder_scan_script(*form), state.limit(kScriptLimit));
  co_return read_folder_scan(server, run, errors);
}

}  // namespace

void fill_from_listing(const Server& server, const std::vector<std::string>& names, const ContainerListing& listing,
                       DiscoveryReply& reply) {
  const std::string host = endpoint_host(server);
  if (listing.state == ContainerListing::State::no_docker) reply.errors.push_back(kDockerNotAvailable);
  const std::vector<ContainerInfo>& containers = listing.containers;

  for (const auto& container : containers) {
    // Stopped containers stay out of running, but the second loop can still match them to a
    // folder.
    if (!container.running) continue;
    std::optional<std::string> endpoint;
    // Only the first published port makes the endpoint; a running container without one is listed
    // with a null endpoint.
    if (!container.host_ports.empty()) endpoint = api_base(host, container.host_ports.front());
    reply.running.push_back(running_entry(container.served_model_name.value_or(container.image),
                                          container.image + " · container " + container.name, endpoint));
  }

  for (const auto& name : names) {
    const ContainerInfo* pick = container_serving(containers, name);
    if (!pick) {
      reply.folders.push_back(folder_entry(name, std::nullopt, false, std::nullopt));
      continue;
    }
    std::optional<std::string> endpoint;
    // A stopped container still gives the folder its name, but the endpoint stays null even when
    // host ports are known.
    if (pick->running && !pick->host_ports.empty()) endpoint = api_base(host, pick->host_ports.front());
    reply.folders.push_back(folder_entry(name, pick->name, pick->running, endpoint));
  }

  // A listing that failed without naming the reason in a marker shows its
  // own text.
  if (containers.empty() && listing.state != ContainerListing::State::no_docker && listing.exited_nonzero &&
      !listing.text.empty()) {
    reply.errors.push_back(listing.text);
  }
}

void fill_images(const RunResult& image_run, DiscoveryReply& reply) {
  // A nonzero status leaves images as it was and puts nothing in errors.
  if (image_run.exit_status == 0) {
    for (auto& image : images_from_listing(image_run.output)) reply.images.push_back(std::move(image));
  }
}

Task<void> fill_from_mlx_slot(AppState& state, const std::vector<std::string>& names, DiscoveryReply& reply) {
  // The guard must live until the loop is done: record is a reference obtained through it and is
  // read for each name.
  auto guard = co_await state.mlx.acquire();
  const auto& record = guard.record();
  for (const auto& name : names) {
    // There is one record at most. If it holds model "a" and names are "a" and "b", then "a" is
    // running with an endpoint and "b" is not running. A recorded model that is not among names
    // adds nothing to running.
    bool served = record && record->model == name;
    std::optional<std::string> endpoint;
    if (served) {
      endpoint = api_base(kLoopbackHost, record->port);
      reply.running.push_back(running_entry(name, "MLX server · port " + std::to_string(record->port), endpoint));
    }
    reply.folders.push_back(folder_entry(name, std::nullopt, served, endpoint));
  }
}

// Takes the reply by value so that a caller can move it in and the four arrays are moved on, not
// copied.
Json to_json(DiscoveryReply reply) {
  Json out = Json::object();
  out["folders"] = std::move(reply.folders);
  out["running"] = std::move(reply.running);
  out["images"] = std::move(reply.images);
  out["errors"] = std::move(reply.errors);
  return out;
}

Task<Outcome> discover_models(AppState& state, Call call) {
  const Server& server = call.server;
  DiscoveryReply reply;
  std::vector<std::string> names = co_await scan_folders(state, server, reply.errors);
  if (state.uses_mlx(server)) {
    co_await fill_from_mlx_slot(state, names, reply);
  } else {
    ContainerListing listing = co_await engine_listing(state, server, state.limit(kScriptLimit));
    fill_from_listing(server, names, listing, reply);
    fill_images(co_await run_engine_script(state, server, image_listing_script, kScriptLimit), reply);
  }
  co_return Outcome::success(to_json(std::move(reply)));
}

}  // namespace vantorel
