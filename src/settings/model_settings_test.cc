/*
 * Checks the launch records at three levels: reading one JSON record, storing records through a
 * real file, and picking one folder's record out of a partly bad file. The plain tests work on
 * values in memory, while the fixture tests share a scratch directory that is made before and
 * removed after each test. Problem texts are compared word for word, so a message changed in the
 * reader must be changed here too.
 */
#include "settings/model_settings.h"

#include <fstream>
#include <random>
#include <gtest/gtest.h>

#include "settings/settings_store.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

TEST(ModelLaunchSettings, ReadsARecordOrNamesTheFirstProblem) {
  struct Case {
    const char* json;
    const char* problem;  // nullptr: accepted
  };
  // Limits are probed from both sides: 64 passes and 65 fails, 0.05 passes and 0.04 fails. 2.0
  // passes while 1.5 fails, so the value has to be whole, however JSON spells it.
  // 18446744073709551615 is the largest unsigned 64-bit number and must be refused, not wrapped
  // into another value when narrowed.
  const Case cases[] = {
      {R"({})", nullptr},
      {R"({"image":" vllm/vllm-openai:v0.9 ","gpus":"\"device=0,1\"","tensorParallelSize":2,"maxModelLen":1,
          "gpuMemoryUtilization":0.05,"shmSize":"16g","extraArgs":""})", nullptr},
      {R"({"tensorParallelSize":64,"maxModelLen":10000000,"gpuMemoryUtilization":1,"shmSize":"512"})", nullptr},
      {R"({"tensorParallelSize":2.0})", nullptr},
      {R"({"tensorParallelSize":0})", "Tensor parallel size must be a whole number from 1 to 64."},
      {R"({"tensorParallelSize":65})", "Tensor parallel size must be a whole number from 1 to 64."},
      {R"({"tensorParallelSize":1.5})", "Tensor parallel size must be a whole number from 1 to 64."},
      {R"({"tensorParallelSize":"2"})", "Tensor parallel size must be a whole number from 1 to 64."},
      {R"({"tensorParallelSize":18446744073709551615})", "Tensor parallel size must be a whole number from 1 to 64."},
      {R"({"maxModelLen":10000001})", "Maximum model length must be a whole number from 1 to 10,000,000."},
      {R"({"maxModelLen":-1})", "Maximum model length must be a whole number from 1 to 10,000,000."},
      {R"({"gpuMemoryUtilization":0.04})", "GPU memory utilization must be a number from 0.05 to 1.0."},
      {R"({"gpuMemoryUtilization":1.01})", "GPU memory utilization must be a number from 0.05 to 1.0."},
      {R"({"gpuMemoryUtilization":"0.9"})", "GPU memory utilization must be a number from 0.05 to 1.0."},
      {R"({"shmSize":"16G"})", "Shared memory size must be a whole number, optionally followed by k, m or g (like 16g)."},
      {R"({"shmSize":"16gb"})", "Shared memory size must be a whole number, optionally followed by k, m or g (like 16g)."},
      {R"({"shmSize":"g"})", "Shared memory size must be a whole number, optionally followed by k, m or g (like 16g)."},
      {R"({"shmSize":"1g; rm -rf ~"})", "Shared memory size must be a whole number, optionally followed by k, m or g (like 16g)."},
      {R"({"image":5})", "Image must be a text."},
      {R"({"gpus":[]})", "GPUs must be a text."},
      {R"({"extraArgs":{}})", "Extra vLLM arguments must be a text."},
      {R"({"publish":"server","apiKey":true})", nullptr},
      {R"({"publish":"all","apiKey":false})", nullptr},
      {R"({"publish":"Server"})", "Publish must be \"all\" (every address of the server) or \"server\" (the server only)."},
      {R"({"publish":true})", "Publish must be \"all\" (every address of the server) or \"server\" (the server only)."},
      {R"({"apiKey":"true"})", "Require an API key must be true or false."},
      {R"({"apiKey":1})", "Require an API key must be true or false."},
      {R"([])", "Launch settings must be an object."},
  };
  for (const auto& c : cases) {
    auto read = read_model_launch_settings(Json::parse(c.json));
    if (c.problem == nullptr) {
      // The streamed std::get runs only when the expectation fails, which is when the variant
      // holds the text; on an accepted record it would throw.
      EXPECT_TRUE(std::holds_alternative<ModelLaunchSettings>(read)) << c.json << ": " << std::get<std::string>(read);
    } else {
      // ASSERT rather than EXPECT, because the std::get below throws when the record was wrongly
      // accepted.
      ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.json;
      EXPECT_EQ(std::get<std::string>(read), c.problem) << c.json;
    }
  }
}

