// A model's API key. It is made on the server that serves the model, at the
// first create that needs it, and kept there in
// ${XDG_CONFIG_HOME:-$HOME/.config}/vantorel/keys/<folder>.env (folder 0700,
// file 0600). That file is also the env file of the container: its one line
// "VLLM_API_KEY=<key>" is the model server's own variable.
//
// The key never appears on a command line on either machine: it is made by
// awk from /dev/urandom straight into the file, handed to the engine with
// --env-file, to curl as a config read from standard input (-K -), and to
// this computer as a script's output. The scripts name only the file.
//
// Thread rules: the script builders and the reader are pure functions, safe
// anywhere; fetch_api_key is a coroutine that holds no lock while its script
// runs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "exec/script_runner.h"

namespace vantorel {

/// Whether `text` is a key as kept in a key file: 16 to 512 characters of
/// URL-safe base64 (ours are 43: 32 random bytes without padding).
bool is_api_key(std::string_view text);

/// The key file of folder `model` as a shell word (the folder name quoted,
/// the configuration folder expanded by the server's shell).
std::string api_key_file_word(std::string_view model);

/// Shell lines for the start of a create script: make `model`'s key unless
/// its file already holds one, and leave the file's path in $vantorel_key.
/// A file that holds no usable key is left as it is and the script stops
/// with a sentence (exit 1). Two creates at once keep the same key.
std::string ensure_api_key_script(std::string_view model);

/// The create option that gives the container the key: " --env-file
/// \"$vantorel_key\"" (after ensure_api_key_script).
inline constexpr std::string_view kApiKeyEnvFileOption = " --env-file \"$vantorel_key\"";

/// Replaces `model`'s key with a new one in one step (a rename), making the
/// folder when needed; prints kNewApiKeyMarker when done.
std::string new_api_key_script(std::string_view model);
inline constexpr std::string_view kNewApiKeyMarker = "__NEW_API_KEY__";

/// Prints kApiKeyMarker and the key of `model`, or kNoApiKeyMarker when it
/// has no key file.
std::string read_api_key_script(std::string_view model);
inline constexpr std::string_view kApiKeyMarker = "__API_KEY__";
inline constexpr std::string_view kNoApiKeyMarker = "__NO_API_KEY__";

/// Shell text that prints curl's config line for `model`'s bearer header
/// when the model has a key file, and nothing otherwise: piped into
/// `curl -K -`, the request carries the key without naming it anywhere.
/// A server without a key ignores the header, so it is sent whenever the
/// file is there.
std::string bearer_config_script(std::string_view model);
/// The same for the key file named by shell word `file` (such as "\"$kf\"").
std::string bearer_config_script_of(std::string_view file);

/// What read_api_key_script printed: the key, none, or why it could not
/// be read.
struct ApiKeyRead {
  std::optional<std::string> key;
  /// Empty when the read succeeded (with or without a key).
  std::string problem;
};

/// Reads the output of read_api_key_script; `exit_status` as run_script
/// gave it.
ApiKeyRead parse_api_key_output(std::string_view output, int exit_status);

/// The time limit of a key's script.
inline constexpr std::chrono::seconds kApiKeyLimit{20};

/// The key of folder `model` on `server`, for a request of ours to that
/// model ("Authorization: Bearer <key>"), or none when it has no key. One
/// script run; the key is only in the run's output.
boost::asio::awaitable<ApiKeyRead> fetch_api_key(const RunnerEnvironment& env, const Server& server,
                                                 std::string_view model, std::chrono::seconds limit = kApiKeyLimit);

/// "Bearer <key>", the value of the Authorization header.
std::string bearer_value(std::string_view key);

}  // namespace vantorel
