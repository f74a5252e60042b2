// Two hundred mixed commands at once through one long-lived headless tool,
// against "This Computer", the test sshd and the test Docker engine, while
// save_settings renames a spare server again and again in the same input.
// Every reply must arrive once, carry its own request's answer (never a
// neighbour's), and the tool's memory must come back to where a warm-up
// batch left it. Loads the whole machine: the suite runs alone ("*Stress").
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "commands/model_test_fixture.h"
#include "util/shell_quote.h"
#include "settings/settings_store.h"
#include "support/private_service.h"
#include "support/test_services.h"
#include "util/text.h"

extern char** environ;

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The headless tool as a child with a pipe each way: requests can be
/// written while replies are read, and its pid stays known while it runs.
class HeadlessSession {
 public:
  explicit HeadlessSession(const fs::path& config_dir) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = VANTOREL_HEADLESS_PATH, option = "--config-dir", dir = config_dir.string();
    char* argv[] = {program.data(), option.data(), dir.data(), nullptr};
    int error = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    if (error != 0) {
      ADD_FAILURE() << "cannot start the headless tool: " << std::strerror(error);
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    reader_ = std::thread([this, fd = out[0]] { read_replies(fd); });
  }

  ~HeadlessSession() {
    close_input();
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  int pid() const { return pid_; }

  /// Writes `text` from a thread of its own, so a full reply pipe can never
  /// block the test while it writes.
  void send(std::string text) {
    if (writer_.joinable()) writer_.join();
    writer_ = std::thread([this, text = std::move(text)] {
      size_t done = 0;
      while (done < text.size()) {
        ssize_t n = ::write(input_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    });
  }

  /// Every reply so far, once at least `count` have arrived or `within`
  /// has passed.
  std::vector<Json> replies(size_t count, std::chrono::seconds within) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, within, [&] { return replies_.size() >= count || ended_; });
    return replies_;
  }

  void close_input() {
    if (writer_.joinable()) writer_.join();
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  /// The tool's exit status once it ends, or nothing past `within`.
  std::optional<int> wait_exit(std::chrono::seconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (!exit_status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return exit_status_;
  }

  /// Resident memory of the tool, in KiB, from /proc.
  long rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
  }

 private:
  void read_replies(int fd) {
    std::string pending;
    char buffer[65536];
    while (true) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        Json reply = Json::parse(line, nullptr, false);
        std::lock_guard lock(mutex_);
        replies_.push_back(reply.is_discarded() ? Json(line) : std::move(reply));
        arrived_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    ended_ = true;
    arrived_.notify_all();
  }

  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> exit_status_;
  std::thread reader_, writer_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Json> replies_;
  bool ended_ = false;
};

/// One test container: its name, its served-model name and what it logged.
struct TestContainer {
  std::string name, served, log;
};

/// What every reply is checked against.
struct World {
  std::string local_id, remote_id;
  Settings settings;          ///< as first saved; the spare server is servers[2]
  std::string docker_version;
  std::string image;
  std::vector<TestContainer> containers;
};

/// One batch of requests, and per request id what its reply must hold.
struct Batch {
  std::string input;
  std::map<std::string, Json> requests;      ///< by id
  std::map<std::string, std::string> spare;  ///< id -> spare server name its reply must show
  size_t commands = 0;                       ///< requests other than save_settings
};

Json request(const std::string& id, const std::string& command, Json args = Json::object()) {
  Json r = Json::object();
  r["id"] = id;
  r["command"] = command;
  r["args"] = std::move(args);
  return r;
}

// 200 commands; before every ten, one save_settings renaming the spare
// server. 30 of the 200 go through sshd: well under the test sshd's
// MaxStartups of 100, and few enough that every log-in finishes within
// ssh's 7 s connect time-out on a busy machine (70 log-ins at once took
// 9.7 s at a load average of 70, with nothing else of ours running).
Batch make_batch(const World& world, int number) {
  Batch batch;
  std::string spare_name;
  auto add = [&](Json r) {
    std::string id = r["id"].get<std::string>();
    batch.input += r.dump() + "\n";
    if (r["command"] != "save_settings") ++batch.commands;
    batch.requests.emplace(id, std::move(r));
  };
  const auto& c = world.containers;
  for (int i = 0; i < 200; ++i) {
    std::string id = "b" + std::to_string(number) + "-" + std::to_string(i);
    int group = i / 10;
    if (i % 10 == 0) {
      Settings next = world.settings;
      spare_name = "spare-" + std::to_string(number) + "-" + std::to_string(group);
      next.servers[2].name = spare_name;
      std::string save_id = id + "-save";
      batch.spare[save_id] = spare_name;
      add(request(save_id, "save_settings", Json{{"settings", to_json(next)}}));
    }
    auto on = [&](const std::string& server) { return Json{{"serverId", server}}; };
    auto logs = [&](const std::string& server, const TestContainer& container) {
      return Json{{"serverId", server}, {"name", container.name}, {"tail", 200}};
    };
    switch (i % 10) {
      case 0: add(request(id, "test_connection", on(world.local_id))); break;
      case 1:
        // One remote command per ten, each kind in turn.
        switch (group % 4) {
          case 0: add(request(id, "test_connection", on(world.remote_id))); break;
          case 1: add(request(id, "list_containers", on(world.remote_id))); break;
          case 2: add(request(id, "container_logs", logs(world.remote_id, c[(group + 3) % c.size()]))); break;
          case 3: add(request(id, "check_docker", on(world.remote_id))); break;
        }
        break;
      case 2: add(request(id, "check_docker", on(world.local_id))); break;
      case 3: add(request(id, "list_containers", on(world.local_id))); break;
      case 4: add(request(id, "container_logs", logs(world.local_id, c[group % c.size()]))); break;
      case 5: add(request(id, "container_logs", logs(world.local_id, c[(group + 1) % c.size()]))); break;
      case 6: add(request(id, "test_connection", on(world.local_id))); break;
      case 7: add(request(id, "platform_info")); break;
      case 8:
        batch.spare[id] = spare_name;
        add(request(id, "get_settings"));
        break;
      case 9:
        if (group % 2 == 0) {
          add(request(id, "test_connection", on(world.local_id)));
        } else {
          add(request(id, "test_connection", on(world.remote_id)));
        }
        break;
    }
  }
  return batch;
}

// Checks that `reply` is the answer to `req` and to nothing else.
void check_reply(const World& world, const Batch& batch, const Json& req, const Json& reply) {
  const std::string id = req["id"].get<std::string>();
  SCOPED_TRACE(req.dump());
  ASSERT_TRUE(reply.contains("ok")) << reply.dump().substr(0, 400);
  const Json& value = reply["ok"];
  const std::string command = req["command"].get<std::string>();
  const bool remote = req["args"].value("serverId", "") == world.remote_id;
  if (command == "test_connection") {
    EXPECT_EQ(value, testing::check_reply_json(true, remote ? "Connected" : "Connected to this computer"));
  } else if (command == "check_docker") {
    EXPECT_EQ(value, testing::check_reply_json(true, "Docker " + world.docker_version));
  } else if (command == "list_containers") {
    ASSERT_TRUE(value.is_array());
    for (const auto& container : world.containers) {
      const Json* found = nullptr;
      for (const auto& item : value) {
        if (item["name"] == container.name) found = &item;
      }
      ASSERT_NE(found, nullptr) << container.name << " missing";
      EXPECT_EQ((*found)["servedModelName"], container.served);
      EXPECT_EQ((*found)["image"], world.image);
      EXPECT_EQ((*found)["running"], false);
    }
  } else if (command == "container_logs") {
    std::string name = req["args"]["name"].get<std::string>();
    EXPECT_EQ(value, "log-of-" + name + "\n");
  } else if (command == "get_settings" || command == "save_settings") {
    ASSERT_EQ(value["servers"].size(), 3u);
    EXPECT_EQ(value["servers"][0]["id"], world.local_id);
    EXPECT_EQ(value["servers"][1]["id"], world.remote_id);
    EXPECT_EQ(value["servers"][2]["name"], batch.spare.at(id));
  } else if (command == "platform_info") {
    EXPECT_EQ(value["os"], "linux");
  } else {
    ADD_FAILURE() << "unexpected command " << command;
  }
}

// Sends one batch and checks every reply; returns false when replies are
// missing.
bool run_batch(HeadlessSession& tool, const World& world, const Batch& batch, size_t& seen) {
  auto started = std::chrono::steady_clock::now();
  tool.send(batch.input);
  size_t expected = seen + batch.requests.size();
  auto all = tool.replies(expected, 300s);
  std::cout << batch.requests.size() << " replies in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms\n";
  EXPECT_EQ(all.size(), expected) << "replies missing or extra";
  std::set<std::string> answered;
  for (size_t i = seen; i < all.size(); ++i) {
    const Json& reply = all[i];
    if (!reply.is_object() || !reply.contains("id") || !reply["id"].is_string()) {
      ADD_FAILURE() << "malformed reply line: " << reply.dump().substr(0, 400);
      continue;
    }
    std::string id = reply["id"].get<std::string>();
    EXPECT_TRUE(answered.insert(id).second) << "two replies for " << id;
    auto req = batch.requests.find(id);
    if (req == batch.requests.end()) {
      ADD_FAILURE() << "reply to no request of this batch: " << id;
      continue;
    }
    check_reply(world, batch, req->second, reply);
  }
  EXPECT_EQ(answered.size(), batch.requests.size());
  seen = all.size();
  return all.size() == expected;
}

/// Removes the named containers at the end, whatever happened.
struct ContainerCleanup {
  std::string host;
  std::vector<std::string> names;
  ~ContainerCleanup() {
    for (const auto& name : names) testing::run_command("DOCKER_HOST=" + shell_quote(host) + " docker rm -f " + name);
  }
};

TEST(MixedLoadStress, TwoHundredCommandsAtOnceWhileSettingsAreSaved) {
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  VANTOREL_REQUIRE_TEST_DOCKER(docker);
  World world;
  world.image = docker.image;
  const std::string host = "DOCKER_HOST=" + shell_quote(docker.host) + " ";
  auto info = testing::run_command(host + "docker info --format '{{.ServerVersion}}'");
  ASSERT_EQ(info.status, 0) << info.output;
  world.docker_version = std::string(trim(info.output));

  ContainerCleanup cleanup{docker.host, {}};
  for (int i = 0; i < 4; ++i) {
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(i);
    TestContainer container{"vt-mixed-" + tag, "served-" + tag, ""};
    container.log = "log-of-" + container.name;
    cleanup.names.push_back(container.name);
    // The command's own arguments carry the served-model name the listing
    // reads; the container logs one line and exits.
    auto created = testing::run_command(host + "docker create --name " + container.name +
                                        " --entrypoint /bin/sh " + docker.image + " -c " +
                                        shell_quote("echo " + container.log) + " --served-model-name " +
                                        container.served);
    ASSERT_EQ(created.status, 0) << created.output;
    auto ran = testing::run_command(host + "docker start -a " + container.name);
    ASSERT_EQ(ran.status, 0) << ran.output;
    ASSERT_EQ(trim(ran.output), container.log);
    world.containers.push_back(container);
  }

  testing::FakeHome home;  // the tool's local shell finds the engine through it
  home.add_profile_line("export DOCKER_HOST=" + shell_quote(docker.host));
  testing::TempDir config("vantorel-config");
  Settings settings = Settings::defaults();
  Server remote = testing::test_ssh_server(ssh);
  Server spare;
  spare.id = Uuid::random_v4();
  spare.name = "spare";
  spare.kind = ServerKind::Remote;
  spare.hostname = "192.0.2.1";  // documentation range: never contacted
  settings.servers.push_back(remote);
  settings.servers.push_back(spare);
  ASSERT_FALSE(write_settings(config.path(), settings));
  world.settings = settings;
  world.local_id = settings.servers[0].id.to_string();
  world.remote_id = remote.id.to_string();

  HeadlessSession tool(config.path());
  ASSERT_GT(tool.pid(), 0);
  size_t seen = 0;
  Batch warm_up = make_batch(world, 1);
  ASSERT_EQ(warm_up.commands, 200u);
  ASSERT_TRUE(run_batch(tool, world, warm_up, seen));
  std::this_thread::sleep_for(500ms);
  long baseline = tool.rss_kib();

  Batch measured = make_batch(world, 2);
  ASSERT_TRUE(run_batch(tool, world, measured, seen));
  std::this_thread::sleep_for(500ms);
  long after = tool.rss_kib();
  std::cout << "headless tool VmRSS: " << baseline << " KiB after the warm-up batch, " << after
            << " KiB after 200 more commands and 20 saves\n";
  ASSERT_GT(baseline, 0);
  EXPECT_LE(after, baseline + 20 * 1024) << "memory did not come back to its baseline";

  // Nothing the runs started is left but the shared SSH master, which ends
  // with the tool; and the last save is what is stored.
  std::vector<int> masters;
  for (int pid : testing::live_descendants(tool.pid())) {
    if (testing::is_ssh_master(pid)) {
      masters.push_back(pid);
    } else {
      EXPECT_TRUE(testing::process_gone_soon(pid)) << "process " << pid << " outlived its run";
    }
  }
  tool.close_input();
  EXPECT_EQ(tool.wait_exit(60s), std::optional<int>(0));
  for (int pid : masters) EXPECT_TRUE(testing::process_gone_soon(pid)) << "SSH master " << pid << " outlived the tool";
  EXPECT_EQ(load_settings(config.path()).servers[2].name, "spare-2-19");
}

}  // namespace
}  // namespace vantorel
