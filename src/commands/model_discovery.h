// The pieces of discover_models's reply, for the commands that read the
// same scripts' output within a larger run (the Fleet's survey): each takes
// a run's result and words it exactly as discover_models does.
#pragma once

#include <string>
#include <vector>

#include "commands/commands.h"
#include "docker/container_listing.h"
#include "settings/settings.h"

namespace vantorel {

/// discover_models's reply while it is being filled.
struct DiscoveryReply {
  Json folders = Json::array();
  Json running = Json::array();
  Json images = Json::array();
  Json errors = Json::array();
};

/// {"folders", "running", "images", "errors"} in that order.
Json to_json(DiscoveryReply reply);

/// The folder names of a folder scan's run; a problem goes to `errors`.
std::vector<std::string> read_folder_scan(const Server& server, const RunResult& run, Json& errors);

/// The folders, running servers and listing problems of a Docker or Podman server.
void fill_from_listing(const Server& server, const std::vector<std::string>& names, const ContainerListing& listing,
                       DiscoveryReply& reply);

/// The images of an image listing's run; a failed run lists none.
void fill_images(const RunResult& image_run, DiscoveryReply& reply);

/// The folders of a Mac's "This Computer", served by the MLX slot's record.
Task<void> fill_from_mlx_slot(AppState& state, const std::vector<std::string>& names, DiscoveryReply& reply);

}  // namespace vantorel
