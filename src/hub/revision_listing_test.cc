/*
 * Feeds JSON texts to read_revision_listing and checks both outcomes of its variant. The first
 * test compares a full listing field by field through HubFile's equality; the second runs a table
 * of bad replies and looks for a telling fragment of each error.
 */
#include "hub/revision_listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantorel {
namespace {

// The shape is what counts: 64 lower-case hex digits. Nothing is hashed.
const std::string kSha(64, 'a');

TEST(RevisionListing, ReadsNamesSizesChecksumsAndTheGatedFlag) {
  // Here "gated" is a text, which must count as true. The files cover a missing "lfs", a checksum,
  // a size of 0 and an unknown key that has to be ignored.
  std::string json = R"({"id":"Qwen/Q","sha":"abc","gated":"manual","siblings":[
    {"rfilename":".gitattributes","size":1519},
    {"rfilename":"model.safetensors","size":988097824,"lfs":{"sha256":")" + kSha + R"(","size":988097824}},
    {"rfilename":"sub/config.json","size":0,"extra":[1,2]}]})";
  auto read = read_revision_listing(json);
  // The streamed std::get runs on failure alone, when the variant holds the error text; evaluated
  // on success it would throw.
  ASSERT_TRUE(std::holds_alternative<RevisionListing>(read)) << std::get<std::string>(read);
  const auto& listing = std::get<RevisionListing>(read);
  EXPECT_TRUE(listing.gated);
  ASSERT_EQ(listing.files.size(), 3u);
  EXPECT_EQ(listing.files[0], (HubFile{".gitattributes", 1519, std::nullopt}));
  EXPECT_EQ(listing.files[1], (HubFile{"model.safetensors", 988097824, kSha}));
  EXPECT_EQ(listing.files[2], (HubFile{"sub/config.json", 0, std::nullopt}));
  EXPECT_EQ(listing.total_bytes(), 1519u + 988097824u);

  // An explicit false and a missing key must both read as not gated.
  for (const char* open : {R"({"gated":false,"siblings":[{"rfilename":"a","size":1}]})",
                           R"({"siblings":[{"rfilename":"a","size":1}]})"}) {
    auto plain = read_revision_listing(open);
    ASSERT_TRUE(std::holds_alternative<RevisionListing>(plain));
    EXPECT_FALSE(std::get<RevisionListing>(plain).gated);
  }
}

TEST(RevisionListing, RefusesWhatCannotBeDownloadedSafely) {
  struct Case {
    std::string json;
    const char* error;
  };
  // In the raw literals \n is a JSON escape, so the parser accepts it and the name check refuses
  // the resulting newline, shown as "a?b". The 64 capital letters have the right length but the
  // wrong case. 18446744073709551615 is above the limit of half the range by itself, so the error
  // comes at file a, before b is read.
  const Case cases[] = {
      {"", "not a JSON object"},
      {"<html>Bad gateway</html>", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"id":"x"})", "has no files"},
      {R"({"siblings":[]})", "has no files"},
      {R"({"siblings":[7]})", "not a file"},
      {R"({"siblings":[{"size":1}]})", "without a name"},
      {R"({"siblings":[{"rfilename":"a"}]})", "no size for the file a."},
      {R"({"siblings":[{"rfilename":"a","size":-1}]})", "no size"},
      {R"({"siblings":[{"rfilename":"a","size":1.5}]})", "no size"},
      {R"({"siblings":[{"rfilename":"a","size":"1"}]})", "no size"},
      {R"({"siblings":[{"rfilename":"../../.ssh/authorized_keys","size":1}]})", "cannot be stored safely"},
      {R"({"siblings":[{"rfilename":"/etc/x","size":1}]})", "cannot be stored safely"},
      {R"({"siblings":[{"rfilename":"a\nb","size":1}]})", "cannot be stored safely: a?b"},
      {R"({"siblings":[{"rfilename":"a","size":1},{"rfilename":"a","size":1}]})", "the file a twice"},
      {R"({"siblings":[{"rfilename":"a","size":1,"lfs":{"sha256":"xyz"}}]})", "malformed checksum"},
      {R"({"siblings":[{"rfilename":"a","size":1,"lfs":{"sha256":")" + std::string(64, 'A') + R"("}}]})",
       "malformed checksum"},
      {R"({"siblings":[{"rfilename":"a","size":18446744073709551615},{"rfilename":"b","size":2}]})",
       "impossible size"},
  };
  for (const auto& c : cases) {
    auto read = read_revision_listing(c.json);
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.json;
    // Matching a fragment leaves the rest of the sentence free to change.
    EXPECT_THAT(std::get<std::string>(read), ::testing::HasSubstr(c.error)) << c.json;
  }
}

}  // namespace
}  // namespace vantorel
