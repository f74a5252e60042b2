#include "commands/endpoint_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "endpoint/chat_stream.h"
#include "commands/commands.h"
#include "docker/engine_runs.h"
#include "models/api_key.h"
#include "models/model_rules.h"
#include "models/serving_choice.h"
#include "settings/model_settings.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel {

namespace {

constexpr std::size_t kMaxPromptCodePoints = 4000;
constexpr int kMaxTokens = 64;
// curl's own limit stays this far below the run's, so curl ends and its
// output arrives before the runner would cut the run short.
constexpr std::chrono::seconds kCurlMargin{3};
// The probe's only line when the server has no curl.
constexpr std::string_view kNoCurlMarker = "__NO_CURL__";
constexpr const char* kNoCurl = "The server has no curl, which the endpoint test needs: install curl on it.";

std::string chat_failed(std::string text) {
  if (text.empty()) text = "no reason given";
  std::string sentence = "The chat request failed: " + text;
  // A server's sentence often ends with its own full stop.
  if (sentence.back() != '.') sentence += '.';
  return sentence;
}

std::string no_answer_within(std::chrono::seconds limit) {
  return "The model did not answer within " + std::to_string(limit.count()) + " seconds.";
}

std::string seconds_text(double ms) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f s", ms / 1000);
  return buffer;
}

}  // namespace

std::string answered_message(const EndpointTestReply& reply) {
  std::string text = "Answered in " + seconds_text(reply.total_ms.value_or(0));
  if (reply.first_token_ms) {
    text += " (first token " + seconds_text(*reply.first_token_ms);
    if (reply.tokens_per_second) {
      // Three figures at most: a rate is never known to a tenth of a token
      // once it runs into the hundreds.
      char rate[64];
      std::snprintf(rate, sizeof rate, *reply.tokens_per_second >= 100 ? ", %.0f tokens/s" : ", %.1f tokens/s",
                    *reply.tokens_per_second);
      text += rate;
    } else if (reply.completion_tokens) {
      text += "; too short to measure tokens/s";
    }
    text += ")";
  }
  return text + ".";
}

std::optional<double> measured_rate(std::uint64_t tokens, double first_token_ms, double total_ms) {
  const double generating_ms = total_ms - first_token_ms;
  if (tokens < kShortestMeasuredTokens || generating_ms < kShortestMeasuredMs) return std::nullopt;
  return tokens / (generating_ms / 1000);
}

namespace {

Json number_or_null(const std::optional<double>& value, double step) {
  if (!value) return nullptr;
  double rounded = std::round(*value / step) * step;
  if (step >= 1) return static_cast<std::int64_t>(rounded);
  return rounded;
}

std::chrono::seconds remaining(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::seconds(0));
}

// Where the model is served: the port on 127.0.0.1 of the server, the host
// the user reaches it at, and the name it serves (when known in advance).
struct Endpoint {
  std::uint16_t port = 0;
  std::string host;
  std::optional<std::string> served_name;
  bool mlx = false;
};

}  // namespace

bool is_acceptable_prompt(std::string_view prompt) {
  std::string_view text = trim(prompt);
  std::size_t code_points = 0;
  for (size_t pos = 0; pos < text.size();) {
    next_code_point(text, pos);
    ++code_points;
  }
  return code_points >= 1 && code_points <= kMaxPromptCodePoints;
}

std::string chat_request_body(std::string_view served_name, std::string_view prompt, bool stream) {
  Json body = Json::object();
  body["model"] = std::string(served_name);
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::string(prompt);
  body["messages"] = Json::array({message});
  body["max_tokens"] = kMaxTokens;
  if (stream) {
    body["stream"] = true;
    body["stream_options"] = Json{{"include_usage", true}};
  }
  return to_compact_json(body);
}

// A server's login environment often names a proxy for the outside world
// without exempting the loopback address; our requests never go through it.
namespace {

// curl reads the key's header line as its config from standard input
// ("-K -"), so it is on no command line.
std::string keyed_curl(std::string_view model, std::string_view environment = {}) {
  std::string curl = std::string(environment) + "curl -q";
  if (model.empty()) return curl;
  return bearer_config_script(model) + " | " + curl + " -K -";
}

}  // namespace

