// test_endpoint: asks a served model one question from the server itself
// and times the answer. curl runs on the server against 127.0.0.1 and the
// model's port, so no port has to be reachable from the desktop; the times
// come from curl's own trace on the server (chat_stream.h).
//
// The user's prompt enters the request body through the JSON encoder and
// the script as one shell-quoted word, so no character of it is ever read
// by a shell as code.
//
// Thread rules: the pure helpers are safe anywhere; the command runs
// on the worker pool, holds the MLX slot only to read its record and no
// lock while a script runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace vantorel {

inline constexpr const char* kPromptLengthRule = "The prompt must hold 1 to 4000 characters.";

/// 1 to 4000 code points once surrounding white space is trimmed.
bool is_acceptable_prompt(std::string_view prompt);

/// The chat completion request: the served name, the prompt as the one user
/// message, 64 tokens at most; streamed with a final usage chunk, or whole.
std::string chat_request_body(std::string_view served_name, std::string_view prompt, bool stream);

/// GET /v1/models on 127.0.0.1:`port`, bounded by curl itself, never through
/// a proxy; only a marker line (status 127) when the server has no curl.
/// With a `model`, the request carries that model's key when it has one.
std::string models_probe_script(std::uint16_t port, int curl_seconds, std::string_view model = {});

/// The ids a /v1/models answer lists; nothing when the output is not JSON
/// (no server listening, or not a model server).
std::optional<std::vector<std::string>> listed_model_ids(std::string_view output);

/// The streamed POST of `body` to 127.0.0.1:`port`, printing what
/// parse_chat_transcript reads. curl ends itself after `curl_seconds`, so
/// nothing is left running on the server even when the run is abandoned.
/// With a `model`, the request carries that model's key when it has one.
std::string chat_script(std::uint16_t port, std::string_view body, int curl_seconds, std::string_view model = {});

/// A command for the user's own machine asking the same question without
/// streaming, every argument single-quoted for a POSIX shell. For a model
/// that requires a key, the header names $OPENAI_API_KEY, which the user's
/// shell fills in: the key itself is never part of the reply.
std::string user_curl_command(std::string_view host, std::uint16_t port, std::string_view body,
                              bool requires_key = false);

/// The reply of test_endpoint.
struct EndpointTestReply {
  bool ok = false;
  std::string message;
  std::vector<std::string> models;
  std::string reply;
  std::optional<double> first_token_ms;
  std::optional<double> total_ms;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<double> tokens_per_second;
  std::string curl;
};

/// Keys in the contract's order; times in whole milliseconds, the rate to
/// one decimal.
Json to_json(const EndpointTestReply& reply);

/// Below these the time after the first token is mostly the stream's own
/// overhead, and a rate read from it says nothing about the model.
inline constexpr std::uint64_t kShortestMeasuredTokens = 2;
inline constexpr double kShortestMeasuredMs = 100;

/// tokens / seconds after the first token, or none when the answer is too
/// short to measure.
std::optional<double> measured_rate(std::uint64_t tokens, double first_token_ms, double total_ms);

/// "Answered in 1.24 s (first token 0.18 s, 42.1 tokens/s)."; a rate of a
/// hundred or more without decimals, and a too-short answer says so.
std::string answered_message(const EndpointTestReply& reply);

/// Fills the chat part of `reply` (ok, message, reply text, figures) from
/// the chat script's run. `exit_status` -1 means the runner wrote `output`.
void read_chat_run(std::string_view output, int exit_status, std::chrono::seconds limit, EndpointTestReply& reply);

/// The whole time test_endpoint may take.
inline constexpr std::chrono::seconds kEndpointTestLimit{120};

}  // namespace vantorel
