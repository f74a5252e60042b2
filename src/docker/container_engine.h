// Which container engine a server runs. Most servers run Docker; many GPU
// servers (RHEL, Rocky, Fedora) run Podman, usually with a `docker` command
// that only forwards to `podman` and that Docker's own scripts cannot drive
// (different inspect names, no `.ServerVersion`, no `--gpus`). Every script
// that talks to an engine is written for the one the server runs; Docker
// servers get exactly the scripts they always had.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "state/engine_memory.h"

namespace vantorel {

/// Asks a server which engine it runs. Calls `docker` only where `podman`
/// exists, so a Docker-only server sees no extra engine call.
extern const std::string_view kEngineDetectionScript;

/// The line the Podman package's `docker` command prints on every call
/// unless /etc/containers/nodocker exists.
inline constexpr std::string_view kPodmanDockerNotice =
    "Emulate Docker CLI using podman. Create /etc/containers/nodocker to quiet msg.";

/// `output` without the lines that are exactly kPodmanDockerNotice.
std::string without_podman_notice(std::string_view output);

/// Reads the detection script's output: Podman when its first non-blank
/// line (notice lines aside) is "podman" or starts with it, in any case;
/// Docker otherwise.
ContainerEngine engine_from_answer(std::string_view output);

/// The engine's command: "docker" or "podman".
std::string_view engine_program(ContainerEngine engine);

/// Podman's form of a Docker `--gpus` value: "all" gives
/// ` --device nvidia.com/gpu=all`; a `device=` list (with or without
/// surrounding double quotes) one `--device nvidia.com/gpu=X` per item in
/// order; a count n gives GPUs 0 to n-1. Empty for an empty value; null for
/// a value that has no such form.
std::optional<std::string> podman_gpu_options(std::string_view gpus);

}  // namespace vantorel
