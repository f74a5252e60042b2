// Model downloads end to end: the real job script under a real sh, real
// curl, and a stand-in hub on 127.0.0.1 that can throttle, drop, corrupt
// and gate; on "This Computer", through a real sshd, and across two runs of
// the headless tool. Refusals that need a server the machine cannot be
// (no curl) and names that must run nothing use a scripted runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/model_test_fixture.h"
#include "hub/download_job.h"
#include "settings/model_settings.h"
#include "support/call_command.h"
#include "support/headless_client.h"
#include "support/private_service.h"
#include "support/scripted_runner.h"
#include "support/standin_hub.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using namespace vantorel::testing;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a test comparing contents has to rule
// out a missing file in another way. Binary mode keeps the bytes as they are.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether two folders hold the same files with the same bytes.
bool same_tree(const fs::path& a, const fs::path& b) {
  // Paths are kept relative to each root so that the two sets can be compared. Only regular files
  // count, so an extra empty folder goes unnoticed.
  std::set<std::string> names_a, names_b;
  for (const auto& e : fs::recursive_directory_iterator(a)) {
    if (e.is_regular_file()) names_a.insert(fs::relative(e.path(), a).string());
  }
  for (const auto& e : fs::recursive_directory_iterator(b)) {
    if (e.is_regular_file()) names_b.insert(fs::relative(e.path(), b).string());
  }
  // Comparing the names first matters: past this point each name exists on both sides, and a
  // missing file cannot pass as an empty one.
  if (names_a != names_b) return false;
  for (const auto& name : names_a) {
    if (read_all(a / name) != read_all(b / name)) return false;
  }
  return true;
}

// One server's downloads, driven through the dispatcher as the page would.
class Downloads {
 public:
  Downloads(AppState& state, std::string server_id) : state_(state), server_id_(std::move(server_id)) {}

  Outcome start(const std::string& repo, Json extra = Json::object()) {
    Json args{{"serverId", server_id_}, {"repo", repo}};
    // Merged last, so a key in extra wins over the default arguments.
    args.update(extra);
    return call_command(state_, "download_model", args);
  }
  Outcome cancel(const std::string& folder) {
    return call_command(state_, "cancel_download", Json{{"serverId", server_id_}, {"folder", folder}});
  }
  Json status() {
    Outcome outcome = call_command(state_, "download_status", server_args(server_id_));
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    // A failed command is recorded as a test failure and yields an empty list, which lets the
    // polling loops go on instead of reading a value that is not there.
    return outcome.ok() ? outcome.value()["downloads"] : Json::array();
  }
  Json entry(const std::string& folder) {
    for (const auto& item : status()) {
      if (item["folder"] == folder) return item;
    }
    // A null value stands for "no such entry"; it is also what a failed status call leads to.
    return nullptr;
  }
  /// Polls until the entry leaves "running"; every entry seen on the way
  /// goes to `seen`.
  Json wait_until_settled(const std::string& folder, std::vector<Json>* seen = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      Json item = entry(folder);
      // Recorded before the state is tested, so the settled entry is the last one in seen.
      if (seen && !item.is_null()) seen->push_back(item);
      // A vanished entry counts as settled too and comes back as null, so callers check the state
      // or test for null.
      if (item.is_null() || item["state"] != "running") return item;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the download of " << folder << " never settled";
    return nullptr;
  }

 private:
  // Held by reference: the AppState must outlive this object. In LocalDownloads the fixture is
  // declared earlier and so destroyed later.
  AppState& state_;
  std::string server_id_;
};

// A success is dumped as JSON, so a plain text reply carries its quotes, as in "\"Removed slow
// from the list.\"". An error gets the prefix "ERROR: " and no quotes.
std::string reply_text(const Outcome& outcome) {
  if (!outcome.ok()) return "ERROR: " + outcome.error();
  return outcome.value().dump();
}

// "This Computer" with a models directory of its own and the hub in its
// login environment.
class LocalDownloads : public ::testing::Test {
 protected:
  LocalDownloads()
      : fixture_(HostProfile::for_os(HostOs::Linux), local_server()),
        endpoint_("HF_ENDPOINT", hub_.endpoint()),
        no_token_("HF_TOKEN", std::nullopt),
        downloads_(fixture_.state(), fixture_.server_id()) {}

