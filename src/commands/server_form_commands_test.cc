// key_file_status and test_server through the dispatcher: the key file is
// looked for where ssh would read it, and the form's values are tested
// as they are, before anything is saved.
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "lib/setup.h"
#include "settings/settings_store.h"
#include "support/call_command.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::call_command;

// Each test gets its own AppState on a new directory; the random number in the name keeps parallel
// runs apart. The directory is deleted in the destructor body, while state_ still exists, because
// members are destroyed afterwards.
class ServerFormCommands : public ::testing::Test {
 protected:
  ServerFormCommands() {
    dir_ = fs::temp_directory_path() / ("vantorel-server-form-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    state_ = setup_app_state(dir_, HostProfile::for_os(HostOs::Linux));
  }
  ~ServerFormCommands() override { fs::remove_all(dir_); }

  // Starts from the stored first server and overwrites only the given keys, so a case names just
  // what differs and the other fields keep valid values.
  Json draft(Json changes) {
    Json server = to_json(state_->settings.copy().servers.front());
    for (auto& [key, value] : changes.items()) server[key] = value;
    return server;
  }

  fs::path dir_;
  std::unique_ptr<AppState> state_;
};

TEST_F(ServerFormCommands, KeyFileStatusLooksWhereSshReads) {
  const fs::path key = dir_ / "id_test";
  std::ofstream(key) << "key";
  // The spaces around the path must be gone from the reply: the path is trimmed before it is
  // looked up and sent back.
  Outcome found = call_command(*state_, "key_file_status", Json{{"path", "  " + key.string() + " "}});
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found.value(), (Json{{"path", key.string()}, {"exists", true}}));

  EXPECT_EQ(call_command(*state_, "key_file_status", Json{{"path", (dir_ / "none").string()}}).value()["exists"], false);
  // The folder exists, yet the answer is false, because is_regular_file accepts files only.
  EXPECT_EQ(call_command(*state_, "key_file_status", Json{{"path", dir_.string()}}).value()["exists"], false)
      << "a folder is not a key";
  // A blank path gives null rather than false, so the form can tell "no key chosen" from "key not
  // found".
  EXPECT_EQ(call_command(*state_, "key_file_status", Json{{"path", "  "}}).value(),
            (Json{{"path", ""}, {"exists", nullptr}}))
      << "no key path: ssh-agent or the ssh config decide";

  ASSERT_TRUE(state_->runner.home.has_value());
  Json home = call_command(*state_, "key_file_status", Json{{"path", "~/.ssh/vantorel-no-such-key"}}).value();
  // The reply carries the expanded path, with ~ replaced by the runner's home. The assertion above
  // guards the dereference here.
  EXPECT_EQ(home["path"], (*state_->runner.home / ".ssh/vantorel-no-such-key").string());
  EXPECT_EQ(home["exists"], false);

  EXPECT_EQ(call_command(*state_, "key_file_status", Json::object()).error(), "Missing argument `path`.");
}

TEST_F(ServerFormCommands, TestServerUsesTheFormsValuesWithoutSavingThem) {
  const std::string settings_before = state_->settings.copy().servers.front().name;
  Outcome local = call_command(*state_, "test_server", Json{{"server", draft({{"name", ""}})}});
  ASSERT_TRUE(local.ok()) << local.error();
  EXPECT_EQ(local.value(), (Json{{"ok", true}, {"message", "Connected to this computer"}})) << "a name is not needed to test";

  // Nothing listens on port 1 of the loopback address: ssh's own words come back.
  Outcome refused = call_command(*state_, "test_server", Json{{"server", draft({{"kind", "remote"}, {"hostname", "127.0.0.1"}, {"port", 1}, {"sshKeyPath", ""}})}});
  // The command succeeds although the connection fails: test_server wraps whatever the check found
  // in a success, and the result sits in the reply's own "ok".
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(refused.value()["ok"], false);
  EXPECT_NE(refused.value()["message"].get<std::string>().find("refused"), std::string::npos) << refused.value();

  struct Refusal {
    Json server;
    std::string error;
  };
  // These fail as commands, with no connection reply. Port 0 is one below the allowed range, and
  // an explicit null counts as a missing argument.
  for (const auto& c : std::vector<Refusal>{
           {draft({{"kind", "remote"}, {"hostname", " "}}), "Hostname cannot be empty."},
           {draft({{"kind", "remote"}, {"hostname", "a b"}}), "Hostname contains characters that are not allowed."},
           {draft({{"kind", "remote"}, {"hostname", "gpu"}, {"port", 0}}), "SSH port must be between 1 and 65535."},
           {draft({{"kind", "sideways"}}), "Argument `server` is not a valid server: server.kind: expected \"remote\" or \"local\""},
           {Json(nullptr), "Missing argument `server`."},
       }) {
    EXPECT_EQ(call_command(*state_, "test_server", Json{{"server", c.server}}).error(), c.error) << c.server;
  }
  // After all the drafts above, the store still holds one server under its old name.
  EXPECT_EQ(state_->settings.copy().servers.size(), 1u);
  EXPECT_EQ(state_->settings.copy().servers.front().name, settings_before);
}

}  // namespace
}  // namespace vantorel
