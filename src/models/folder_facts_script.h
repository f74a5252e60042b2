// The script that reads what every model folder of a models directory
// holds, in one run, and the reader of what it prints. The server needs
// only a POSIX shell and the usual tools (du, ls, awk, od, head, tail,
// sed): no interpreter. The script interprets nothing; it ships the small
// files a model is described by (config.json, the head of the safetensors
// index, the JSON headers of the safetensors files when there is no index),
// each cut to a fixed bound, and the core reads them (model_facts.h).
//
// Output, line by line (every shipped line of a file starts with "|", so
// no text inside a file can pass for a line of the script's own):
//   __NO_DIR__                       (the models directory is missing; nothing follows)
//   __MODEL_FACTS__
//   F <folder name>                  (one block per folder, in the directory's order)
//   D <KiB on disk>                  (du; empty when du failed)
//   W <safetensors bytes> <count> <other weight bytes> <count>
//                                    (.bin, .pt and .pth files beside them)
//   C | U config                     (config.json follows, or it cannot be read;
//                                     neither when there is none)
//   I | U index                      (the head of model.safetensors.index.json)
//   H <header length> | H -          (without an index: one per safetensors file, its
//                                     JSON header follows; "-" when it is not shipped)
//   __MODEL_FACTS_END__
//
// Thread rules: pure functions, safe anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

/// The most of config.json the script ships; a longer one is reported as
/// too large.
inline constexpr std::size_t kConfigBound = 512 * 1024;
/// The head of the index the script ships: its metadata comes first.
inline constexpr std::size_t kIndexHeadBound = 8 * 1024;
/// The longest safetensors header the script ships.
inline constexpr std::size_t kHeaderBound = 2 * 1024 * 1024;
/// The most safetensors files whose headers the script ships per folder.
inline constexpr std::size_t kHeaderFilesBound = 16;

/// The script for a models-directory shell form.
std::string folder_facts_script(std::string_view directory_form);

/// A file the script looked at.
struct ShippedFile {
  enum class State { absent, unreadable, shipped };
  State state = State::absent;
  std::string text;  ///< what was shipped (at most the file's bound, plus one byte)
};

/// What the script found in one folder.
struct FolderFiles {
  std::string name;
  std::optional<std::uint64_t> disk_kib;
  std::uint64_t safetensors_bytes = 0;
  std::uint64_t safetensors_count = 0;
  std::uint64_t other_weight_bytes = 0;
  std::uint64_t other_weight_count = 0;
  ShippedFile config;
  ShippedFile index_head;
  /// One per safetensors file looked at without an index: its JSON header,
  /// or nothing when it was not shipped (too long, unreadable, not a
  /// safetensors file, or beyond kHeaderFilesBound).
  std::vector<std::optional<std::string>> headers;
};

/// The folders of a complete report, in its order; nothing when the report
/// is missing or cut short (a time-out, a failed login). A folder whose
/// name is no model folder name is left out.
std::optional<std::vector<FolderFiles>> read_folder_facts_output(std::string_view output);

}  // namespace vantorel
