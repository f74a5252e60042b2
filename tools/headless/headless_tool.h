// The headless tool's whole program, so that a test build can add
// commands of its own beside the command table.
#pragma once

#include <span>

#include "lib/command_table.h"

namespace vantorel {

/// Reads requests from standard input until its end and writes replies
/// and events to standard output; returns the exit status.
int run_headless_tool(int argc, char** argv, std::span<const CommandRow> extra_rows = {});

}  // namespace vantorel
