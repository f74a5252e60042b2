// Kills the process with SIGKILL at random moments while it saves settings:
// the settings file must always hold one complete version, never a mix or a
// truncated file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "settings/settings.h"

extern char** environ;

namespace vantorel {
namespace {

namespace fs = std::filesystem;

Settings version(int n, int servers) {
  Settings s;
  for (int i = 0; i < servers; ++i) {
    Server server;
    server.id = Uuid::random_v4();
    server.name = "server " + std::to_string(n) + "/" + std::to_string(i) + std::string(200, 'x');
    server.hostname = "host" + std::to_string(i);
    s.servers.push_back(server);
  }
  s.selected_server_id = s.servers.front().id;
  s.vllm.port_range_start = static_cast<std::uint16_t>(1000 + n);
  return s;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A start of the tool under AddressSanitizer costs several times a plain
// one. That build runs this test for memory errors on the save and kill
// paths, which a few dozen kills reach as well as two hundred; the plain
// build keeps the full count of kill moments.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kTrials = 51;
#else
constexpr int kTrials = 201;
#endif

TEST(SettingsStoreUnderKill, FileIsAlwaysOneCompleteVersion) {
  char pattern[] = "/tmp/vantorel-kill-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const fs::path config = dir / "cfg";
  fs::create_directories(config);

  // Several versions, each large enough that writing it takes a while.
  std::vector<Settings> versions;
  std::set<std::string> complete_texts;
  std::string requests;
  for (int n = 0; n < 6; ++n) {
    versions.push_back(version(n, 300));
    complete_texts.insert(to_file_text(versions.back()));
    if (n > 0) {
      Json request{{"id", n}, {"command", "save_settings"}, {"args", {{"settings", to_json(versions.back())}}}};
      requests += request.dump() + "\n";
    }
  }
  std::mt19937 random(777);
  int trials = 0, saw_new = 0;
  // The first trial runs to the end untouched; its duration bounds the
  // random kill moments of the others.
  std::chrono::microseconds full_run{0};
  for (; trials < kTrials; ++trials) {
    std::ofstream(config / "servers.json", std::ios::binary | std::ios::trunc) << to_file_text(versions[0]);

    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    std::string config_arg = config.string();
    char* argv[] = {const_cast<char*>(VANTOREL_HEADLESS_PATH), const_cast<char*>("--config-dir"),
                    config_arg.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, VANTOREL_HEADLESS_PATH, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    // The writer may die mid-request; ignore the broken pipe.
    std::thread feeder([fd = in[1], &requests] {
      ::signal(SIGPIPE, SIG_IGN);
      size_t off = 0;
      while (off < requests.size()) {
        ssize_t n = ::write(fd, requests.data() + off, requests.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    int status;
    if (trials == 0) {
      auto started = std::chrono::steady_clock::now();
      ::waitpid(pid, &status, 0);
      full_run = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
      feeder.join();
      ASSERT_EQ(read_file(config / "servers.json"), to_file_text(versions.back()));
      continue;
    }
    std::uniform_int_distribution<long> moment(0, full_run.count());
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    feeder.join();

    const std::string text = read_file(config / "servers.json");
    ASSERT_TRUE(complete_texts.count(text)) << "trial " << trials << ": " << text.size() << " bytes";
    if (text != to_file_text(versions[0])) ++saw_new;
  }
  // The kills must have landed both before and after some saves for the
  // test to mean anything.
  EXPECT_GT(saw_new, 0);
  EXPECT_LT(saw_new, trials - 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantorel
