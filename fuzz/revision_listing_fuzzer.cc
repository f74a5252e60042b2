// Whatever the hub answers, a listing that reads carries only names that are
// safe to write under the job folder and sizes that add up without wrapping,
// and the download reports' readers never accept a malformed entry.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "hub/download_job.h"
#include "hub/hub_names.h"
#include "hub/revision_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = read_revision_listing(text);
  if (auto* listing = std::get_if<RevisionListing>(&read)) {
    FUZZ_CHECK(!listing->files.empty());
    std::uint64_t total = 0;
    for (const auto& file : listing->files) {
      FUZZ_CHECK(is_storable_file_name(file.name));
      FUZZ_CHECK(total + file.size >= total);
      total += file.size;
      if (file.sha256) FUZZ_CHECK(file.sha256->size() == 64);
    }
    FUZZ_CHECK(total == listing->total_bytes());
  } else {
    FUZZ_CHECK(!std::get<std::string>(read).empty());
  }
  if (auto entries = read_download_status(text)) {
    for (const auto& entry : *entries) {
      FUZZ_CHECK(is_valid_repo_id(entry.repo) && is_valid_revision(entry.revision));
      FUZZ_CHECK(entry.state == "running" || entry.state == "failed" || entry.state == "cancelled" ||
                 entry.state == "done");
      FUZZ_CHECK(entry.state == "failed" || entry.message.empty());
    }
  }
  DownloadProbe probe = read_download_probe(text);
  if (probe.finding != DownloadProbe::Finding::fetched) FUZZ_CHECK(probe.body.empty());
  return 0;
}
