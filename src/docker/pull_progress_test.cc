#include "docker/pull_progress.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantorel {
namespace {

// Recorded from Docker 20.10 pulling through a slow relay from a local
// registry: a base layer the engine had and a 40 MB layer, as the log
// stood at successive moments.
const std::vector<std::string> kDockerSnapshots = {
    "",
    "t1: Pulling from big\n",
    "t1: Pulling from big\n"
    "30d809eee1e8: Already exists\n"
    "fb6e736a513f: Pulling fs layer\n",
    "t1: Pulling from big\n"
    "30d809eee1e8: Already exists\n"
    "fb6e736a513f: Pulling fs layer\n"
    "fb6e736a513f: Verifying Checksum\n"
    "fb6e736a513f: Download complete\n",
    "t1: Pulling from big\n"
    "30d809eee1e8: Already exists\n"
    "fb6e736a513f: Pulling fs layer\n"
    "fb6e736a513f: Verifying Checksum\n"
    "fb6e736a513f: Download complete\n"
    "fb6e736a513f: Pull complete\n"
    "Digest: sha256:e946290577ad8223fac8f4cfe0c4bd60ad17d1de331f59d8e0a3d8cbf4b60e22\n"
    "Status: Downloaded newer image for 127.0.0.1:45124/big:t1\n"
    "127.0.0.1:45124/big:t1\n",
};

// Recorded from Podman 4.3 (remote client) pulling the same image.
const std::vector<std::string> kPodmanSnapshots = {
    "Trying to pull 127.0.0.1:45125/big:t1...\n",
    "Trying to pull 127.0.0.1:45125/big:t1...\n"
    "Getting image source signatures\n"
    "Copying blob sha256:fb6e736a513fad4d5a0eb2d0df14d42846c77fa8ba962519e1bcb0675af586b4\n",
    "Trying to pull 127.0.0.1:45125/big:t1...\n"
    "Getting image source signatures\n"
    "Copying blob sha256:fb6e736a513fad4d5a0eb2d0df14d42846c77fa8ba962519e1bcb0675af586b4\n"
    "Copying blob sha256:30d809eee1e82a6e21d57149a7eeba497b39e2da81f8c9ac871bfca1c63e05dc\n",
    "Trying to pull 127.0.0.1:45125/big:t1...\n"
    "Getting image source signatures\n"
    "Copying blob sha256:fb6e736a513fad4d5a0eb2d0df14d42846c77fa8ba962519e1bcb0675af586b4\n"
    "Copying blob sha256:30d809eee1e82a6e21d57149a7eeba497b39e2da81f8c9ac871bfca1c63e05dc\n"
    "Copying config sha256:06a5c14cfa43de2ef451b5e81f1872d46614ba7568dccf45a4f690366e2e98b3\n"
    "Writing manifest to image destination\n"
    "Storing signatures\n"
    "06a5c14cfa43de2ef451b5e81f1872d46614ba7568dccf45a4f690366e2e98b3\n",
};

struct Counts {
  std::optional<std::uint64_t> done, total;
  bool operator==(const Counts&) const = default;
};

std::vector<Counts> counts_of(const std::vector<std::string>& snapshots) {
  std::vector<Counts> counts;
  for (const auto& snapshot : snapshots) {
    PullProgress progress = read_pull_progress(snapshot);
    EXPECT_FALSE(progress.done_bytes || progress.total_bytes) << "no engine logs bytes";
    counts.push_back({progress.layers_done, progress.layers_total});
  }
  return counts;
}

TEST(PullProgress, DockerLayersAsTheLogGrows) {
  EXPECT_EQ(counts_of(kDockerSnapshots), (std::vector<Counts>{{std::nullopt, std::nullopt},
                                                              {std::nullopt, std::nullopt},
                                                              {1, 2},
                                                              {1, 2},
                                                              {2, 2}}));
}

TEST(PullProgress, PodmanLayersAsTheLogGrows) {
  // Podman names a layer as it starts it and says nothing when it ends: the
  // layers are complete when it stores the config.
  EXPECT_EQ(counts_of(kPodmanSnapshots),
            (std::vector<Counts>{{std::nullopt, std::nullopt}, {0, 1}, {0, 2}, {2, 2}}));
}

TEST(PullProgress, PodmanDoneAndSkippedMarksAndTornLines) {
  PullProgress progress = read_pull_progress(
      "Copying blob sha256:aaa done\r\n"
      "Copying blob sha256:bbb skipped: already exists\n"
      "Copying blob sha256:ccc\n"
      "Copying blob sha256:ccc\n"
      "Copying blob \n"
      "fb6e736a513f: Pull comp");  // the engine was mid-line when the log was read
  EXPECT_EQ(progress.layers_total, 4u);
  EXPECT_EQ(progress.layers_done, 2u);
}

TEST(PullProgress, ErrorLineOfEachEngine) {
  struct Case {
    const char* output;
    const char* line;
  };
  const Case cases[] = {
      // Docker, a tag the registry does not have.
      {"Error response from daemon: manifest for 127.0.0.1:45124/big:nope not found: manifest unknown: "
       "manifest unknown\n",
       "Error response from daemon: manifest for 127.0.0.1:45124/big:nope not found: manifest unknown: "
       "manifest unknown"},
      // Podman, the same, after its first line.
      {"Trying to pull 127.0.0.1:45125/big:nope...\n"
       "Error: initializing source docker://127.0.0.1:45125/big:nope: reading manifest nope in "
       "127.0.0.1:45125/big: manifest unknown: manifest unknown\n",
       "Error: initializing source docker://127.0.0.1:45125/big:nope: reading manifest nope in "
       "127.0.0.1:45125/big: manifest unknown: manifest unknown"},
      // Docker's client refuses a name without an "Error" prefix.
      {"invalid reference format\n\n", "invalid reference format"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pull_error_line(c.output), c.line) << c.output;
}

}  // namespace
}  // namespace vantorel
