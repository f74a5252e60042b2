// How far an engine's image pull has come, read from the engine's own
// output as a detached pull writes it to its log file (no terminal, so
// neither engine draws progress bars).
//
// Docker prints one line per layer and step ("<12 hex>: Pulling fs layer",
// "...: Pull complete", "...: Already exists"), every layer announced as
// soon as the manifest is read. Podman prints "Copying blob <digest>" as it
// starts each layer (a few at a time) and "Copying config <digest>" once
// every layer is stored, with a trailing "done" or "skipped: already
// exists" where its reporter adds one. Byte counts appear only in the bars
// either engine draws on a terminal, never in a log, so a pull's bytes stay
// unknown (null) and its layers are the measure.
//
// Thread rules: pure functions, safe anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

/// Layers and bytes of one pull, as far as its output tells.
struct PullProgress {
  /// Null until the output names a layer.
  std::optional<std::uint64_t> layers_done;
  std::optional<std::uint64_t> layers_total;
  /// Null: neither engine prints byte counts into a log (kept so that a
  /// reader of an engine that does can fill them without a new reply).
  std::optional<std::uint64_t> done_bytes;
  std::optional<std::uint64_t> total_bytes;
};

/// Reads a pull's output. Never fails: lines it does not know are skipped,
/// and layers_done never exceeds layers_total. A layer counts once
/// however many of its lines appear.
PullProgress read_pull_progress(std::string_view output);

/// The line that says why a pull failed: the last line starting with
/// "Error" (either engine's form), else the last non-blank line; trimmed.
/// Empty for empty output.
std::string pull_error_line(std::string_view output);

}  // namespace vantorel
