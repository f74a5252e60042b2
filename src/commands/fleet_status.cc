// fleet_status: one Fleet row from one run. The connection test, the GPU
// sample and the model discovery of a server go out as a single survey
// script; each part's output is read by the reader of the command it comes
// from, so the reply carries exactly what test_connection, gpu_stats and
// discover_models would have replied, plus the row's condition in a few
// words.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/connection_reply.h"
#include "commands/gpu_stats_reply.h"
#include "commands/model_discovery.h"
#include "docker/container_engine.h"
#include "docker/container_listing.h"
#include "docker/engine_runs.h"
#include "docker/engine_script.h"
#include "gpu/gpu_sample.h"
#include "models/model_rules.h"
#include "models/models_directory_form.h"
#include "models/server_survey.h"
#include "util/text.h"

namespace vantorel {

namespace {

// The three commands' own limits run one after another at worst.
constexpr std::chrono::seconds kSurveyLimit{60};

// Decides the engine inside the survey, so a first Refresh All needs no
// separate detection run: `e` holds the engine for the parts after it, and
// the part itself prints it for engine_from_answer.
constexpr const char* kEngineChoicePrelude =
    "e=$( ( {DETECT} ) 2>/dev/null ); es=$?\n"
    "case $e in [Pp][Oo][Dd][Mm][Aa][Nn]*) e=podman ;; *) e=docker ;; esac";
constexpr const char* kEngineChoicePart = "printf '%s' \"$e\"; exit $es";

// The condition of a row: its words, how it looks, and the full text of
// whatever went wrong.
struct Condition {
  std::vector<std::string> words;
  std::string tone = "ok";
  std::vector<std::string> details;

  void add(std::string word, std::string_view level) {
    words.push_back(std::move(word));
    if (level == "error" || (level == "warn" && tone == "ok")) tone = std::string(level);
  }
  void explain(std::string_view text) {
    std::string line(trim(text));
    if (line.empty()) return;
    for (const auto& known : details) {
      if (known == line) return;
    }
    details.push_back(std::move(line));
  }
  Json to_json() const {
    Json out = Json::object();
    std::string joined;
    for (const auto& word : words) joined += (joined.empty() ? "" : " · ") + word;
    out["words"] = joined;
    out["tone"] = tone;
    std::string text;
    for (const auto& line : details) text += (text.empty() ? "" : "\n") + line;
    out["details"] = text;
    return out;
  }
};

// Running, not ready: a container that is still loading its model runs
// too, and whether its API answers is not asked in the survey's one run.
std::string models_running(std::size_t count) {
  if (count == 0) return "No models running";
  return std::to_string(count) + (count == 1 ? " model running" : " models running");
}

bool daemon_down(std::string_view text) {
  return contains(text, "Cannot connect to the Docker daemon") || contains(text, "Is the docker daemon running");
}

struct SurveyPlan {
  std::vector<SurveyPart> parts;
  int engine_choice = -1;
  int gpu = -1;
  int scan = -1;
  int listing = -1;
  int images = -1;

