// image_status and pull_image: the model server's image on a server. A
// vLLM image is many GB, more than a start's create step may take, so it is
// pulled first by a job that runs detached on the server
// (docker/image_pull.h) and watched from here by short status runs.
#include <chrono>
#include <string>

#include "commands/commands.h"
#include "docker/engine_runs.h"
#include "docker/image_pull.h"
#include "util/text.h"

namespace vantorel {

namespace {

constexpr std::chrono::seconds kImageStatusLimit{20};
constexpr std::chrono::seconds kPullStartLimit{30};

// The image a start of the server's models would use unless a folder's
// own settings name another.
std::string chosen_image(AppState& state, const Call& call) {
  if (call.image) return std::string(trim(*call.image));
  return state.settings.with([](const Settings& settings) { return std::string(trim(settings.vllm.image)); });
}

constexpr const char* kNoImage = "No image is set: enter the vLLM image in Settings.";

Json number_or_null(const std::optional<std::uint64_t>& n) { return n ? Json(*n) : Json(nullptr); }

}  // namespace

Task<Outcome> image_status(AppState& state, Call call) {
  const std::string image = chosen_image(state, call);
  if (image.empty()) co_return Outcome::failure(kNoImage);
  RunResult run = co_await run_engine_script(
      state, call.server, [&](ContainerEngine engine) { return image_status_script(image, engine); },
      kImageStatusLimit);
  auto parsed = parse_image_status_output(run.output, image);
  if (auto* error = std::get_if<std::string>(&parsed)) co_return Outcome::failure(*error);
  const ImageStatus& status = std::get<ImageStatus>(parsed);
  Json reply = Json::object();
  reply["image"] = image;
  reply["present"] = status.present;
  reply["pulling"] = status.pulling;
  reply["layersDone"] = number_or_null(status.progress.layers_done);
  reply["layersTotal"] = number_or_null(status.progress.layers_total);
  reply["doneBytes"] = number_or_null(status.progress.done_bytes);
  reply["totalBytes"] = number_or_null(status.progress.total_bytes);
  reply["message"] = status.message;
  co_return Outcome::success(std::move(reply));
}

Task<Outcome> pull_image(AppState& state, Call call) {
  const std::string image = chosen_image(state, call);
  if (image.empty()) co_return Outcome::failure(kNoImage);
  RunResult run = co_await run_engine_script(
      state, call.server, [&](ContainerEngine engine) { return pull_image_script(image, engine); }, kPullStartLimit);
  auto parsed = parse_pull_image_output(run.output, image);
  if (auto* error = std::get_if<std::string>(&parsed)) co_return Outcome::failure(*error);
  if (std::get<PullStart>(parsed) == PullStart::present) {
    co_return Outcome::success(image + " is already on this server.");
  }
  co_return Outcome::success("Pulling " + image + ".");
}

}  // namespace vantorel
