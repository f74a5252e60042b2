// A model download on a server: the scripts that start, watch and stop it,
// and the readers of what they print. The job itself is a shell script left
// running detached on the server (its own session, immune to hang-ups), so
// it outlives the window, the SSH connection and the run that started it.
//
// Everything a job knows lives in {models}/.vantorel-downloads/{folder}/:
//   state     running | failed | cancelled | done
//   pid       the job's process id, which is also its process group
//   repo, revision, total   what was asked for and its size in bytes
//   manifest  one line per file: size, sha256 or "-", URL path, name (tabs)
//   message   one line: why it failed, else empty
//   log       curl's complaints, for a user who looks
//   files/    the files as they arrive; renamed to {models}/{folder} at the end
// Discovery skips hidden entries, so nothing here is ever taken for a model.
//
// The hub and the token are read on the server each time a script or the
// job runs (HF_ENDPOINT, HF_TOKEN, ~/.cache/huggingface/token). The token
// reaches curl on its standard input, never on a command line.
//
// Thread rules: pure functions, safe anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/revision_listing.h"

namespace vantorel {

/// The folder of a models directory that holds the jobs. Hidden, so
/// discovery never takes it or anything in it for a model.
inline constexpr std::string_view kDownloadsFolder = ".vantorel-downloads";

/// What a download is asked for, already checked: a valid repository id and
/// revision, a valid model folder name, the models-directory shell form.
struct DownloadTarget {
  std::string directory_form;
  std::string repo;
  std::string revision;
  std::string folder;
};

/// Checks the server before a download starts and fetches the file list.
std::string download_probe_script(const DownloadTarget& target);

/// What the probe found.
struct DownloadProbe {
  enum class Finding {
    unreadable,     ///< the probe's report is missing (a shell or SSH failure)
    no_curl,
    folder_exists,  ///< {models}/{folder} exists
    running,        ///< a job for this folder runs now
    fetched,        ///< curl ran: see the fields below
  };
  Finding finding = Finding::unreadable;
  bool token = false;
  std::optional<std::uint64_t> free_bytes;  ///< on the models directory's file system
  std::uint64_t present_bytes = 0;          ///< already downloaded for the same repo and revision
  int curl_exit = -1;
  int http_status = 0;
  std::string curl_error;  ///< curl's last line when it failed
  std::string body;        ///< the hub's answer
};

DownloadProbe read_download_probe(std::string_view output);

/// Starts (or resumes) the detached job for `files`.
std::string download_start_script(const DownloadTarget& target, const std::vector<HubFile>& files);

/// Whether the start script's output says the job runs.
bool download_started(std::string_view output);

/// Every job of a models directory, in one run.
std::string download_status_script(std::string_view directory_form);

/// One job as the status script saw it.
struct DownloadEntry {
  std::string folder;
  std::string repo;
  std::string revision;
  std::string state;  ///< running, failed, cancelled or done
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::string message;
};

/// The jobs in folder order, or nothing when the report is missing. An
/// entry that cannot be read (a foreign folder, a half-written job) is
/// left out.
std::optional<std::vector<DownloadEntry>> read_download_status(std::string_view output);

/// Stops the job of `folder` (its whole process group) and removes its job
/// folder; never touches {models}/{folder}.
std::string cancel_download_script(std::string_view directory_form, std::string_view folder);

/// What the cancel script did.
enum class CancelResult { unreadable, cancelled, removed, not_found };
CancelResult read_cancel_result(std::string_view output);

/// The job script itself (run as: sh job.sh JOB_FOLDER MODELS_DIRECTORY).
const std::string& download_job_script();

}  // namespace vantorel
