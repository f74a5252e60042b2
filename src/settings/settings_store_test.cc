/*
 * Checks loading, validating, repairing, saving and sharing settings, mostly against real files in
 * throwaway directories. The load and save tests read or write servers.json directly and compare
 * its bytes with to_file_text, so the file and the value in memory are held against each other.
 * The save tests first build an AppState from load_settings, because a save has to change both the
 * state and the file, or neither. The last test leaves the disk out and lets threads copy from one
 * SettingsStore while it is being replaced.
 */
#include "settings/settings_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "commands/commands.h"
#include "support/commands_by_id.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

// Gives a test a fresh directory and removes it with its contents when the test leaves its scope,
// also after a failed ASSERT, which returns early from the test body.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/vantorel-store-XXXXXX";
    // mkdtemp fills in the X characters in place and returns a pointer to this local array, so the
    // text has to be copied into path_ here.
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    // ReadOnlyDirectoryFailsWithSystemText takes the write permission away, and entries cannot be
    // removed until the owner has it back. The error_code overloads report failures without
    // throwing from the destructor.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Returns the raw bytes. A file that cannot be opened reads as empty text, the same as an empty
// file.
std::string settings_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each call draws a new random id, so two servers made from the same arguments still differ.
Server remote(std::string name, std::string host, std::string user = "", std::uint16_t port = 22) {
  Server s;
  s.id = Uuid::random_v4();
  s.name = std::move(name);
  s.kind = ServerKind::Remote;
  s.hostname = std::move(host);
  s.username = std::move(user);
  s.port = port;
  return s;
}

TEST(SettingsLoad, FirstStartWritesDefaultsThatReadBack) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so the load has to create the whole path before it can write.
  const fs::path config = dir.path() / "a" / "b";
  Settings first = load_settings(config);
  ASSERT_EQ(first.servers.size(), 1u);
  EXPECT_EQ(settings_text(config / "servers.json"), to_file_text(first));
  EXPECT_FALSE(fs::exists(config / "servers.json.tmp"));
  Settings second = load_settings(config);
  // Defaults get a new random id each time, so equality shows that the second load read the file
  // and did not make defaults again.
  EXPECT_EQ(second, first);
}

TEST(SettingsLoad, BadFilesAreReplacedByDefaults) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty server list", R"({"servers":[]})"},
      {"broken JSON", R"({"servers":[)"},
      {"byte-order mark", "\xEF\xBB\xBF" + to_file_text(Settings::defaults())},
      {"wrong type", R"({"servers":5})"},
      {"empty file", ""},
  };
  for (const auto& [label, text] : cases) {
    TempDir dir;
    write_file(dir.path() / "servers.json", text);
    Settings loaded = load_settings(dir.path());
    ASSERT_EQ(loaded.servers.size(), 1u) << label;
    EXPECT_EQ(loaded.servers[0].name, "This Computer") << label;
    // In the byte-order mark case the text behind the mark already holds the default name, so the
    // checks above cannot tell rejection from acceptance. This one can, because the rewritten file
    // has no mark.
    EXPECT_EQ(settings_text(dir.path() / "servers.json"), to_file_text(loaded)) << label;
  }
}

// Loading applies neither the save rules nor the selection repair: an empty name, an empty
// hostname, port 0 and a selection that matches no server come back as stored, and the file keeps
// its bytes.
TEST(SettingsLoad, ValidFileIsUsedUnchangedEvenWithDanglingSelection) {
  TempDir dir;
  Settings s;
  s.servers.push_back(remote("", "", "", 0));  // breaks every save rule
  s.selected_server_id = Uuid::random_v4();
  const std::string text = to_file_text(s);
  write_file(dir.path() / "servers.json", text);
  EXPECT_EQ(load_settings(dir.path()), s);
  EXPECT_EQ(settings_text(dir.path() / "servers.json"), text);
}

TEST(SettingsLoad, DirectoryInPlaceOfFileGivesDefaultsInMemory) {
  TempDir dir;
  // The file's name is taken by a directory, so the defaults cannot be stored under it; the load
  // still has to return them.
  fs::create_directories(dir.path() / "servers.json");
  Settings loaded = load_settings(dir.path());
  EXPECT_EQ(loaded.servers.size(), 1u);
}

