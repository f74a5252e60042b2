/*
 * Feeds hand-written script output to the two parsers and compares the statuses, start results and
 * error sentences they return, then checks the shape of job keys; no shell, engine or server takes
 * part. The status cases are put together from an inspect part and a job part in the order the
 * parser walks them. Marker lines are spelled out as text, so changing a marker's wording needs a
 * change here too.
 */
#include "docker/image_pull.h"

#include <string>

#include <gtest/gtest.h>

namespace vantorel {
namespace {

constexpr const char* kImage = "127.0.0.1:5000/vllm:v1";

// ADD_FAILURE records the failure without leaving the test, so after an unexpected error the
// caller's checks go on against a default ImageStatus.
ImageStatus status_of(const std::string& output) {
  auto parsed = parse_image_status_output(output, kImage);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    ADD_FAILURE() << *error;
    return {};
  }
  return std::get<ImageStatus>(parsed);
}

std::string error_of(const std::string& output) {
  auto parsed = parse_image_status_output(output, kImage);
  auto* error = std::get_if<std::string>(&parsed);
  return error ? *error : "(no error)";
}

// Both constants stop before the job marker so that each case can append its own job state and
// log. Their wording matters: without a phrase says_image_missing knows, a nonzero inspect status
// is returned as an error instead of an ImageStatus.
const std::string kMissingDocker =
    "__IMAGE_INSPECT__\n1\n|Error response from daemon: no such image: x: No such image: x\n";
const std::string kMissingPodman =
    "__IMAGE_INSPECT__\n125\n|Error: inspecting object: unable to inspect \"x\": failed to find image x: x: image "
    "not known\n";

TEST(ImageStatusOutput, PresenceAndJobStates) {
  ImageStatus fresh = status_of(kMissingDocker + "__PULL_JOB__\nnone\n");
  EXPECT_FALSE(fresh.present);
  EXPECT_FALSE(fresh.pulling);
  // A job of "none" returns before the log is read, so progress keeps its defaults.
  EXPECT_FALSE(fresh.progress.layers_total);
  EXPECT_EQ(fresh.message, "");

  // While our pull runs the engine is not asked.
  ImageStatus running = status_of("__IMAGE_INSPECT__\npulling\n__PULL_JOB__\nrunning\n|Copying blob sha256:aa\n");
  EXPECT_FALSE(running.present);
  EXPECT_TRUE(running.pulling);
  EXPECT_EQ(running.progress.layers_total, 1u);
  EXPECT_EQ(running.progress.layers_done, 0u);

  ImageStatus done = status_of("__IMAGE_INSPECT__\n0\n__PULL_JOB__\nexit 0\n|aaaaaaaaaaaa: Pull complete\n");
  EXPECT_TRUE(done.present);
  EXPECT_FALSE(done.pulling);
  // Progress is read before the early return for a present image, so a finished pull still reports
  // its layers.
  EXPECT_EQ(done.progress.layers_done, 1u);
  EXPECT_EQ(done.message, "");
}

TEST(ImageStatusOutput, FailedAndLostPullsSayWhy) {
  EXPECT_FALSE(status_of(kMissingPodman + "__PULL_JOB__\nnone\n").present);
  ImageStatus failed = status_of(kMissingDocker +
                                 "__PULL_JOB__\nexit 1\n|Error response from daemon: manifest unknown\n");
  EXPECT_FALSE(failed.pulling);
  EXPECT_EQ(failed.message, "Error response from daemon: manifest unknown");

  ImageStatus lost = status_of(kMissingDocker + "__PULL_JOB__\nlost\n|t1: Pulling from vllm\n");
  // With no error line in the log, the last thing the engine printed serves as the message; the
  // next case has no log at all and gets the fixed sentence.
  EXPECT_EQ(lost.message, "t1: Pulling from vllm");
  ImageStatus silent = status_of(kMissingDocker + "__PULL_JOB__\nlost\n");
  EXPECT_EQ(silent.message, "The pull of 127.0.0.1:5000/vllm:v1 stopped before it finished.");

  // The image came by other means: an old failure no longer matters.
  ImageStatus present = status_of("__IMAGE_INSPECT__\n0\n__PULL_JOB__\nexit 1\n|Error: gone\n");
  EXPECT_TRUE(present.present);
  EXPECT_EQ(present.message, "");
}

TEST(ImageStatusOutput, LogLinesNeverPassForMarkers) {
  // A log line that reads like a marker stays log: every log line arrives
  // behind "|".
  ImageStatus status = status_of(kMissingDocker + "__PULL_JOB__\nexit 1\n|__PULL_JOB__\n|Error: x\n");
  // Only one "|" is stripped per line, and the job marker is expected right after the inspect
  // block, so the look-alike is read as plain log text.
  EXPECT_EQ(status.message, "Error: x");
}

TEST(ImageStatusOutput, EngineFailuresAreErrors) {
  EXPECT_EQ(error_of("__NO_DOCKER__\n"), "Docker is not available on this machine.");
  EXPECT_EQ(error_of("__IMAGE_INSPECT__\n1\n|Cannot connect to the Docker daemon at unix:///x. Is the docker "
                     "daemon running?\n__PULL_JOB__\nnone\n"),
            "Cannot connect to the Docker daemon at unix:///x. Is the docker daemon running?");
  // This text holds "no such image" too, but the "invalid reference format" check comes first and
  // keeps a bad name from being reported as a missing image.
  EXPECT_EQ(error_of("__IMAGE_INSPECT__\n1\n|Error response from daemon: no such image: UPPER/x:1: invalid reference "
                     "format: repository name must be lowercase\n__PULL_JOB__\nnone\n"),
            "Error response from daemon: no such image: UPPER/x:1: invalid reference format: repository name must be "
            "lowercase");
  EXPECT_EQ(error_of("ssh: connect to host h port 22: Connection refused"),
            "ssh: connect to host h port 22: Connection refused");
  EXPECT_EQ(error_of(""), "The server gave no answer about the image.");
  // Cut short after the inspect part: an error, never a guess.
  EXPECT_NE(error_of("__IMAGE_INSPECT__\n0\n"), "(no error)");
}

TEST(PullImageOutput, WhatTheStartDid) {
  auto start_of = [](const std::string& output) {
    auto parsed = parse_pull_image_output(output, kImage);
    // No enumerator has the value -1, so an error result fails the comparison instead of making
    // std::get throw.
    return std::get_if<PullStart>(&parsed) ? std::get<PullStart>(parsed) : static_cast<PullStart>(-1);
  };
  EXPECT_EQ(start_of("__PULL_STARTED__\n"), PullStart::started);
  EXPECT_EQ(start_of("__PULL_JOINED__\n"), PullStart::joined);
  EXPECT_EQ(start_of("__IMAGE_PRESENT__\n"), PullStart::present);

  auto error = [](const std::string& output) {
    auto parsed = parse_pull_image_output(output, kImage);
    return std::get_if<std::string>(&parsed) ? std::get<std::string>(parsed) : "(started)";
  };
  EXPECT_EQ(error("__PULL_STARTED__\n__PULL_FAILED__\n|Trying to pull x...\n|Error: manifest unknown\n"),
            "Error: manifest unknown");
  EXPECT_EQ(error("__PULL_STARTED__\n__PULL_FAILED__\n"),
            "The pull of 127.0.0.1:5000/vllm:v1 stopped before it finished.");
  // The script ends at a failed mkdir before printing any marker, so the raw output becomes the
  // error.
  EXPECT_EQ(error("mkdir: cannot create directory '/x': Permission denied\n"),
            "mkdir: cannot create directory '/x': Permission denied");
  EXPECT_EQ(error("__NO_DOCKER__\n"), "Docker is not available on this machine.");
}

TEST(PullJobKey, ReadableAndDistinct) {
  // The readable part is 23 characters and the dash is the 24th, so the comparison stops just
  // before the hash.
  EXPECT_EQ(pull_job_key("vllm/vllm-openai:latest").substr(0, 24), "vllm_vllm-openai_latest-");
  // Both names turn into "a_b"; only the hash, taken over the unaltered name, tells them apart.
  EXPECT_NE(pull_job_key("a/b"), pull_job_key("a_b"));
  std::string key = pull_job_key(std::string(300, 'x') + "/;'$(rm -rf ~)");
  // 80 characters of name, the dash and 16 hex digits make 97, however long the name; what lies
  // past the cut affects only the hash.
  EXPECT_EQ(key.size(), 80u + 1 + 16);
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-"),
            std::string::npos);
}

}  // namespace
}  // namespace vantorel
