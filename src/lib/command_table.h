// The command table: every native command the page may call is one row,
// naming the command, the arguments it takes, and its handler. An inline
// handler runs on the caller's thread (the window's event thread, or the
// headless tool's reader) before dispatch returns; a pool handler runs as
// its own task on the worker pool. Adding a command means adding one row
// here and one handler file in commands/.
#pragma once

#include <span>
#include <string_view>
#include <variant>

#include "commands/commands.h"

namespace vantorel {

using InlineHandler = Outcome (*)(AppState&, Call);
using PoolHandler = Task<Outcome> (*)(AppState&, Call);
/// A pool handler that may send events before its final reply and can be
/// stopped (commands/call_stream.h).
using StreamHandler = Task<Outcome> (*)(AppState&, Call, CallStream);

/// One command: its name, its argument mask (lib/call_arguments.h) and
/// where and how it runs.
struct CommandRow {
  std::string_view name;
  unsigned arguments;
  std::variant<InlineHandler, PoolHandler, StreamHandler> handler;

  bool runs_inline() const { return std::holds_alternative<InlineHandler>(handler); }
};

/// The row named `name` (exact, case-sensitive), or null.
const CommandRow* find_command(std::string_view name);

/// The row named `name` in `rows`, else in the command table, or null.
const CommandRow* find_command(std::string_view name, std::span<const CommandRow> rows);

}  // namespace vantorel
