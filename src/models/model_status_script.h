// The script one model_status poll runs on a server, in a form for each
// container engine, and the form of what it prints: the same for every
// engine, so one parser (model_status_report.h) reads them all.
//
// A poll runs every 2 s while a start is followed, so the script asks the
// engine as little as it can: one listing, with the inspect and the probe
// of the folder's likely container beside it, a second inspect only when
// the listing shows other candidates, the log only when the stage needs it.
//
// Output, line by line:
//   __NO_DOCKER__                       (no engine command; nothing follows)
//   <the engine's error> __DOCKER_FAILED__  (the listing or inspect failed)
//   __MODEL_STATUS__
//   now <the server's clock, seconds since the epoch>
//   R|<State.Status>|<State.StartedAt>|<State.ExitCode>|<listing record>|<the /model mount's source>
//                                       (one per container that may serve the folder, at
//                                        least every one whose /model source names it; the
//                                        listing record is the inspect line of the container
//                                        listing script, container_listing.h)
//   pick <name> | pick -                (the container start_model would take, chosen on
//                                        the server by serving_choice.h's shell function)
//   probe <GET /v1/models on one line> | probe-no-port | probe-no-client
//                                       (only when the pick runs)
//   __LOG__ <the last 400 log lines> __END_LOG__ | no-log
//                                       (the log when the pick has run and is not plainly
//                                        ready; a log may print anything, so it comes last)
#pragma once

#include <string>
#include <string_view>

#include "docker/container_engine.h"

namespace vantorel {

/// The inspect template of one record line, without its leading "R|", with
/// the placeholders of engine_script.h.
extern const std::string kModelStatusRecordTemplate;

/// The record template for `engine`: Podman's prints the same text.
std::string model_status_record_template(ContainerEngine engine);

/// The status script for `model` (a valid folder name; shell-quoted here)
/// on a server running `engine`.
std::string model_status_script(std::string_view model, ContainerEngine engine = ContainerEngine::docker);

}  // namespace vantorel