  int add(std::string script, std::string prelude = {}) {
    parts.push_back(SurveyPart{std::move(prelude), std::move(script)});
    return static_cast<int>(parts.size()) - 1;
  }
};

// The script of `build` for the engine known, or both forms behind the
// survey's own choice.
std::string for_chosen_engine(const std::optional<ContainerEngine>& known,
                              const std::function<std::string(ContainerEngine)>& build) {
  if (known) return build(*known);
  return "if [ \"$e\" = podman ]; then\n" + build(ContainerEngine::podman) + "\nelse\n" +
         build(ContainerEngine::docker) + "\nfi";
}

Condition condition_of(const CheckReply& connection, const GpuStats& stats, const RunResult* gpu_run,
                       const DiscoveryReply& models, const ContainerListing* listing, bool mlx) {
  Condition condition;
  if (!connection.ok) {
    // Every other part failed the same way: the reason is said once.
    condition.add("Unreachable", "error");
    condition.explain(connection.message);
    return condition;
  }
  bool engine_answered = true;
  if (listing && listing->state == ContainerListing::State::no_docker) {
    condition.add("No Docker", "error");
    condition.explain(kDockerNotAvailable);
    engine_answered = false;
  } else if (listing && listing->containers.empty() && listing->exited_nonzero) {
    condition.add(daemon_down(listing->text) ? "Docker is not running" : "Docker failed", "error");
    condition.explain(listing->text);
    engine_answered = false;
  }
  if (stats.error) {
    const bool no_tool = gpu_run && contains(gpu_run->output, "===GPUS EXIT 127===");
    condition.add(no_tool ? "No GPU tool" : "GPU query failed", "warn");
    condition.explain(*stats.error);
  } else if (stats.gpus.empty() && !mlx) {
    condition.add("No GPUs", "warn");
  }
  for (const auto& error : models.errors) {
    const std::string text = error.get<std::string>();
    if (engine_answered || !contains(text, "Docker")) {
      if (text.starts_with("Model directory not found")) {
        condition.add("No models folder", "warn");
      } else if (text == kModelDirectoryNotConfigured) {
        condition.add("No models folder set", "warn");
      } else if (text.starts_with("Failed to discover models")) {
        condition.add("Model scan failed", "warn");
      }
    }
    condition.explain(text);
  }
  if (engine_answered) condition.add(models_running(models.running.size()), "ok");
  return condition;
}

}  // namespace

Task<Outcome> fleet_status(AppState& state, Call call) {
  const Server& server = call.server;
  const bool mlx = state.uses_mlx(server);
  const auto form = models_directory_form(server.models_directory);

  SurveyPlan plan;
  plan.add(kConnectionScript);
  std::optional<ContainerEngine> known;
  std::string destination;
  if (mlx) {
    plan.gpu = plan.add(std::string(kUnifiedGpuStatsScript));
  } else {
    destination = engine_destination(state, server);
    known = state.engines.find(destination);
    if (!known) {
      std::string prelude = kEngineChoicePrelude;
      replace_all(prelude, "{DETECT}", kEngineDetectionScript);
      plan.engine_choice = plan.add(kEngineChoicePart, std::move(prelude));
    }
    plan.gpu = plan.add(for_chosen_engine(known, gpu_stats_script));
  }
  if (form) plan.scan = plan.add(folder_scan_script(*form));
  if (!mlx) {
    plan.listing = plan.add(for_chosen_engine(known, container_listing_script));
    plan.images = plan.add(for_chosen_engine(known, image_listing_script));
  }

  const std::string marker = new_survey_marker();
  RunResult run = co_await run_script(state.runner, server, survey_script(plan.parts, marker),
                                      state.limit(kSurveyLimit));
  std::vector<RunResult> parts = read_survey(run, marker, plan.parts.size());

  CheckReply connection = connection_reply(server, parts[0]);

  ContainerEngine engine = known.value_or(ContainerEngine::docker);
  if (plan.engine_choice >= 0) {
    const RunResult& choice = parts[plan.engine_choice];
    engine = engine_from_answer(choice.output);
    if (choice.exit_status == 0) state.engines.remember(destination, engine);
  }
  auto engine_part = [&](int index) -> RunResult& {
    RunResult& part = parts[index];
    if (engine == ContainerEngine::podman) part.output = without_podman_notice(part.output);
    return part;
  };

  GpuStats stats = mlx ? read_unified_gpu_stats(parts[plan.gpu].output) : read_gpu_stats(engine_part(plan.gpu).output);

  DiscoveryReply models;
  std::vector<std::string> names;
  if (form) {
    names = read_folder_scan(server, parts[plan.scan], models.errors);
  } else {
    models.errors.push_back(kModelDirectoryNotConfigured);
  }
  std::optional<ContainerListing> listing;
  if (mlx) {
    co_await fill_from_mlx_slot(state, names, models);
  } else {
    listing = read_container_listing(engine_part(plan.listing));
    fill_from_listing(server, names, *listing, models);
    const RunResult& images = engine_part(plan.images);
    fill_images(images, models);
    if (parts[plan.listing].exit_status != 0 || images.exit_status != 0) state.engines.forget(destination);
  }

  Condition condition = condition_of(connection, stats, mlx ? nullptr : &parts[plan.gpu], models,
                                     listing ? &*listing : nullptr, mlx);

  Json reply = Json::object();
  reply["connection"] = to_json(connection);
  reply["gpuStats"] = gpu_stats_json(state, stats);
  reply["models"] = to_json(std::move(models));
  reply["condition"] = condition.to_json();
  co_return Outcome::success(std::move(reply));
}

}  // namespace vantorel
