/*
 * Gives tests their surroundings: an sshd described by environment variables, temporary folders, a
 * substitute home folder and a view of running processes through /proc. The SSH settings are read
 * into one struct, from which the remote server entry, the changed PATH and the file ownership are
 * all derived. The home folder is built from a temporary directory and an environment override,
 * both undone by destructors. The process checks poll /proc until a deadline, so they also work
 * for processes this one did not start.
 */
#include "support/test_services.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "models/check_reply.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel::testing {

namespace {

// An empty variable counts as unset, so callers need only one check.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Four variables are required; the remote home is optional and becomes an empty path when unset.
std::optional<TestSsh> test_ssh_from_env() {
  auto port = env("VANTOREL_TEST_SSH_PORT");
  auto user = env("VANTOREL_TEST_SSH_USER");
  auto key = env("VANTOREL_TEST_SSH_KEY");
  auto wrapper = env("VANTOREL_TEST_SSH_WRAPPER_DIR");
  if (!port || !user || !key || !wrapper) return std::nullopt;
  unsigned long long number = 0;
  // The 65535 bound makes the later cast to 16 bits lossless, and port 0 is refused because
  // nothing can be reached on it.
  if (!parse_unsigned(*port, 65535, number) || number == 0) return std::nullopt;
  return TestSsh{static_cast<std::uint16_t>(number), *user, *key, *wrapper,
                 env("VANTOREL_TEST_SSH_REMOTE_HOME").value_or("")};
}

// Only the exact text "true" counts; CI=1 or CI=TRUE still lets tests skip.
bool services_required() { return env("CI").value_or("") == "true"; }

std::string missing_service_message(std::string_view service) {
  return "the test " + std::string(service) +
         " is not running (start the suites with scripts/test.sh, which starts it and "
         "exports its VANTOREL_TEST_* variables)";
}

Server local_test_server() {
  Server server;
  server.id = Uuid::random_v4();
  server.name = "This Computer";
  server.kind = ServerKind::Local;
  return server;
}

Json check_reply_json(bool ok, std::string message) { return to_json(CheckReply{ok, std::move(message)}); }

Server test_ssh_server(const TestSsh& ssh) {
  Server server;
  server.id = Uuid::random_v4();
  server.name = "Test sshd";
  server.kind = ServerKind::Remote;
  server.hostname = "127.0.0.1";
  server.port = ssh.port;
  server.username = ssh.user;
  server.ssh_key_path = ssh.key_path.string();
  return server;
}

// Changing ownership normally needs root. The path must be a directory, since the iterator throws
// on a plain file.
void hand_to_ssh_account(const TestSsh& ssh, const std::filesystem::path& path) {
  const passwd* account = ::getpwnam(ssh.user.c_str());
  ASSERT_NE(account, nullptr) << "no account " << ssh.user;
  auto give = [&](const std::filesystem::path& p) {
    // lchown changes a symbolic link itself, so a link pointing outside the tree does not give
    // away its target.
    ASSERT_EQ(::lchown(p.c_str(), account->pw_uid, account->pw_gid), 0) << p << ": " << std::strerror(errno);
  };
  give(path);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) give(entry.path());
}

std::string path_with_ssh_wrapper(const TestSsh& ssh, std::string_view path) {
  std::string wrapper = ssh.wrapper_dir.string();
  // Comparing with the colon included matches whole entries only. With wrapper /w, "/w:/bin" is
  // returned unchanged, while "/wx:/bin" becomes "/w:/wx:/bin".
  if (path == wrapper || path.starts_with(wrapper + ":")) return std::string(path);
  // An empty path yields the wrapper alone, because a trailing colon would add the current
  // directory to the search.
  return path.empty() ? wrapper : wrapper + ":" + std::string(path);
}

void use_ssh_wrapper(const TestSsh& ssh) {
  std::string path = path_with_ssh_wrapper(ssh, env("PATH").value_or("/usr/bin:/bin"));
  ::setenv("PATH", path.c_str(), 1);
}

std::filesystem::path make_temp_dir(std::string_view prefix) {
  // mkdtemp replaces the six X characters in place, so this string must be writable and afterwards
  // holds the real name.
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return pattern;
}

TempDir::TempDir(std::string_view prefix) : path_(make_temp_dir(prefix)) {}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor; whatever
  // could not be deleted stays behind.
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before the change, since setenv may invalidate the pointer from
  // getenv. An unset variable leaves old_ empty, which the destructor tells apart from one set to
  // "".
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// dir_ is declared before home_env_, so the folder exists before HOME names it, and HOME is
// restored before the folder is deleted.
FakeHome::FakeHome() : dir_("vantorel-home"), home_env_("HOME", dir_.path().string()) {
  std::filesystem::create_directory(fake_bin());
  std::ofstream profile(home() / ".profile");
  // The folder is quoted now, but $PATH is left for the login shell to expand when it reads the
  // profile.
  profile << "PATH=" << shell_quote(fake_bin().string()) << ":\"$PATH\"\nexport PATH\n";
}

void FakeHome::add_program(std::string_view name, std::string_view body) {
  auto path = fake_bin() / std::string(name);
  {
    // The inner scope closes the script before it is made executable; Linux can refuse to run a
    // file that is still open for writing.
    std::ofstream program(path);
    program << "#!/bin/sh\n" << body << "\n";
  }
  // Replaces the mode with 0750; without the execute bits the shell would pass over the fake.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
}

void FakeHome::add_profile_line(std::string_view line) {
  std::ofstream profile(home() / ".profile", std::ios::app);
  profile << line << "\n";
}

std::string read_proc_file(int pid, std::string_view file) {
  // Plain read(2): a stream would throw from underflow when the process
  // ends between open and read.
  std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(file);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Files in /proc usually report size zero, so the text is gathered in chunks until read
    // returns 0 or fails.
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::vector<int> all_pids() {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (dirent* entry = ::readdir(proc)) {
    unsigned long long pid = 0;
    // Entries that are not numbers, such as "self", are passed over.
    if (parse_unsigned(entry->d_name, 4194304, pid)) pids.push_back(static_cast<int>(pid));
  }
  ::closedir(proc);
  return pids;
}

bool process_gone(int pid) {
  std::string text = read_proc_file(pid, "stat");
  // "pid (comm) S ...": the state follows the last ')', as comm may hold one.
  auto close = text.rfind(')');
  // Empty text from an unreadable stat file has no ')', so it counts as gone. In "12 (sh) Z 1" the
  // last ')' is at index 6 and the state at index 8.
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  char state = text[close + 2];
  return state == 'Z' || state == 'X';
}

bool process_gone_soon(int pid, std::chrono::milliseconds within) {
  // SIGKILL is delivered asynchronously: a group member other than the
  // reaped leader may take a moment to die.
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!process_gone(pid)) {
    // The deadline is tested after the process, so even a zero wait checks once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool process_collected_soon(int pid, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  // A zombie keeps its /proc directory until its parent waits for it, so this can stay false after
  // process_gone is already true.
  while (std::filesystem::exists("/proc/" + std::to_string(pid))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<int> parse_pids(std::string_view text) {
  std::vector<int> pids;
  for (auto line : split_lines(text)) {
    unsigned long long pid = 0;
    // Blank or malformed lines are dropped, as is 0, which kill would take to mean the caller's
    // own process group.
    if (parse_unsigned(trim(line), 4194304, pid) && pid > 0) pids.push_back(static_cast<int>(pid));
  }
  return pids;
}

}  // namespace vantorel::testing