std::string models_probe_script(std::uint16_t port, int curl_seconds, std::string_view model) {
  return "command -v curl >/dev/null 2>&1 || { echo " + std::string(kNoCurlMarker) + "; exit 127; }\n" +
         keyed_curl(model) + " -sS --noproxy '*' --max-time " + std::to_string(curl_seconds) +
         " http://127.0.0.1:" + std::to_string(port) + "/v1/models";
}

std::optional<std::vector<std::string>> listed_model_ids(std::string_view output) {
  Json reply = Json::parse(trim(output), nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) return std::nullopt;
  std::vector<std::string> ids;
  if (!reply.is_object()) return ids;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_array()) return ids;
  for (const auto& model : *data) {
    if (!model.is_object()) continue;
    auto id = model.find("id");
    if (id != model.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

std::string chat_script(std::uint16_t port, std::string_view body, int curl_seconds, std::string_view model) {
  // TZ=UTC keeps the trace's clock free of daylight-saving jumps; -q skips
  // any .curlrc on the server; an empty Expect header stops curl from
  // waiting for a "100 Continue" that some servers never send.
  return "{ " + keyed_curl(model, "TZ=UTC ") + " -sS -N --noproxy '*' --max-time " + std::to_string(curl_seconds) +
         " --trace-ascii % --trace-time -H 'Content-Type: application/json' -H 'Expect:' --data-binary " +
         shell_quote(body) + " http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions; echo \"" +
         std::string(kCurlExitMarker) + " $?\" >&2; } | od -An -tx1 -v";
}

std::string user_curl_command(std::string_view host, std::uint16_t port, std::string_view body, bool requires_key) {
  return "curl -sS " + shell_quote(api_base(host, port) + "/chat/completions") +
         (requires_key ? " -H \"Authorization: Bearer $OPENAI_API_KEY\"" : "") +
         " -H 'Content-Type: application/json' -d " + shell_quote(body);
}

Json to_json(const EndpointTestReply& reply) {
  Json out = Json::object();
  out["ok"] = reply.ok;
  out["message"] = reply.message;
  out["models"] = reply.models;
  out["reply"] = reply.reply;
  out["firstTokenMs"] = number_or_null(reply.first_token_ms, 1);
  out["totalMs"] = number_or_null(reply.total_ms, 1);
  out["completionTokens"] = reply.completion_tokens ? Json(*reply.completion_tokens) : Json(nullptr);
  out["tokensPerSecond"] = number_or_null(reply.tokens_per_second, 0.1);
  out["curl"] = reply.curl;
  return out;
}

void read_chat_run(std::string_view output, int exit_status, std::chrono::seconds limit, EndpointTestReply& reply) {
  reply.ok = false;
  if (exit_status == -1) {
    // The runner's own sentence: the run could not start or was cut short.
    reply.message = contains(output, "timed out") ? no_answer_within(limit) : chat_failed(std::string(trim(output)));
    return;
  }
  const ChatTranscript transcript = parse_chat_transcript(output);
  const ChatStream stream = parse_chat_stream(transcript.body);
  reply.reply = stream.reply;

  if (transcript.curl_exit == 28) {
    reply.message = stream.content_chunks == 0
                        ? no_answer_within(limit)
                        : chat_failed("the reply did not end within " + std::to_string(limit.count()) + " seconds");
    return;
  }
  if (transcript.http_status && (*transcript.http_status < 200 || *transcript.http_status > 299)) {
    std::string text = server_error_text(transcript.body);
    if (text.empty()) text = "HTTP status " + std::to_string(*transcript.http_status);
    reply.message = chat_failed(text);
    return;
  }
  if (stream.error) {
    reply.message = chat_failed(*stream.error);
    return;
  }
  if (transcript.curl_exit != 0) {
    std::string text = transcript.curl_messages;
    if (text.empty()) text = std::string(trim(output));
    reply.message = chat_failed(text);
    return;
  }
  if (!stream.finished) {
    reply.message = chat_failed("the reply stream ended before it was complete");
    return;
  }

  reply.ok = true;
  reply.total_ms = transcript.end_ms;
  if (stream.content_chunks > 0) reply.first_token_ms = transcript.first_content_ms;
  reply.completion_tokens = stream.completion_tokens.value_or(stream.content_chunks);
  if (reply.first_token_ms && reply.total_ms) {
    reply.tokens_per_second = measured_rate(*reply.completion_tokens, *reply.first_token_ms, *reply.total_ms);
  }
  reply.message = answered_message(reply);
}

Task<Outcome> test_endpoint(AppState& state, Call call) {
  const Server& server = call.server;
  const std::string& model = call.model;
  const std::string& prompt = call.prompt;
  if (auto refusal = model_folder_refusal(model)) co_return Outcome::failure(*refusal);
  if (!is_acceptable_prompt(prompt)) co_return Outcome::failure(kPromptLengthRule);

  // Every step's limit is the command's own cut to what is left of it.
  const std::chrono::seconds total = state.limit(kEndpointTestLimit);
  const auto deadline = std::chrono::steady_clock::now() + total;
  EndpointTestReply reply;
  auto fail = [&](std::string message) {
    reply.ok = false;
    reply.message = std::move(message);
    return Outcome::success(to_json(reply));
  };
  const std::string not_running = model + " has no running container.";

  Endpoint endpoint;
  if (state.uses_mlx(server)) {
    // mlx_lm serves the path it was started with under that name.
    auto guard = co_await state.mlx.acquire();
    const auto& record = guard.record();
    if (!record || record->model != model) co_return fail(not_running);
    endpoint.port = record->port;
    endpoint.host = std::string(kLoopbackHost);
    endpoint.mlx = true;
    endpoint.served_name =
        (std::filesystem::path(expand_home(server.models_directory, state.runner.home)) / model).string();
  } else {
    ContainerListing listing = co_await engine_listing(
        state, server, std::min(state.limit(std::chrono::seconds(30)), remaining(deadline)));
    if (listing.state == ContainerListing::State::no_docker) co_return fail(kDockerNotAvailable);
    const ContainerInfo* container = container_serving(listing.containers, model);
    if (!container || !container->running) co_return fail(not_running);
    if (container->host_ports.empty()) co_return fail(model + " publishes no port.");
    endpoint.port = container->host_ports.front();
    endpoint.host = endpoint_host(server);
    endpoint.served_name = container->served_model_name;
  }
  // The user's command names the key when the model's settings ask for one.
  bool requires_key = false;
  if (!endpoint.mlx) {
    auto stored = load_model_settings(state.config_dir);
    if (auto* file = std::get_if<ModelSettingsFile>(&stored)) {
      requires_key = file->find(server.id.to_string(), model).api_key == true;
    }
  }
  auto set_curl = [&] {
    if (endpoint.served_name) {
      reply.curl = user_curl_command(endpoint.host, endpoint.port,
                                     chat_request_body(*endpoint.served_name, prompt, false), requires_key);
    }
  };
  set_curl();

  RunResult probe = co_await run_script(state.runner, server, models_probe_script(endpoint.port, 10, model),
                                        std::min(state.limit(std::chrono::seconds(15)), remaining(deadline)));
  if (probe.exit_status == 127 && trim(probe.output) == kNoCurlMarker) co_return fail(kNoCurl);
  auto ids = listed_model_ids(probe.output);
  if (!ids) co_return fail("No model server answers on port " + std::to_string(endpoint.port) + ".");
  reply.models = *ids;
  if (!endpoint.served_name && !ids->empty()) {
    // A container started without a served name serves under whatever its
    // server lists first.
    endpoint.served_name = ids->front();
    set_curl();
  }
  if (!endpoint.mlx &&
      (!endpoint.served_name || std::find(ids->begin(), ids->end(), *endpoint.served_name) == ids->end())) {
    co_return fail("The server does not list " + endpoint.served_name.value_or(model) + ".");
  }

  const std::chrono::seconds left = remaining(deadline);
  if (left <= kCurlMargin) co_return fail(no_answer_within(total));
  const std::string body = chat_request_body(*endpoint.served_name, prompt, true);
  RunResult chat = co_await run_script(state.runner, server,
                                       chat_script(endpoint.port, body, static_cast<int>((left - kCurlMargin).count()), model),
                                       left);
  read_chat_run(chat.output, chat.exit_status, total, reply);
  co_return Outcome::success(to_json(reply));
}

}  // namespace vantorel