  // Called from the constructor's initialiser list, when just models_ and hub_ exist. It must not
  // touch a member declared after them.
  Server local_server() {
    Server server = local_test_server();
    server.models_directory = models_.path().string();
    return server;
  }
  const fs::path& models() const { return models_.path(); }
  // The job scripts keep their record here, with the partial download under "files". The tests
  // read these paths directly, so they have to follow the scripts' layout.
  fs::path job(const std::string& folder) const { return models() / ".vantorel-downloads" / folder; }
  /// What the job folder says, for a failure's message.
  std::string job_record(const std::string& folder) const {
    std::string text;
    for (const char* name : {"state", "message", "log", "pid"}) {
      // A file the job has not written shows as an empty value.
      text += std::string(name) + ": " + read_all(job(folder) / name) + "\n";
    }
    return text;
  }

  // The declaration order is needed: fixture_ takes its server from models_, endpoint_ takes its
  // address from hub_, and downloads_ uses the state inside fixture_. Destruction runs the other
  // way, so the hub outlives the objects that point at it.
  TempDir models_{"vantorel-models"};
  StandinHub hub_;
  ModelFixture fixture_;
  ScopedEnv endpoint_;
  ScopedEnv no_token_;
  Downloads downloads_;
};

// The moment between the job's move of its files into the models directory
// and its "done": a poll then finds the state still running and no files
// left to count. It must say done, never running with 0 bytes.
TEST(DownloadStatusScript, FilesMovedBeforeTheStateSaysDoneIsDone) {
  // The job folder is written by hand, without a hub or a running job, because the gap between the
  // move and the final state is too short to hit by polling a real one.
  TempDir models("vantorel-models");
  const fs::path job = models.path() / ".vantorel-downloads" / "tiny";
  fs::create_directories(job / "files");
  write_file(job / "state", "running\n");
  write_file(job / "total", "10\n");
  write_file(job / "repo", "owner/tiny\n");
  write_file(job / "revision", "main\n");
  write_file(job / "message", "");
  // Three bytes against a total of 10 keep the two sources apart: 3 can only be counted from the
  // files, and the 10 expected after the move can only come from the total.
  write_file(job / "files" / "a.bin", "abc");
  auto poll = [&] {
    // Quoted twice for two readers: the inner quoting makes the path one word inside the script,
    // the outer one makes the whole script one argument of sh -c.
    CommandResult run = run_command("sh -c " + shell_quote(download_status_script(shell_quote(models.path().string()))));
    auto entries = read_download_status(run.output);
    EXPECT_TRUE(entries && entries->size() == 1) << run.output;
    // A blank entry in place of an index into a missing list, so a bad poll fails the checks below
    // instead of crashing the test.
    return entries && entries->size() == 1 ? (*entries)[0] : DownloadEntry{};
  };
  DownloadEntry before = poll();
  EXPECT_EQ(before.state, "running");
  EXPECT_EQ(before.done_bytes, 3u);
  // Does the job's move but leaves the state file at "running", which is exactly the moment under
  // test.
  fs::rename(job / "files", models.path() / "tiny");
  DownloadEntry moved = poll();
  EXPECT_EQ(moved.state, "done");
  EXPECT_EQ(moved.done_bytes, 10u);
}

