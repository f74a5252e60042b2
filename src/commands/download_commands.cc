// download_model, download_status, cancel_download: a model repository
// fetched from a hub straight into a server's models directory by a job
// left running on the server. These handlers only decide and word; the
// scripts and their readers are in hub/.
#include <chrono>
#include <string>

#include "commands/commands.h"
#include "hub/download_job.h"
#include "hub/hub_names.h"
#include "hub/revision_listing.h"
#include "models/model_rules.h"
#include "models/models_directory_form.h"
#include "util/text.h"

namespace vantorel {

namespace {

// Bounds one script run, not the transfer: the start script leaves the job behind on the server
// and returns.
constexpr std::chrono::seconds kDownloadLimit{60};

// Joins the exit code and the trimmed output, as in "Failed to start the download (exit code 1):
// no space". With blank output the text ends after the bracket.
std::string failed_script(const char* what, const RunResult& run) {
  std::string text = std::string(what) + " (exit code " + std::to_string(run.exit_status) + ")";
  std::string_view output = trim(run.output);
  if (!output.empty()) text += ": " + std::string(output);
  return text;
}

// Used twice: when the probe is answered 401 or 403, and when the listing is readable but marked
// gated and the server has no token.
std::string gated_refusal(const std::string& repo) {
  return repo + " is gated: accept its licence on the hub, then put a token in ~/.cache/huggingface/token on the "
                "server.";
}

// The probe's findings as the refusal the user sees, or nothing when the
// download may start.
std::optional<std::string> probe_refusal(const DownloadTarget& target, const DownloadProbe& probe) {
  using Finding = DownloadProbe::Finding;
  switch (probe.finding) {
    case Finding::no_curl:
      return "curl is missing on the server.";
    case Finding::folder_exists:
      return "A folder named " + target.folder + " already exists in the models directory.";
    case Finding::running:
      return "A download into " + target.folder + " is already running.";
    // Neither finding is a refusal here. The caller handles unreadable before calling, because it
    // can quote the run's output; fetched goes on to the curl and HTTP checks.
    case Finding::unreadable:
    case Finding::fetched:
      break;
  }
  // Checked before the status codes, since without an HTTP answer there is no code to word. curl's
  // own error text is preferred to its bare exit number.
  if (probe.curl_exit != 0 || probe.http_status == 0) {
    std::string why = probe.curl_error.empty() ? "curl exit code " + std::to_string(probe.curl_exit) : probe.curl_error;
    return "The hub could not be reached from the server: " + why;
  }
  if (probe.http_status == 401 || probe.http_status == 403) return gated_refusal(target.repo);
  if (probe.http_status == 404) return "No model " + target.repo + " at revision " + target.revision + " on the hub.";
  if (probe.http_status != 200) {
    return "The hub answered HTTP " + std::to_string(probe.http_status) + " for " + target.repo + ".";
  }
  return std::nullopt;
}

}  // namespace

// Runs two scripts, a probe and then the start, with the decisions between them made here. The
// checks that need no server come first, so a bad name is refused before anything runs.
Task<Outcome> download_model(AppState& state, Call call) {
  const Server& server = call.server;
  if (!is_valid_repo_id(call.repo)) {
    co_return Outcome::failure("Please give a repository as owner/name, each part letters, digits, \".\", \"_\" or "
                               "\"-\", at most 96 characters.");
  }
  DownloadTarget target;
  target.repo = call.repo;
  target.revision = call.revision.value_or("");
  // The trim only decides whether the revision is blank. A revision such as "a b" goes to the
  // validity check as it was typed.
  if (trim(target.revision).empty()) target.revision = "main";
  if (!is_valid_revision(target.revision)) {
    co_return Outcome::failure("The revision " + target.revision + " is not a branch, tag or commit name.");
  }
  target.folder = call.folder.value_or("");
  // Without a folder of its own, "owner/Tiny-1B" is stored as "Tiny-1B". The derived name passes
  // through the same folder rule as a given one.
  if (target.folder.empty()) target.folder = std::string(repo_name_part(target.repo));
  if (auto refusal = new_model_folder_refusal(target.folder)) co_return Outcome::failure(*refusal);
  auto directory_form = models_directory_form(server.models_directory);
  if (!directory_form) co_return Outcome::failure(kModelDirectoryNotConfigured);
  target.directory_form = *directory_form;

  RunResult probe_run =
      co_await run_script(state.runner, server, download_probe_script(target), state.limit(kDownloadLimit));
  DownloadProbe probe = read_download_probe(probe_run.output);
  // Must precede probe_refusal, which lets an unreadable probe fall through to the curl checks and
  // would then word a wrong reason.
  if (probe.finding == DownloadProbe::Finding::unreadable) {
    co_return Outcome::failure(failed_script("Failed to ask the server about the download", probe_run));
  }
  if (auto refusal = probe_refusal(target, probe)) co_return Outcome::failure(*refusal);

  auto read = read_revision_listing(probe.body);
  if (auto* error = std::get_if<std::string>(&read)) co_return Outcome::failure(*error);
  // Refers into read, which therefore has to stay alive until the reply has been built.
  const RevisionListing& listing = std::get<RevisionListing>(read);
  // A gated repository can still have its listing answered with HTTP 200, so the status check
  // alone does not catch it. Refusing now avoids starting a job whose files would be denied.
  if (listing.gated && !probe.token) {
    co_return Outcome::failure(gated_refusal(target.repo));
  }
  std::uint64_t total = listing.total_bytes();
  // Bytes already present need no new space: 1000 in total with 400 present leaves 600. The
  // comparison keeps the unsigned subtraction from wrapping when more is present than the listing
  // adds up to.
  std::uint64_t needed = total > probe.present_bytes ? total - probe.present_bytes : 0;
  // When the probe reports no free space figure the check is skipped rather than refusing. An
  // exact fit passes.
  if (probe.free_bytes && needed > *probe.free_bytes) {
    co_return Outcome::failure("Not enough free space: the model needs " + format_bytes(needed) +
                               ", the models directory has " + format_bytes(*probe.free_bytes) + " free.");
  }

  RunResult start_run = co_await run_script(state.runner, server, download_start_script(target, listing.files),
                                            state.limit(kDownloadLimit));
  // Success is read from the script's output, not from its exit status; the status only appears in
  // the failure text.
  if (!download_started(start_run.output)) {
    co_return Outcome::failure(failed_script("Failed to start the download", start_run));
  }
  std::size_t count = listing.files.size();
  Json reply = Json::object();
  reply["folder"] = target.folder;
  reply["files"] = count;
  reply["totalBytes"] = total;
  reply["message"] = "Downloading " + target.folder + " (" + std::to_string(count) + (count == 1 ? " file, " : " files, ") +
                     format_bytes(total) + ") into " + std::string(trim(server.models_directory)) + ".";
  co_return Outcome::success(std::move(reply));
}

// Asks the server afresh and keeps nothing in memory, so jobs started by an earlier run of the
// program are listed too.
Task<Outcome> download_status(AppState& state, Call call) {
  const Server& server = call.server;
  auto directory_form = models_directory_form(server.models_directory);
  if (!directory_form) co_return Outcome::failure(kModelDirectoryNotConfigured);
  RunResult run = co_await run_script(state.runner, server, download_status_script(*directory_form),
                                      state.limit(kDownloadLimit));
  auto entries = read_download_status(run.output);
  // No entries at all is a success with an empty array; only output that cannot be read is a
  // failure.
  if (!entries) co_return Outcome::failure(failed_script("Failed to read the downloads", run));
  Json list = Json::array();
  for (const auto& entry : *entries) {
    Json item = Json::object();
    item["folder"] = entry.folder;
    item["repo"] = entry.repo;
    item["revision"] = entry.revision;
    item["state"] = entry.state;
    item["doneBytes"] = entry.done_bytes;
    item["totalBytes"] = entry.total_bytes;
    item["message"] = entry.message;
    list.push_back(std::move(item));
  }
  Json reply = Json::object();
  reply["downloads"] = std::move(list);
  co_return Outcome::success(std::move(reply));
}

// Stops a running job, or dismisses the entry of one that has ended. The folder rule is applied
// before the name reaches a script.
Task<Outcome> cancel_download(AppState& state, Call call) {
  const Server& server = call.server;
  const std::string folder = call.folder.value_or("");
  // A job folder may be hidden (one made before hidden names were refused),
  // so it can still be dismissed.
  if (auto refusal = model_folder_refusal(folder)) co_return Outcome::failure(*refusal);
  auto directory_form = models_directory_form(server.models_directory);
  if (!directory_form) co_return Outcome::failure(kModelDirectoryNotConfigured);
  RunResult run = co_await run_script(state.runner, server, cancel_download_script(*directory_form, folder),
                                      state.limit(kDownloadLimit));
  switch (read_cancel_result(run.output)) {
    case CancelResult::cancelled:
      co_return Outcome::success("Cancelled the download of " + folder + ".");
    case CancelResult::removed:
    // An entry that is already gone gets the same reply as one just removed, so cancelling twice
    // is not an error.
    case CancelResult::not_found:
      co_return Outcome::success("Removed " + folder + " from the list.");
    case CancelResult::unreadable:
      break;
  }
  co_return Outcome::failure(failed_script("Failed to cancel the download", run));
}

}  // namespace vantorel
