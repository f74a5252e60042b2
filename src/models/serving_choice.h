// The serving-container choice: which of a server's containers serves a
// model folder. Discovery names it, a start starts it, the endpoint check
// asks it and a status poll follows it, so all of them must choose alike.
//
// The choice is written once, as the table kServingOrder in
// serving_choice.cc: container_serving walks it here, and the shell
// function of the status script is generated from it, because a poll has
// to choose on the server itself to probe and read the log of its choice
// within the same run.
//
// Thread rules: pure functions and constants, safe anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker/container_listing.h"

namespace vantorel {

/// The folder a container serves: the last path component of the source of
/// its first mount at exactly "/model" (trailing "/" ignored); nothing when
/// it has no such mount.
std::optional<std::string> model_folder_of(const ContainerInfo& container);

/// The container that serves `folder`: of the containers whose model folder
/// it is, the first by the serving order (running before stopped, then the
/// name in byte order), wherever it stands in the list; nullptr when none
/// serves it.
const ContainerInfo* container_serving(const std::vector<ContainerInfo>& containers, std::string_view folder);

/// The shell function `pick`, made from the same table: it reads the status
/// script's records ("R|<state>|<started>|<exit code>|<listing record>|<the
/// /model source>" lines) in $records, chooses for the folder $m, and sets n
/// to the chosen name (empty when none), r, st and p (running, state, first
/// host port).
const std::string& serving_choice_shell();

}  // namespace vantorel
