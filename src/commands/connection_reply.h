// test_connection's script and the reading of its run, for every command
// that proves a server answers.
#pragma once

#include "exec/script_runner.h"
#include "models/check_reply.h"
#include "settings/settings.h"

namespace vantorel {

/// Prints the connection marker and nothing else.
extern const char* const kConnectionScript;

/// Connected when the marker appears in the run's output; otherwise the
/// run's own text (ssh's error) as the reason.
CheckReply connection_reply(const Server& server, const RunResult& run);

}  // namespace vantorel