struct ValidationCase {
  std::string label;
  std::vector<Server> servers;
  std::uint16_t start, end;
  // The exact message, or no value when the settings must pass.
  std::optional<std::string> expected;
};

TEST(SettingsValidation, RulesAndTheirOrder) {
  // The empty hostname, port 0 and the space in the username would each be refused for a remote
  // server.
  Server local;
  local.id = Uuid::random_v4();
  local.name = "Local";
  local.kind = ServerKind::Local;
  local.port = 0;
  local.username = "has space";
  // Cases with several faults fix the order: name before hostname, an earlier server before a
  // later one, and servers before the port range. The message starts with the name as typed, or
  // with "Server" when it is empty. A range passes when its start is at least 1 and not above its
  // end, so 8000 to 8000 is valid while 0 to 8000 and 8100 to 8000 are not. An empty server list
  // is no error.
  const std::vector<ValidationCase> cases = {
      {"empty name and hostname", {remote("", "")}, 8000, 8100, "Server: Name cannot be empty."},
      {"blank name keeps its text", {remote(" \t", "h")}, 8000, 8100, " \t: Name cannot be empty."},
      {"ideographic space name", {remote("\u3000", "h")}, 8000, 8100, "\u3000: Name cannot be empty."},
      {"blank hostname", {remote("A", " ")}, 8000, 8100, "A: Hostname cannot be empty."},
      {"port zero", {remote("A", "h", "", 0)}, 8000, 8100, "A: SSH port must be between 1 and 65535."},
      {"at in hostname", {remote("A", "u@h")}, 8000, 8100, "A: Hostname contains characters that are not allowed."},
      {"dash hostname", {remote("A", " -oProxyCommand=x")}, 8000, 8100,
       "A: Hostname contains characters that are not allowed."},
      {"space in hostname", {remote("A", "a b")}, 8000, 8100, "A: Hostname contains characters that are not allowed."},
      {"nbsp in hostname", {remote("A", "a\u00A0b")}, 8000, 8100,
       "A: Hostname contains characters that are not allowed."},
      {"at in username", {remote("A", "h", "u@x")}, 8000, 8100, "A: Username contains characters that are not allowed."},
      {"dash username", {remote("A", "h", "-l")}, 8000, 8100, "A: Username contains characters that are not allowed."},
      {"line feed username", {remote("A", "h", "u\n")}, 8000, 8100,
       "A: Username contains characters that are not allowed."},
      {"empty username passes", {remote("A", "h", "")}, 8000, 8100, std::nullopt},
      {"local skips remote rules", {local}, 8000, 8100, std::nullopt},
      {"first failing server wins", {remote("A", ""), remote("", "")}, 0, 0, "A: Hostname cannot be empty."},
      {"range after servers", {remote("A", "h")}, 8100, 8000, "Port range is invalid."},
      {"range start zero", {}, 0, 8000, "Port range is invalid."},
      {"single port range", {}, 8000, 8000, std::nullopt},
  };
  for (const auto& c : cases) {
    Settings s;
    s.servers = c.servers;
    s.vllm.port_range_start = c.start;
    s.vllm.port_range_end = c.end;
    EXPECT_EQ(validate_settings(s), c.expected) << c.label;
  }
}

TEST(SettingsValidation, SelectionRepair) {
  Settings s;
  s.servers = {remote("A", "a"), remote("B", "b")};
  s.selected_server_id = s.servers[1].id;
  repair_selection(s);
  EXPECT_EQ(s.selected_server_id, s.servers[1].id);
  s.selected_server_id = Uuid::random_v4();
  repair_selection(s);
  EXPECT_EQ(s.selected_server_id, s.servers[0].id);
  s.selected_server_id.reset();
  repair_selection(s);
  EXPECT_EQ(s.selected_server_id, s.servers[0].id);
  // The selection still names server A here, so emptying the list leaves it dangling. With no
  // first server to fall back on, the repair has to clear it.
  s.servers.clear();
  repair_selection(s);
  EXPECT_FALSE(s.selected_server_id);
}

