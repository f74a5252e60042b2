// The inspect templates that scripts listing containers share, so that
// every script prints a container the same way and one reader
// (container_listing.h) reads them all. They hold the placeholders of
// engine_script.h; scripts pass through for_engine before they are sent.
#pragma once

#include <string_view>

namespace vantorel {

/// A container's mounts, "<source>><destination>;" each; parse_mounts
/// reads them.
#define VANTOREL_INSPECT_MOUNTS "{{range .Mounts}}{{.Source}}>{{.Destination}};{{end}}"

/// The container listing's record of one container: "/name|running|image|
/// host ports|mounts|command (JSON)".
inline constexpr std::string_view kInspectRecordTemplate =
    "@NAME@|{{.State.Running}}|{{.Config.Image}}|"
    "{{range $p, $c := .HostConfig.PortBindings}}{{range $c}}{{.HostPort}},{{end}}{{end}}|" VANTOREL_INSPECT_MOUNTS
    "|{{json .Config.Cmd}}";

/// The piece of a record holding the mounts.
inline constexpr std::string_view kInspectMountsTemplate = VANTOREL_INSPECT_MOUNTS;

}  // namespace vantorel
