// get_model_settings and save_model_settings through the dispatcher, on a
// configuration folder of the test's own.
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "lib/setup.h"
#include "settings/model_settings.h"
#include "settings/settings_store.h"
#include "support/call_command.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::call_command;

// GoogleTest builds a new fixture object for each test, so a record saved in one test is not seen
// by the next. Calls go through the dispatcher, which puts its handling of ids and arguments under
// test too.
class ModelSettingsCommands : public ::testing::Test {
 protected:
  // The order matters: the folder exists before the state is set up on it, and the server id is
  // read from that state. The random number keeps runs at the same time out of each other's
  // folder.
  ModelSettingsCommands() {
    dir_ = fs::temp_directory_path() / ("vantorel-model-settings-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    // A fixed host profile keeps the result independent of the machine that runs the tests.
    state_ = setup_app_state(dir_, HostProfile::for_os(HostOs::Linux));
    // front() needs at least one server, so the settings of a fresh folder have to contain one
    // already.
    server_id_ = state_->settings.copy().servers.front().id.to_string();
  }
  ~ModelSettingsCommands() override { fs::remove_all(dir_); }

  Outcome get(const std::string& model) {
    return call_command(*state_, "get_model_settings", Json{{"serverId", server_id_}, {"model", model}});
  }
  // A call without the last argument sends "overwrite" as JSON null; the key itself is still
  // there.
  Outcome save(const std::string& model, Json settings, Json overwrite = nullptr) {
    return call_command(*state_, "save_model_settings",
                        Json{{"serverId", server_id_}, {"model", model}, {"settings", std::move(settings)},
                             {"overwrite", std::move(overwrite)}});
  }
  // ASSERT_TRUE would not compile in a function that returns a value. After a failure the null
  // returned here equals no array, so the caller's comparison fails as well.
  Json listed() {
    Outcome out = call_command(*state_, "list_model_settings", Json{{"serverId", server_id_}});
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? out.value() : Json();
  }
  // A missing file reads as an empty string, so a before-and-after comparison also holds when the
  // file exists at neither time.
  std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  fs::path dir_;
  std::unique_ptr<AppState> state_;
  std::string server_id_;
};

TEST_F(ModelSettingsCommands, SaveThenGetAndEveryRefusal) {
  std::string settings_before = file_text(settings_file_path(dir_));
  EXPECT_EQ(get("llama").value(), to_json(ModelLaunchSettings{})) << "nothing stored: every key null";

  Outcome saved = save("llama", Json{{"tensorParallelSize", 2}, {"shmSize", "16g"}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved.value(), "Saved launch settings for llama.");
  Json back = get("llama").value();
  EXPECT_EQ(back["tensorParallelSize"], 2);
  EXPECT_EQ(back["shmSize"], "16g");
  EXPECT_TRUE(back["maxModelLen"].is_null());

  struct Refusal {
    std::string model;
    Json settings;
    std::string error;
  };
  // 65 is one above the limit. In the second row the flag is found in its "=" form behind an
  // unrelated one, and it is refused because it is given twice, whatever the two values are.
  const Refusal refusals[] = {
      {"llama", Json{{"tensorParallelSize", 65}}, "Tensor parallel size must be a whole number from 1 to 64."},
      {"llama", Json{{"maxModelLen", 4096}, {"extraArgs", "--dtype half --max-model-len=8192"}},
       "--max-model-len is set both as a field and in the extra arguments."},
      {"../etc", Json::object(), "Please select a model first."},
      {"", Json::object(), "Please select a model first."},
  };
  for (const auto& r : refusals) EXPECT_EQ(save(r.model, r.settings).error(), r.error) << r.settings.dump();
  EXPECT_EQ(get("llama").value(), back) << "a refused save changes nothing";

  EXPECT_EQ(call_command(*state_, "get_model_settings", Json{{"serverId", "nope"}, {"model", "llama"}}).error(),
            "Invalid server id.");

  // Saving no settings removes the record, and the server's entry goes with its last folder.
  ASSERT_TRUE(save("llama", Json::object()).ok());
  EXPECT_TRUE(std::get<ModelSettingsFile>(load_model_settings(dir_)).servers.empty());
  EXPECT_EQ(file_text(settings_file_path(dir_)), settings_before) << "the settings file is never touched";
}

TEST_F(ModelSettingsCommands, AnUnusableFileIsReportedAndOnlyReplacedWhenTheUserSaysSo) {
  // The outermost brace is not closed, so parsing fails before the 7 can matter. The temporary
  // stream closes at the end of the statement, so the next line reads the complete text.
  std::ofstream(model_settings_file_path(dir_), std::ios::binary) << "{\"version\": 1, \"servers\": {\"s\": 7}";
  const std::string damaged = file_text(model_settings_file_path(dir_));
  const std::string why = "The model settings file could not be read: it is not valid JSON";
  EXPECT_EQ(get("llama").error(), why);
  EXPECT_EQ(save("llama", Json{{"maxModelLen", 4096}}).error(), why);
  EXPECT_EQ(save("llama", Json{{"maxModelLen", 4096}}, false).error(), why);
  EXPECT_EQ(file_text(model_settings_file_path(dir_)), damaged);
  EXPECT_EQ(listed(), Json::array()) << "an unusable file marks no folder";

  ASSERT_TRUE(save("llama", Json{{"maxModelLen", 4096}}, true).ok());
  EXPECT_EQ(get("llama").value()["maxModelLen"], 4096);
}

// The folders are saved out of name order to show the sorting, and "gone" drops out once its
// record is emptied.
TEST_F(ModelSettingsCommands, ListNamesTheServersFoldersWithARecord) {
  EXPECT_EQ(listed(), Json::array());
  ASSERT_TRUE(save("zeta", Json{{"gpus", "all"}}).ok());
  ASSERT_TRUE(save("alpha", Json{{"maxModelLen", 8192}}).ok());
  ASSERT_TRUE(save("gone", Json{{"maxModelLen", 8192}}).ok());
  ASSERT_TRUE(save("gone", Json::object()).ok());
  // The extra parentheses keep the macro from splitting the list at its comma.
  EXPECT_EQ(listed(), (Json{"alpha", "zeta"}));
  EXPECT_EQ(call_command(*state_, "list_model_settings", Json{{"serverId", "nope"}}).ok(), false);
}

}  // namespace
}  // namespace vantorel
