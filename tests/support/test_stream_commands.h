// Streaming commands that exist only in tests: they drive the dispatcher's
// event and stop machinery, the headless tool's event lines and the HTTP
// client end to end, before any product command streams.
//
//   stream_events  {name: "tcp:PORT" or "unix:PATH", prompt: TARGET}
//                  GETs TARGET and sends each server-sent event as
//                  {"data": TEXT}; replies {ending, status, events, error}
//   stream_sleep   {name: PID_FILE}  sends {"started": true}, runs a shell
//                  that writes its pid to PID_FILE and sleeps; a stop ends
//                  it; replies {"stopped": BOOL}
#pragma once

#include <span>

#include "lib/command_table.h"

namespace vantorel::testing {

std::span<const CommandRow> test_stream_commands();

}  // namespace vantorel::testing