TEST(SaveSettings, StoresRepairsAndWrites) {
  TempDir dir;
  AppState state(dir.path(), load_settings(dir.path()), RunnerEnvironment{});
  Settings next = state.settings.copy();
  next.servers.push_back(remote("B", "b"));
  next.selected_server_id = Uuid::random_v4();  // names nothing: repaired
  Outcome saved = save_settings(state, next);
  ASSERT_TRUE(saved.ok()) << saved.error();
  // The answer carries the repaired selection, so the caller learns which id was stored: that of
  // the default server, which stands before B.
  EXPECT_EQ(saved.value()["selectedServerId"], next.servers[0].id.to_string());
  EXPECT_EQ(state.settings.copy().servers.size(), 2u);
  EXPECT_EQ(settings_text(dir.path() / "servers.json"), to_file_text(state.settings.copy()));

  // Validation passes without servers, so this save succeeds, and the made-up selection taken over
  // from next is cleared.
  Settings empty = next;
  empty.servers.clear();
  ASSERT_TRUE(save_settings(state, empty).ok());
  EXPECT_FALSE(state.settings.copy().selected_server_id);
  // With no server the next start falls back to the defaults.
  EXPECT_EQ(load_settings(dir.path()).servers.size(), 1u);
}

TEST(SaveSettings, FailedValidationOrWriteChangesNothing) {
  TempDir dir;
  const fs::path config = dir.path() / "cfg";
  AppState state(config, load_settings(config), RunnerEnvironment{});
  const Settings before = state.settings.copy();
  const std::string file_before = settings_text(config / "servers.json");

  Settings bad = before;
  bad.servers.push_back(remote("X", ""));
  Outcome refused = save_settings(state, bad);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "X: Hostname cannot be empty.");

  // Make the write fail: the temporary file's name is taken by a directory
  // that cannot be replaced (this works for root too).
  fs::create_directories(config / "servers.json.tmp" / "blocker");
  // Valid, and different from the stored settings, so a state or file that changed in spite of the
  // failed write would show below.
  Settings good = before;
  good.servers[0].name = "Renamed";
  Outcome failed = save_settings(state, good);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("servers.json.tmp"), std::string::npos) << failed.error();
  // The state may take the new settings only once the file is written; otherwise it would hold
  // "Renamed" while the file still had the old name.
  EXPECT_EQ(state.settings.copy(), before);
  EXPECT_EQ(settings_text(config / "servers.json"), file_before);
  EXPECT_EQ(to_json(state.settings.copy()), get_settings(state).value());
}

TEST(SaveSettings, ReadOnlyDirectoryFailsWithSystemText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root is not held back by directory permissions";
  TempDir dir;
  AppState state(dir.path(), load_settings(dir.path()), RunnerEnvironment{});
  // Read and execute keep the directory reachable, but without write permission no new entry can
  // be created in it. The state was built before this because the first load has to write the
  // defaults.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  Outcome failed = save_settings(state, state.settings.copy());
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("Permission denied"), std::string::npos);
}

}  // namespace
}  // namespace vantorel

namespace vantorel {
namespace {

// Readers on many threads see either the old or the new settings, never a
// mix, while another thread keeps replacing them.
TEST(SettingsStoreConcurrency, ReadersSeeWholeVersions) {
  // Every server in a version carries the label as its hostname, so a mix of two versions would
  // show as two hostnames within one copy.
  auto make = [](const std::string& label) {
    Settings s;
    for (int i = 0; i < 20; ++i) s.servers.push_back(remote(label + std::to_string(i), label));
    return s;
  };
  const Settings a = make("a"), b = make("b");
  SettingsStore store(a);
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        Settings seen = store.copy();
        // Refers into this reader's own copy, so a replacement in the store cannot change it
        // during the loop.
        const std::string& label = seen.servers.front().hostname;
        for (const auto& server : seen.servers) ASSERT_EQ(server.hostname, label);
        ++reads;
      }
    });
  }
  // The store starts with a and i = 0 puts in b, so each replacement really changes the contents.
  for (int i = 0; i < 2000; ++i) store.replace(i % 2 ? a : b);
  while (reads < 1000) std::this_thread::yield();
  // Set only after 1000 finished reads: the replacements could be over before the readers get
  // going, and the test would then have checked nothing.
  stop = true;
  for (auto& reader : readers) reader.join();
}

}  // namespace
}  // namespace vantorel
