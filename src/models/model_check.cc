/*
 * Turns a container listing or the output of a curl probe into a yes/no reply, whose message is
 * the model names joined by commas or a fixed sentence saying what was missing. For the local MLX
 * server the coroutine builds the probe, awaits its run and passes the printed text to the parser.
 */
#include "models/model_check.h"

#include <chrono>
#include <string>

#include "models/model_rules.h"
#include "util/text.h"

namespace vantorel {

CheckReply running_models_reply(const std::vector<ContainerInfo>& containers) {
  std::string names;
  bool any = false;
  for (const auto& container : containers) {
    if (!container.running || !container.served_model_name) continue;
    if (any) names += ", ";
    names += *container.served_model_name;
    // A flag of its own, because an empty served name still counts as a model.
    any = true;
  }
  if (!any) return {false, kNoModelContainerRunning};
  return {true, std::move(names)};
}

CheckReply mlx_models_reply(std::string_view output) {
  // A byte-order mark is not JSON: refused here as the settings reader
  // refuses it, although the JSON library would skip it.
  std::string_view text = trim(output);
  if (text.starts_with("\xEF\xBB\xBF")) return {false, kNoLocalMlxServer};
  // The whole text must be one JSON value, so a curl error, alone or after a reply, reads as no
  // server.
  Json reply = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) return {false, kNoLocalMlxServer};
  if (!reply.is_object()) return {false, kInvalidMlxResponse};
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_array()) return {false, kInvalidMlxResponse};
  std::string ids;
  bool any = false;
  for (const auto& model : *data) {
    if (!model.is_object()) continue;
    auto id = model.find("id");
    if (id == model.end() || !id->is_string()) continue;
    if (any) ids += ", ";
    ids += id->get_ref<const std::string&>();
    any = true;
  }
  if (!any) return {false, kInvalidMlxResponse};
  return {true, std::move(ids)};
}

std::string mlx_probe_script(std::uint16_t port) {
  // -sS hides the progress meter but keeps error messages. Curl's 5 seconds end before the 10 of
  // kMlxProbeLimit.
  return "curl -sS --max-time 5 " + api_base(kLoopbackHost, port) + "/models";
}

boost::asio::awaitable<CheckReply> local_mlx_model_check(const RunnerEnvironment& env, const Server& server,
                                                         std::uint16_t port, std::chrono::seconds limit) {
  RunResult run = co_await run_script(env, server, mlx_probe_script(port), limit);
  co_return mlx_models_reply(run.output);
}

}  // namespace vantorel
