// The one mechanism that gives an engine script its Podman form. A script is
// written once, for Docker, with a placeholder wherever the engines differ:
//
//   @ENGINE@      the engine's command: "docker" or "podman"
//   @NAME@        a container's name in an inspect template; Podman prints
//                 it without Docker's leading "/", so its form adds one
//   @STARTED_AT@  State.StartedAt in an inspect template; Podman prints Go's
//                 text in the server's zone, so its form asks for Docker's
//                 RFC 3339 time in UTC
//
// With them filled in, both engines print the same text for the same
// containers, and one reader reads both. Docker servers get exactly the
// scripts they always had.
//
// Thread rules: pure functions, safe anywhere.
#pragma once

#include <string>
#include <string_view>

#include "docker/container_engine.h"

namespace vantorel {

/// `script` with every placeholder above filled in for `engine`.
std::string for_engine(std::string_view script, ContainerEngine engine);

/// An inspect of the containers in `ids` (a shell word list, such as
/// "$ids") that survives one of them going away while it runs: removed by
/// its owner, or by --rm as it exits. Podman then refuses the whole batch
/// and prints no record at all; Docker prints the others and fails. The
/// batch's records are printed when it succeeds; otherwise each container
/// is asked alone and the ones gone are skipped. The text fails only when
/// not one container could be inspected. Written with @ENGINE@, for
/// for_engine to fill in; `arguments` go between "inspect" and the ids.
std::string inspect_each_present(std::string_view arguments, std::string_view ids);

/// Replaces every `from` in `text` with `to`, left to right, never
/// rereading what it put in.
void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace vantorel