// Blank text is treated differently by field: image and shared-memory size become unset, while
// GPUs and extra arguments keep the empty string as a choice of their own.
TEST(ModelLaunchSettings, EveryKeyInOrderAndBlankTextsCountAsUnset) {
  auto read = read_model_launch_settings(Json::parse(R"({"image":"  ","shmSize":"","extraArgs":"","gpus":""})"));
  auto s = std::get<ModelLaunchSettings>(read);
  EXPECT_FALSE(s.image);
  EXPECT_FALSE(s.shm_size);
  EXPECT_EQ(s.extra_args, "") << "empty extra arguments replace the global ones";
  EXPECT_EQ(s.gpus, "") << "an empty GPU request means no GPUs for this model";
  // Compares the dumped text and not parsed values, so a changed key order fails here as well as a
  // missing key.
  EXPECT_EQ(to_json(ModelLaunchSettings{}).dump(),
            R"({"image":null,"gpus":null,"tensorParallelSize":null,"maxModelLen":null,)"
            R"("gpuMemoryUtilization":null,"shmSize":null,"extraArgs":null,"publish":null,"apiKey":null})");
  auto access = std::get<ModelLaunchSettings>(read_model_launch_settings(Json::parse(R"({"publish":"server","apiKey":false})")));
  EXPECT_EQ(access.publish, PublishScope::server);
  // An unset optional does not compare equal to false, so this tells a stored refusal from a
  // choice never made.
  EXPECT_EQ(access.api_key, false);
  EXPECT_FALSE(access.empty()) << "a key refused in so many words is a choice worth keeping";
  EXPECT_EQ(to_json(access)["publish"], "server");
  EXPECT_EQ(to_json(access)["apiKey"], false);
}

// Gives each test its own real directory, since loading and writing are tested through the file
// system.
class ModelSettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test runs at the same time apart, and the test name keeps tests
    // within one run apart.
    dir_ = fs::temp_directory_path() / ("vantorel-model-settings-" + std::to_string(std::random_device{}()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run may have left under the same name; a stale file would break the
    // tests that begin with a missing one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before a test loads it. Binary mode keeps the bytes as given on Windows too.
  void write(const std::string& text) { std::ofstream(model_settings_file_path(dir_), std::ios::binary) << text; }
  fs::path dir_;
};

// Follows one store through its whole life: no file, one record written and read back, then that
// record removed. The settings file's bytes are taken at the start and compared at the end.
TEST_F(ModelSettingsFileTest, RoundTripsRemovesEmptyRecordsAndLeavesTheSettingsFileAlone) {
  // The writers return an error text or nothing, so a false result means success.
  ASSERT_FALSE(write_settings(dir_, Settings::defaults()));
  std::ifstream before_in(settings_file_path(dir_), std::ios::binary);
  std::string before((std::istreambuf_iterator<char>(before_in)), {});

  auto missing = load_model_settings(dir_);
  ASSERT_TRUE(std::holds_alternative<ModelSettingsFile>(missing)) << "a missing file is an empty one";

  ModelSettingsFile file;
  ModelLaunchSettings two_gpus;
  two_gpus.tensor_parallel_size = 2;
  two_gpus.shm_size = "16g";
  file.put("server-a", "llama-70b", two_gpus);
  // An empty record must leave no trace: the exact comparison of the file below would fail if
  // "qwen" appeared in it.
  file.put("server-a", "qwen", ModelLaunchSettings{});
  ASSERT_FALSE(write_model_settings(dir_, file));

  auto loaded = load_model_settings(dir_);
  ASSERT_TRUE(std::holds_alternative<ModelSettingsFile>(loaded));
  const auto& back = std::get<ModelSettingsFile>(loaded);
  EXPECT_EQ(back.find("server-a", "llama-70b"), two_gpus);
  EXPECT_TRUE(back.find("server-a", "qwen").empty());
  // A server that was never stored gives an empty record, just as an unknown folder does.
  EXPECT_TRUE(back.find("server-b", "llama-70b").empty());
  // Read and closed at once: Windows cannot replace a file that is open.
  std::string text = [&] {
    std::ifstream in(model_settings_file_path(dir_), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }();
  // Both sides are parsed, so indentation and the final line break play no part; keys, values and
  // explicit nulls do.
  EXPECT_EQ(Json::parse(text), Json::parse(R"({"version":1,"servers":{"server-a":{"llama-70b":{"image":null,"gpus":null,
      "tensorParallelSize":2,"maxModelLen":null,"gpuMemoryUtilization":null,"shmSize":"16g","extraArgs":null,
      "publish":null,"apiKey":null}}}})"));
  // The temporary name must be gone once the write has succeeded.
  EXPECT_FALSE(fs::exists(dir_ / "model-settings.json.tmp"));

  // This was the last folder of server-a, so after reloading the server map itself must be empty,
  // with no server-a left holding an empty map.
  file.put("server-a", "llama-70b", ModelLaunchSettings{});
  ASSERT_FALSE(write_model_settings(dir_, file));
  EXPECT_TRUE(std::get<ModelSettingsFile>(load_model_settings(dir_)).servers.empty()) << "an all-null record goes";

  std::ifstream after_in(settings_file_path(dir_), std::ios::binary);
  std::string after((std::istreambuf_iterator<char>(after_in)), {});
  EXPECT_EQ(before, after);
}