// Follows one download through its whole life: held part-way, released, finished, refused a second
// time and dismissed.
TEST_F(LocalDownloads, ProgressGrowsUnseenByDiscoveryThenTheFolderAppearsWhole) {
  // These 7 bytes are the odd part of the total: 7 + 1,500,000 + 300,000 = 1,800,007.
  hub_.add_file("owner/Tiny-1B", "config.json", "{\"a\":1}");
  hub_.add_sized_file("owner/Tiny-1B", "model.safetensors", 1'500'000);
  hub_.add_sized_file("owner/Tiny-1B", "tokenizer/vocab.bin", 300'000);
  // Only the weights are longer than 500,000 bytes, so they are the file that gets held.
  hub_.configure("owner/Tiny-1B", {{"hold_after", 500'000}});

  Outcome started = downloads_.start("owner/Tiny-1B");
  ASSERT_TRUE(started.ok()) << started.error();
  // Compares the whole dumped reply, so the key order and the wording are pinned as well as the
  // values.
  EXPECT_EQ(started.value().dump(),
            R"({"folder":"Tiny-1B","files":3,"totalBytes":1800007,"message":"Downloading Tiny-1B (3 files, 1.8 MB) into )" +
                models().string() + R"(."})");

  // The hub holds the weights part-way: the job is seen there, unseen by
  // discovery.
  std::vector<Json> seen;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Ends at the expected size or at the deadline; the assertions after the loop tell the two
  // apart.
  while (std::chrono::steady_clock::now() < deadline) {
    seen.push_back(downloads_.entry("Tiny-1B"));
    // curl may keep the last few kilobytes it received in its buffer.
    if (seen.back()["doneBytes"] >= 480'000) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(seen.back()["state"], "running") << seen.back().dump();
  ASSERT_GE(seen.back()["doneBytes"], 480'000) << seen.back().dump();
  // The bound is the 7 bytes of config.json plus the 500,000 the hub lets through. More would mean
  // that the hold did not work or that the vocabulary had been fetched already.
  ASSERT_LE(seen.back()["doneBytes"], 500'007) << seen.back().dump();
  // Discovery runs while the partial files lie inside the models directory, so this shows that it
  // passes over the jobs' folder.
  Outcome listed = call_command(fixture_.state(), "discover_models", server_args(fixture_.server_id()));
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_THAT(listed.value().dump(), ::testing::Not(HasSubstr("Tiny-1B")));
  EXPECT_THAT(listed.value().dump(), ::testing::Not(HasSubstr("vantorel-downloads")));
  EXPECT_FALSE(fs::exists(models() / "Tiny-1B"));

  hub_.release("owner/Tiny-1B");
  // Goes on filling the same list, so the order check below spans the polls before and after the
  // release.
  Json last = downloads_.wait_until_settled("Tiny-1B", &seen);
  ASSERT_FALSE(last.is_null());
  EXPECT_EQ(last.dump(), R"({"folder":"Tiny-1B","repo":"owner/Tiny-1B","revision":"main","state":"done",)"
                         R"("doneBytes":1800007,"totalBytes":1800007,"message":""})");
  for (std::size_t i = 1; i < seen.size(); ++i) {
    // Progress must not fall back at any poll, including one that lands while the files are being
    // moved out of the job folder.
    EXPECT_GE(seen[i]["doneBytes"], seen[i - 1]["doneBytes"]);
  }
  // Comparing whole trees also proves that no job file was left in the model's folder.
  EXPECT_TRUE(same_tree(hub_.repo_dir("owner/Tiny-1B"), models() / "Tiny-1B"));

  // The folder now exists: asking again is refused, and Dismiss removes the
  // entry without touching the model.
  EXPECT_EQ(reply_text(downloads_.start("owner/Tiny-1B")),
            "ERROR: A folder named Tiny-1B already exists in the models directory.");
  EXPECT_EQ(reply_text(downloads_.cancel("Tiny-1B")), "\"Removed Tiny-1B from the list.\"");
  EXPECT_TRUE(downloads_.status().empty());
  EXPECT_TRUE(same_tree(hub_.repo_dir("owner/Tiny-1B"), models() / "Tiny-1B"));
}

TEST_F(LocalDownloads, RefusalsStartNothing) {
  hub_.add_file("owner/open", "config.json", "{}");
  hub_.add_file("owner/gated", "config.json", "{}");
  hub_.configure("owner/gated", {{"gated", true}});
  // 5,000 bytes against the 4 free blocks of 1,024 that the fake df reports: 4,096 bytes, shown as
  // 4.1 KB because sizes are worded in thousands.
  hub_.add_sized_file("owner/huge", "model.bin", 5000);
  // Makes the plain owner/open case collide. The v9 case names another folder so that it gets past
  // this check and reaches the hub's 404.
  fs::create_directories(models() / "open");
  // A file system with 4 KB free, as df reports it.
  fixture_.home().add_program("df", "echo 'Filesystem 1024-blocks Used Available Capacity Mounted on'; "
                                    "echo '/dev/x 100 96 4 96% /'");
  struct Case {
    std::string repo;
    Json extra;
    std::string reply;
  };
  // The cases cover refusals made before any script runs, such as the bad revision and the folder
  // names, and refusals that need the probe's findings, such as the missing model and the full
  // disk.
  const Case cases[] = {
      {"owner/open", Json::object(), "ERROR: A folder named open already exists in the models directory."},
      {"owner/missing", Json::object(), "ERROR: No model owner/missing at revision main on the hub."},
      {"owner/open", {{"revision", "v9"}, {"folder", "open-v9"}}, "ERROR: No model owner/open at revision v9 on the hub."},
      {"owner/gated", Json::object(),
       "ERROR: owner/gated is gated: accept its licence on the hub, then put a token in ~/.cache/huggingface/token "
       "on the server."},
      {"owner/huge", Json::object(),
       "ERROR: Not enough free space: the model needs 5.0 KB, the models directory has 4.1 KB free."},
      {"owner/open", {{"revision", "a b"}, {"folder", "x"}}, "ERROR: The revision a b is not a branch, tag or commit name."},
      {"owner/open", {{"folder", "../escape"}}, "ERROR: Please select a model first."},
      {"owner/open", {{"folder", ".open"}},
       "ERROR: A model folder name cannot start with \".\": the models list skips hidden folders."},
      {"owner/open", {{"folder", ".vantorel-downloads"}},
       "ERROR: The folder .vantorel-downloads holds downloads in progress, not a model."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo + " " + c.extra.dump());
    EXPECT_EQ(reply_text(downloads_.start(c.repo, c.extra)), c.reply);
  }
  {
    // Nothing is expected to listen on this port, so the connection is refused at once, which curl
    // reports as exit code 7.
    ScopedEnv unreachable("HF_ENDPOINT", "http://127.0.0.1:9");
    EXPECT_THAT(reply_text(downloads_.start("owner/x")),
                HasSubstr("ERROR: The hub could not be reached from the server: curl: (7)"));
  }
  EXPECT_TRUE(downloads_.status().empty());
  // Stronger than the empty list above: even the jobs' parent folder is absent, so neither a
  // refusal nor its probe wrote anything.
  EXPECT_FALSE(fs::exists(models() / ".vantorel-downloads"));
  EXPECT_FALSE(fs::exists(models() / "../escape"));
}

// The jobs' own folder passes the folder rule, and a command that took it
// for a model would act on every job at once: removing it as a model
// deleted every download with its partial files. Every command that takes
// a folder refuses it before anything runs; the running job goes on.
TEST_F(LocalDownloads, EveryFolderCommandRefusesTheJobsOwnFolder) {
  hub_.add_sized_file("owner/slow", "model.bin", 2'000'000);
  // The hold keeps the job running for the whole list of commands, so there is a live download to
  // lose.
  hub_.configure("owner/slow", {{"hold_after", 300'000}});
  ASSERT_TRUE(downloads_.start("owner/slow").ok());
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Waits for the first bytes so that a partial file exists. If none arrive before the deadline,
  // the later check on doneBytes fails.
  while (downloads_.entry("slow")["doneBytes"] == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string own = ".vantorel-downloads";
  const std::string id = fixture_.server_id();
  // A new command that takes a model or folder name belongs in this list. The other arguments are
  // filled in so that the folder is the one thing to object to.
  const std::pair<std::string, Json> calls[] = {
      {"remove_model", {{"serverId", id}, {"model", own}}},
      {"start_model", {{"serverId", id}, {"model", own}}},
      {"model_status", {{"serverId", id}, {"model", own}}},
      {"test_endpoint", {{"serverId", id}, {"model", own}, {"prompt", "Hi"}}},
      {"get_model_settings", {{"serverId", id}, {"model", own}}},
      {"save_model_settings", {{"serverId", id}, {"model", own}, {"settings", {{"maxModelLen", 4096}}}}},
      {"open_tunnel", {{"serverId", id}, {"model", own}}},
      {"close_tunnel", {{"serverId", id}, {"model", own}}},
      {"cancel_download", {{"serverId", id}, {"folder", own}}},
      {"download_model", {{"serverId", id}, {"repo", "owner/slow"}, {"folder", own}}},
  };
  for (const auto& [command, args] : calls) {
    EXPECT_EQ(reply_text(call_command(fixture_.state(), command, args)),
              "ERROR: The folder .vantorel-downloads holds downloads in progress, not a model.")
        << command;
  }
  // The refused save must not even have created the settings file.
  EXPECT_FALSE(fs::exists(model_settings_file_path(fixture_.state().config_dir)));
  // The job has to survive all the calls: still running, with bytes counted and its partial file
  // in place.
  Json slow = downloads_.entry("slow");
  EXPECT_EQ(slow["state"], "running") << job_record("slow");
  EXPECT_GT(slow["doneBytes"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(fs::exists(job("slow") / "files" / "model.bin"));
  // Also ends the held job, which would otherwise still be waiting on the hub when the test
  // finishes.
  EXPECT_EQ(reply_text(downloads_.cancel("slow")), "\"Cancelled the download of slow.\"");
}

TEST(DownloadNames, NamesOutsideTheRulesRunNothingAndMissingCurlIsSaid) {
  TempDir config("vantorel-config");
  Server server = local_test_server();
  server.models_directory = "~/models";
  auto runner = std::make_shared<ScriptedRunner>();
  // The marker line followed by a finding is what the probe reader expects; this reply gives the
  // no_curl finding without needing a machine that lacks curl.
  runner->answer("__DOWNLOAD_PROBE__", "__DOWNLOAD_PROBE__\nno-curl\n");
  auto state = scripted_state(config.path(), server, runner);
  const std::string id = server.id.to_string();
  // Each breaks the owner/name rule in its own way: no slash, a space, a command substitution, a
  // closing quote, a leading dash that could read as an option, and one part too many.
  for (const std::string repo : {"owner", "owner/na me", "owner/$(touch x)", "o/'; rm -rf ~; '", "-o/n", "a/b/c"}) {
    Outcome outcome = call_command(*state, "download_model", Json{{"serverId", id}, {"repo", repo}});
    EXPECT_THAT(reply_text(outcome), HasSubstr("ERROR: Please give a repository as owner/name")) << repo;
  }
  EXPECT_EQ(reply_text(call_command(*state, "cancel_download", Json{{"serverId", id}, {"folder", "a/b"}})),
            "ERROR: Please select a model first.");
  // Has to stand before the next call, whose valid name does run the probe script.
  EXPECT_TRUE(runner->scripts().empty());
  EXPECT_EQ(reply_text(call_command(*state, "download_model", Json{{"serverId", id}, {"repo", "o/n"}})),
            "ERROR: curl is missing on the server.");
  // The server is looked up before the handler gets its call, so an unknown id is answered without
  // reaching the download code.
  EXPECT_EQ(reply_text(call_command(*state, "download_model", Json{{"serverId", "nope"}, {"repo", "o/n"}})),
            "ERROR: Invalid server id.");
}

TEST_F(LocalDownloads, ADroppedConnectionResumesWithoutFetchingTheFinishedPartAgain) {
  // Both files are longer than the drop point, so the job has to recover from a broken connection
  // more than once.
  hub_.add_sized_file("owner/flaky", "model.bin", 400'000);
  hub_.add_sized_file("owner/flaky", "extra.bin", 150'000);
  hub_.configure("owner/flaky", {{"drop_after", 100'000}});
  ASSERT_TRUE(downloads_.start("owner/flaky").ok());
  Json last = downloads_.wait_until_settled("flaky");
  EXPECT_EQ(last["state"], "done") << last.dump();
  EXPECT_TRUE(same_tree(hub_.repo_dir("owner/flaky"), models() / "flaky"));
  std::uint64_t sent = 0;
  std::vector<std::string> ranges;
  for (const auto& request : hub_.requests()) {
    // Counts requests for model.bin alone, as extra.bin is cut and resumed as well and would blur
    // the sums.
    if (request["path"].get<std::string>().starts_with("/blobs/owner/flaky/model.bin")) {
      sent += request["sent"].get<std::uint64_t>();
      // The first request asks for no range, so it adds to sent but not to this list.
      if (request["range"].is_string()) ranges.push_back(request["range"]);
    }
  }
  // 100,000 bytes before the cut and 300,000 after it make exactly the file's size. Starting over
  // would have given 500,000.
  EXPECT_EQ(sent, 400'000u);
  // One range, starting at the first missing byte, shows a single resume from where the cut
  // happened.
  EXPECT_EQ(ranges, std::vector<std::string>{"bytes=100000-"});
}

TEST_F(LocalDownloads, ACorruptedFileFailsLeavesNoFolderAndRetryResumes) {
  hub_.add_sized_file("owner/bad", "a.bin", 20'000);
  hub_.add_sized_file("owner/bad", "b.bin", 30'000);
  hub_.configure("owner/bad", {{"corrupt", true}});
  ASSERT_TRUE(downloads_.start("owner/bad").ok());
  Json last = downloads_.wait_until_settled("bad");
  EXPECT_EQ(last["state"], "failed") << job_record("bad");
  // Names a.bin although b.bin is served corrupt too: the job reports the first mismatch it meets.
  EXPECT_EQ(last["message"], "The file a.bin does not match its SHA-256 checksum on the hub.");
  EXPECT_FALSE(fs::exists(models() / "bad"));
  // The bad file has to go. It already has its full length, so a retry that resumed it would keep
  // the wrong bytes.
  EXPECT_FALSE(fs::exists(job("bad") / "files" / "a.bin"));

  // The hub mends; asking again resumes the job in place.
  hub_.configure("owner/bad", Json::object());
  // Accepted because the job has failed and is not running, and because no folder named bad exists
  // in the models directory.
  Outcome again = downloads_.start("owner/bad");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(downloads_.wait_until_settled("bad")["state"], "done");
  EXPECT_TRUE(same_tree(hub_.repo_dir("owner/bad"), models() / "bad"));
}

// Every process whose command line mentions `text`.
std::vector<int> processes_mentioning(const std::string& text) {
  std::vector<int> found;
  for (int pid : all_pids()) {
    // Arguments in cmdline are separated by NUL bytes, so text is found only within a single
    // argument and not across two.
    std::string cmdline = read_proc_file(pid, "cmdline");
    if (cmdline.find(text) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// Every live process of process group `group`.
std::vector<int> group_members(int group) {
  std::vector<int> found;
  for (int pid : all_pids()) {
    std::string stat = read_proc_file(pid, "stat");
    // The command name stands in brackets and may itself hold spaces or brackets, so the last ")"
    // is the one that ends it. For "42 (a) b) S 1 40" the fields then start at "S".
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    int parent = 0, pgid = 0;
    // After the name come the state, the parent's pid and the process group, in that order.
    fields >> state >> parent >> pgid;
    // A zombie or dead process has stopped running but may not have been reaped yet; counting it
    // would make a killed group look alive.
    if (pgid == group && state != "Z" && state != "X") found.push_back(pid);
  }
  return found;
}

TEST_F(LocalDownloads, CancelStopsTheWholeJobAndRemovesOnlyItsOwnFiles) {
  hub_.add_sized_file("owner/slow", "model.bin", 2'000'000);
  hub_.configure("owner/slow", {{"hold_after", 300'000}});
  // A finished download beside the running one: its entry and its model must both outlast the
  // cancel.
  hub_.add_file("owner/quick", "config.json", "{}");
  // The name begins with "slow" on purpose, so a removal that matched by prefix would take this
  // folder too.
  fs::create_directories(models() / "slow-neighbour");
  write_file(models() / "slow-neighbour" / "keep.bin", "keep");
  ASSERT_TRUE(downloads_.start("owner/quick").ok());
  ASSERT_EQ(downloads_.wait_until_settled("quick")["state"], "done");
  ASSERT_TRUE(downloads_.start("owner/slow").ok());
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (downloads_.entry("slow")["doneBytes"] == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  unsigned long long group = 0;
  // The job's pid also serves as its process group number. The upper limit keeps the cast to int
  // below from overflowing.
  ASSERT_TRUE(parse_unsigned(trim(read_all(job("slow") / "pid")), 4194304, group));
  // Taken before the cancel, since afterwards the group is expected to be empty and there would be
  // no pids left to check.
  std::vector<int> job_processes = group_members(static_cast<int>(group));
  EXPECT_GE(job_processes.size(), 2u) << "the job and its curl";

  EXPECT_EQ(reply_text(downloads_.cancel("slow")), "\"Cancelled the download of slow.\"");
  for (int pid : job_processes) EXPECT_TRUE(process_gone(pid)) << pid;
  // Complements the pid checks: it also catches a process that joined the group after the list was
  // taken.
  EXPECT_TRUE(group_members(static_cast<int>(group)).empty());
  EXPECT_FALSE(fs::exists(job("slow")));
  EXPECT_EQ(read_all(models() / "slow-neighbour" / "keep.bin"), "keep");
  EXPECT_TRUE(fs::exists(models() / "quick" / "config.json"));
  Json left = downloads_.status();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["folder"], "quick");
  // The second cancel finds no job and still succeeds, with the wording for a removed entry
  // instead of a cancelled one.
  EXPECT_EQ(reply_text(downloads_.cancel("slow")), "\"Removed slow from the list.\"");
}

TEST_F(LocalDownloads, TheTokenReachesTheHubAndNoCommandLine) {
  hub_.add_sized_file("owner/private", "model.bin", 1'000'000);
  // Gated, so the files are served only with the token; throttled, so that the job runs long
  // enough to be scanned many times.
  hub_.configure("owner/private", {{"gated", true}, {"rate", 400'000}});
  fs::create_directories(fixture_.home().home() / ".cache/huggingface");
  // The newline is there as an editor would leave it. The exact header compared below shows that
  // it is not sent along.
  write_file(fixture_.home().home() / ".cache/huggingface/token", hub_.token() + "\n");

  Outcome started = downloads_.start("owner/private");
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_THAT(started.value().dump(), ::testing::Not(HasSubstr(hub_.token())));
  std::vector<Json> seen;
  int scans = 0;
  bool token_on_a_command_line = false;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    // One sighting is enough and is kept by the |=. The scan comes before the poll, and the loop
    // does not sleep, to leave short-lived processes little time to slip by.
    token_on_a_command_line |= !processes_mentioning(hub_.token()).empty();
    ++scans;
    Json item = downloads_.entry("private");
    // A vanished entry ends the loop as well; the check for "done" below then fails on the null.
    if (item.is_null() || item["state"] != "running") {
      seen.push_back(item);
      break;
    }
  }
  EXPECT_FALSE(token_on_a_command_line) << "after " << scans << " scans";
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["state"], "done") << seen.back().dump() << job_record("private");
  bool file_with_token = false;
  for (const auto& request : hub_.requests()) {
    if (request["path"].get<std::string>().find("/resolve/") != std::string::npos) {
      EXPECT_EQ(request["authorization"], "Bearer " + hub_.token());
      // Without this flag the loop would pass when no file request had been made at all.
      file_with_token = true;
    }
  }
  EXPECT_TRUE(file_with_token);
  // Nothing Vantorel wrote on the server keeps it.
  for (const auto& e : fs::recursive_directory_iterator(models() / ".vantorel-downloads")) {
    if (e.is_regular_file()) {
      EXPECT_THAT(read_all(e.path()), ::testing::Not(HasSubstr(hub_.token()))) << e.path();
    }
  }
}

TEST(DownloadAcrossRuns, AJobOutlivesTheToolAndTheNextRunSeesIt) {
  StandinHub hub;
  hub.add_sized_file("owner/Kept", "model.bin", 1'200'000);
  // Slowed down so that the download is likely to be still going when the first run of the tool
  // has ended.
  hub.configure("owner/Kept", {{"rate", 400'000}});
  TempDir home("vantorel-home");
  TempDir config("vantorel-config");
  HeadlessOptions options;
  options.config_dir = config.path();
  // A temporary home keeps the default models directory away from the real one, and clearing
  // HF_TOKEN keeps the machine's own token out of the test.
  options.env = {{"HOME", home.path().string()}, {"HF_ENDPOINT", hub.endpoint()}, {"HF_TOKEN", std::nullopt}};
  // This run is there to learn the server's id. The later runs share the config directory, so the
  // id stays valid for them.
  auto settings = run_headless(options, {Json{{"id", 1}, {"command", "get_settings"}}});
  ASSERT_EQ(settings.size(), 1u);
  const std::string id = settings[0]["ok"]["servers"][0]["id"];
  Json status_request{{"id", 3}, {"command", "download_status"}, {"args", {{"serverId", id}}}};

  // The tool has finished by the time this returns, so what is downloaded from here on is the work
  // of the job alone.
  auto first = run_headless(
      options, {Json{{"id", 2}, {"command", "download_model"}, {"args", {{"serverId", id}, {"repo", "owner/Kept"}}}}});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0].contains("ok")) << first[0].dump();
  // The directory is shown as configured, with its "~"; the final comparison finds the model under
  // the temporary home.
  EXPECT_EQ(first[0]["ok"]["message"], "Downloading Kept (1 file, 1.2 MB) into ~/models.");

  auto deadline = std::chrono::steady_clock::now() + 120s;
  Json entry;
  bool seen_by_a_later_run = false;
  while (std::chrono::steady_clock::now() < deadline) {
    // A fresh run for each poll has no memory of the download, so the entry must come from what
    // the job recorded on the server.
    auto later = run_headless(options, {status_request});
    ASSERT_EQ(later.size(), 1u);
    ASSERT_EQ(later[0]["ok"]["downloads"].size(), 1u) << later[0].dump();
    entry = later[0]["ok"]["downloads"][0];
    // Proves that the loop body ran, since otherwise the entry would still be null.
    seen_by_a_later_run = true;
    if (entry["state"] != "running") break;
  }
  EXPECT_TRUE(seen_by_a_later_run);
  EXPECT_EQ(entry["state"], "done") << entry.dump();
  EXPECT_TRUE(same_tree(hub.repo_dir("owner/Kept"), home.path() / "models" / "Kept"));
}

TEST(DownloadOverSsh, TheServersOwnHubAndCurlFetchTheModel) {
  StandinHub hub;
  hub.add_file("owner/Remote", "config.json", "{\"remote\":true}");
  hub.add_sized_file("owner/Remote", "weights/model.bin", 700'000);
  // The cut falls inside the 700,000-byte weights, so resuming is tested on this path too.
  hub.configure("owner/Remote", {{"drop_after", 200'000}});
  PrivateService sshd(PrivateService::Kind::Ssh);
  // Puts the hub's address into the environment of the ssh sessions, which is where the job on the
  // server looks for it.
  if (auto problem = sshd.start("VANTOREL_TEST_SSH_SET_ENV=" + shell_quote("HF_ENDPOINT=" + hub.endpoint()))) {
    FAIL() << "private sshd did not start: " << *problem;
  }
  TestSsh ssh = sshd.ssh();
  // Makes the ssh that the program starts from PATH the wrapper that leads to the private sshd.
  ScopedEnv path("PATH", path_with_ssh_wrapper(ssh, std::getenv("PATH")));
  ScopedEnv no_endpoint("HF_ENDPOINT", std::nullopt);  // only the server's own counts
  TempDir root("vantorel-remote-models");
  // The ssh account may be a different user: it gets the right to pass through this folder but not
  // to list it.
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::create_directories(root.path() / "models");
  // The job runs as the ssh account and has to create its folders in here.
  hand_to_ssh_account(ssh, root.path() / "models");
  Server server = test_ssh_server(ssh);
  server.models_directory = (root.path() / "models").string();
  ModelFixture fixture(HostProfile::for_os(HostOs::Linux), server);
  Downloads downloads(fixture.state(), fixture.server_id());

  // The space in the folder name must survive both the ssh command line and the remote shell.
  Outcome started = downloads.start("owner/Remote", {{"folder", "remote copy"}});
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started.value()["files"], 2);
  Json last = downloads.wait_until_settled("remote copy");
  EXPECT_EQ(last["state"], "done") << last.dump();
  // Includes the weights/ subfolder, so the repository's layout has to be rebuilt on the server as
  // well as the bytes.
  EXPECT_TRUE(same_tree(hub.repo_dir("owner/Remote"), root.path() / "models" / "remote copy"));
}

}  // namespace
}  // namespace vantorel
