// The script one model_status poll runs on a Docker server, and the form of
// what it prints. An engine variant (another container CLI) must print the
// same form, so the parser (model_status_report.h) reads either.
//
// A poll runs every 2 s while a start is followed, so the script asks the
// engine as little as it can: the folder's candidates in one filtered
// listing and one inspect, the log only when the stage needs it.
//
// Output, line by line:
//   __NO_DOCKER__                       (no docker command; nothing follows)
//   <the engine's error> __DOCKER_FAILED__  (the listing or inspect failed)
//   __MODEL_STATUS__
//   now <the server's clock, seconds since the epoch>
//   R|<State.Status>|<State.StartedAt>|<State.ExitCode>|<listing record>|<the /model mount's source>
//                                       (one per container with a mount at /model; the
//                                        listing record is the inspect line of the container
//                                        listing script, container_listing.h)
//   pick <name> | pick -                (the container start_model would take, by the
//                                        script's own reading of the records)
//   probe <GET /v1/models on one line> | probe-no-port | probe-no-client
//                                       (only when the pick runs)
//   __LOG__ <the last 40 log lines> __END_LOG__ | no-log
//                                       (the log when the pick has run and is not plainly
//                                        ready; a log may print anything, so it comes last)
#pragma once

#include <string>
#include <string_view>

namespace vantorel {

/// The inspect template of one record line, without its leading "R|".
extern const std::string_view kModelStatusRecordTemplate;

/// The status script for `model` (a valid folder name; shell-quoted here).
std::string model_status_script(std::string_view model);

}  // namespace vantorel