// The rows go from the outside inwards: text, top-level value, version, servers object, one
// server's entry, one folder's record. The last reason puts folder and server before the record
// reader's own sentence.
TEST_F(ModelSettingsFileTest, AnUnusableFileSaysWhy) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"{not json", "it is not valid JSON"},
      {"[]", "it does not hold an object"},
      {R"({"version":2,"servers":{}})", "it is not version 1"},
      {R"({"version":1})", "it has no \"servers\" object"},
      {R"({"version":1,"servers":{"s":[]}})", "the entry of server s is not an object"},
      {R"({"version":1,"servers":{"s":{"m":{"maxModelLen":0}}}})",
       "m on server s: Maximum model length must be a whole number from 1 to 10,000,000."},
  };
  for (const auto& c : cases) {
    // Opening the stream truncates the file, so nothing of the row before is left.
    write(c.text);
    auto loaded = load_model_settings(dir_);
    ASSERT_TRUE(std::holds_alternative<std::string>(loaded)) << c.text;
    EXPECT_EQ(std::get<std::string>(loaded), c.reason);
  }
}

// One folder's record is usable when the file can be read and the record
// itself (if any) is good, whatever other servers' and folders' records hold.
TEST_F(ModelSettingsFileTest, OneFoldersRecordIgnoresProblemsElsewhere) {
  // One text with three states: s/m is good, s/x is out of range because 0 is below 1, and t is an
  // array where an object belongs.
  const std::string other_bad = R"({"version":1,"servers":{"s":{"m":{"maxModelLen":4096},"x":{"maxModelLen":0}},"t":[]}})";
  struct Case {
    std::string text;
    std::string server, model;
    std::optional<std::int64_t> max_model_len;  // when the record is usable
    std::string reason;                         // when it is not
  };
  // With the same text, s/m gives 4096, while s/y and u/m have no record and give an empty one.
  // Only asking for s/x or t reaches the bad parts. The last two rows fail for the file as a
  // whole, whatever folder is asked for.
  const Case cases[] = {
      {other_bad, "s", "m", 4096, ""},
      {other_bad, "s", "y", std::nullopt, ""},
      {other_bad, "u", "m", std::nullopt, ""},
      {other_bad, "s", "x", std::nullopt, "x on server s: Maximum model length must be a whole number from 1 to 10,000,000."},
      {other_bad, "t", "m", std::nullopt, "the entry of server t is not an object"},
      {"{not json", "s", "m", std::nullopt, "it is not valid JSON"},
      {R"({"version":2,"servers":{}})", "s", "m", std::nullopt, "it is not version 1"},
  };
  // Has to come before the loop, while the fresh directory still holds no file.
  auto missing = load_model_launch_settings(dir_, "s", "m");
  ASSERT_TRUE(std::holds_alternative<ModelLaunchSettings>(missing)) << "a missing file holds no record";
  EXPECT_TRUE(std::get<ModelLaunchSettings>(missing).empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + c.server + "/" + c.model);
    write(c.text);
    auto read = load_model_launch_settings(dir_, c.server, c.model);
    // The reason decides which result is expected, not the length: s/y has no length and must
    // still be accepted.
    if (c.reason.empty()) {
      ASSERT_TRUE(std::holds_alternative<ModelLaunchSettings>(read)) << std::get<std::string>(read);
      EXPECT_EQ(std::get<ModelLaunchSettings>(read).max_model_len, c.max_model_len);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(read));
      EXPECT_EQ(std::get<std::string>(read), c.reason);
    }
  }
}

}  // namespace
}  // namespace vantorel
