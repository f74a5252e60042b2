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

/// Replaces every `from` in `text` with `to`, left to right, never
/// rereading what it put in.
void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace vantorel
