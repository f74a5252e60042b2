/*
 * Pins the name rules with tables of accepted and refused samples, then checks the URL and size
 * texts against exact strings. A failing sample is streamed into the message, because the loops
 * would otherwise not show which one broke.
 */
#include "hub/hub_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorel {
namespace {

TEST(HubNames, RepoIdsFollowTheOwnerNamePattern) {
  for (const char* good : {"Qwen/Qwen2.5-0.5B", "a/b", "0wner/n_a.m-e", "meta-llama/Llama-3.1-8B-Instruct"}) {
    EXPECT_TRUE(is_valid_repo_id(good)) << good;
  }
  // "o/" and 95 letters make 97 characters, one over the limit; the id with 94 letters further
  // down is exactly 96 and passes.
  std::string long_id = "o/" + std::string(95, 'n');
  for (const std::string& bad : std::vector<std::string>{"", "Qwen", "/name", "owner/", "a/b/c", "-a/b", "a/.b", "a/b c", "a/b;rm -rf ~",
                                "a/$(id)", "a/b\n", "../x", long_id}) {
    EXPECT_FALSE(is_valid_repo_id(bad)) << bad;
  }
  EXPECT_TRUE(is_valid_repo_id("o/" + std::string(94, 'n')));
  EXPECT_EQ(repo_name_part("Qwen/Qwen2.5-0.5B"), "Qwen2.5-0.5B");
}

TEST(HubNames, RevisionsAreBranchTagOrCommit) {
  for (const char* good : {"main", "v1.0", "refs/pr/1", "0123456789abcdef0123456789abcdef01234567"}) {
    EXPECT_TRUE(is_valid_revision(good)) << good;
  }
  // "a/../b", "a//b" and "./a" use permitted characters throughout, so they reach the segment
  // check; the others fail earlier.
  for (const char* bad : {"", "-x", "a b", "a/../b", "a//b", "./a", "a;b", "$(id)", "a\nb"}) {
    EXPECT_FALSE(is_valid_revision(bad)) << bad;
  }
  EXPECT_EQ(revision_in_url("refs/pr/1"), "refs%2Fpr%2F1");
}

TEST(HubNames, FileNamesAreEncodedAndCheckedSegmentBySegment) {
  EXPECT_EQ(file_name_in_url("onnx/model file#1?.bin"), "onnx/model%20file%231%3F.bin");
  // The accented letter is two bytes in UTF-8, and each byte gets its own escape.
  EXPECT_EQ(file_name_in_url("caf\xc3\xa9"), "caf%C3%A9");
  for (const char* good : {"config.json", "a/b/c.safetensors", ".gitattributes", "x y"}) {
    EXPECT_TRUE(is_storable_file_name(good)) << good;
  }
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "a/./b", "a/", "a\\b", "a\nb", "a\tb"}) {
    EXPECT_FALSE(is_storable_file_name(bad)) << bad;
  }
}

TEST(HubNames, BytesAreShownInPowersOfAThousand) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // 999 and 1000 sit on either side of the first unit change, and ~0ull reaches the last unit, EB.
  for (const Case& c : {Case{0, "0 B"}, Case{999, "999 B"}, Case{1000, "1.0 KB"}, Case{988'100'000, "988.1 MB"},
                        Case{15'200'000'000, "15.2 GB"}, Case{999'960, "1.0 MB"}, Case{~0ull, "18.4 EB"}}) {
    EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
  }
}

}  // namespace
}  // namespace vantorel
