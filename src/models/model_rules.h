// The model rules: which names are model folders, where an endpoint lives, how new containers are named and
// published, and the exact scripts the model commands send. Pure functions
// of their arguments (no I/O, no locks), shared by discovery, launch and
// removal so each rule exists once. Which container serves a folder is
// serving_choice.h.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "docker/container_listing.h"
#include "settings/settings.h"

namespace vantorel {

/// Non-empty, not "." or "..", and free of "/", "\", NUL and line feed.
bool is_valid_model_folder_name(std::string_view name);

/// What every model command answers for a name that fails that rule.
inline constexpr const char* kSelectModelFirst = "Please select a model first.";

/// The answer for a new folder whose name starts with ".".
inline constexpr const char* kHiddenFolderRefusal =
    "A model folder name cannot start with \".\": the models list skips hidden folders.";

/// Why a command may not act on the folder `name`, or nothing: the folder
/// name rule, and the downloads' own folder, which holds every job with its
/// partial files.
std::optional<std::string> model_folder_refusal(std::string_view name);

/// model_folder_refusal for a folder about to be made, which also may not be
/// hidden: discovery would never list it.
std::optional<std::string> new_model_folder_refusal(std::string_view name);

/// Where a model server is reached from its own machine: the local MLX
/// server listens here, and containers publish their ports here.
inline constexpr std::string_view kLoopbackHost = "127.0.0.1";

/// kLoopbackHost for "This Computer", else the trimmed hostname.
std::string endpoint_host(const Server& server);

/// "http://{host}:{port}/v1"
std::string api_base(std::string_view host, std::uint16_t port);

/// The folder scan script for a models-directory shell form.
std::string folder_scan_script(std::string_view directory_form);

/// Folder names from the scan's output: last path component of each line,
/// valid names only, "huggingface" dropped, sorted by lower-case form
/// (stable, so case-only twins keep the scan's order), exact duplicates
/// removed.
std::vector<std::string> folder_names_from_scan(std::string_view output);

/// The images listing script.
extern const std::string_view kImageListingScript;

/// Images from a successful image listing: trimmed non-empty lines with a
/// ":" and without "<none>", in order.
std::vector<std::string> images_from_listing(std::string_view output);

/// The port scan script (74 characters).
extern const std::string_view kPortScanScript;

/// Ports in use: the listening port of every scan line holding "LISTEN",
/// plus every host port of every container, running or not.
std::set<std::uint16_t> used_ports(std::string_view scan_output,
                                   const std::vector<ContainerInfo>& containers);

/// The smallest port of [start, end] not in `used`; nothing when the range
/// is empty or full.
std::optional<std::uint16_t> first_free_port(const std::set<std::uint16_t>& used,
                                             std::uint16_t start, std::uint16_t end);

/// Lower case, runs outside [a-z0-9] turned into one "-", "-" trimmed;
/// "model" when nothing is left.
std::string container_base_name(std::string_view folder);

/// The base name, or base-2, base-3, … : the first no listed container has.
std::string choose_container_name(std::string_view folder,
                                  const std::vector<ContainerInfo>& containers);

/// What a new model container is created from (copied from the settings).
struct CreateParameters {
  std::string directory_form;  ///< models-directory shell form
  std::string container_name;  ///< unquoted
  std::string gpus;            ///< as stored; trimmed here
  std::uint16_t port = 0;
  std::string model;           ///< folder name, unquoted
  std::string image;           ///< as stored; trimmed here
  std::string extra_args;      ///< as stored; trimmed, inserted unquoted
  /// Container options after the GPU option (" --shm-size '16g'"), or "".
  std::string container_options = {};
  /// Model-server arguments right after "--model /model", or "".
  std::string model_arguments = {};
  /// The host address the port is published on ("127.0.0.1"), or "" for
  /// every address.
  std::string publish_address = {};
  /// Shell lines run before the create line (ending in a line break), or "".
  std::string prelude = {};
};

/// The one-line `docker create` script.
std::string create_command(const CreateParameters& p);

/// The create script for `engine`: create_command for Docker; for Podman
/// the same with the GPU setting in the Container Device Interface form,
/// null when the setting has no such form.
std::optional<std::string> create_command_for(ContainerEngine engine, const CreateParameters& p);

/// "docker start " + the quoted container name.
std::string docker_start_script(std::string_view container_name);

/// "<engine> start " + the quoted container name.
std::string start_script_for(ContainerEngine engine, std::string_view container_name);

/// kImageListingScript, or its Podman form (images named as Podman prints
/// them, never rewritten).
std::string image_listing_script(ContainerEngine engine);

/// The folder removal script.
std::string removal_script(std::string_view directory_form, std::string_view model);

}  // namespace vantorel
