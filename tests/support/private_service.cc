/*
 * Drives the sshd and dockerd scripts through bash and inspects process trees through /proc. The
 * scripts get a verb and the private directory; start() then loads that directory's env file into
 * vars_, which var() and ssh() read, while daemon_pid() reads the pid file afresh. kill_tree()
 * rests on live_descendants(), which walks a single snapshot of parent links taken when it is
 * called.
 */
#include "support/private_service.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel::testing {

namespace {

std::string script_path(PrivateService::Kind kind) {
  return std::string(VANTOREL_SOURCE_DIR) + "/tests/support/" +
         (kind == PrivateService::Kind::Ssh ? "sshd.sh" : "dockerd.sh");
}

// Parent pid of every live process, read from /proc.
std::multimap<int, int> children_by_parent() {
  std::multimap<int, int> children;
  for (int pid : all_pids()) {
    std::string text = read_proc_file(pid, "stat");
    // "pid (comm) S ppid ...": fields follow the last ')', as comm may hold one.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    // In "12 (a) b) S 7 ..." the last ')' follows b, so the text two places on is "S 7 ...": state
    // S, parent 7.
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    int parent = 0;
    if (!(fields >> state >> parent)) continue;
    if (state == 'Z' || state == 'X') continue;
    children.emplace(parent, pid);
  }
  return children;
}

}  // namespace

CommandResult run_command(const std::string& command) {
  CommandResult result;
  // Quoting makes the whole command one argument of bash, so the outer 2>&1 covers all of its
  // steps, not just the last.
  std::string wrapped = "bash -c " + shell_quote(command) + " 2>&1";
  FILE* pipe = ::popen(wrapped.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = ::pclose(pipe);
  // A shell ended by a signal has no exit code and gives -1, as does a failed popen through the
  // default status.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<int> live_descendants(int pid) {
  auto children = children_by_parent();
  std::vector<int> out;
  std::vector<int> queue{pid};
  while (!queue.empty()) {
    int parent = queue.back();
    queue.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      // A process enters the list before its own children; `pid` itself is never added.
      out.push_back(it->second);
      queue.push_back(it->second);
    }
  }
  return out;
}

bool is_ssh_master(int pid) {
  std::string cmdline = read_proc_file(pid, "cmdline");
  // Arguments in cmdline end with a NUL, so including it matches only an argument that ends in
  // "ControlMaster=yes", not one that goes on.
  return cmdline.find(std::string("ControlMaster=yes") + '\0') != std::string::npos;
}

std::vector<int> without_ssh_masters(std::vector<int> pids) {
  std::erase_if(pids, is_ssh_master);
  return pids;
}

void kill_tree(int pid) {
  // Stop the parent first so it cannot start new children, then the rest.
  ::kill(pid, SIGSTOP);
  // Must be collected before the SIGKILL: once the parent is dead its children get another parent
  // and can't be found through `pid`.
  auto tree = live_descendants(pid);
  ::kill(pid, SIGKILL);
  for (int child : tree) ::kill(child, SIGKILL);
}

PrivateService::PrivateService(Kind kind)
    : kind_(kind), dir_(root_.path() / (kind == Kind::Ssh ? "ssh" : "docker")) {
  // The test sshd's account reads its keys and home below this folder.
  std::filesystem::permissions(root_.path(), std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                               std::filesystem::perm_options::add);
}

// The body runs before the members are destroyed, so the script still has root_ to work in.
PrivateService::~PrivateService() { stop(); }

std::optional<std::string> PrivateService::restart() {
  auto result = run_command("bash " + shell_quote(script_path(kind_)) + " restart " + shell_quote(dir_.string()));
  if (result.status != 0) return result.output;
  return std::nullopt;
}

std::optional<std::string> PrivateService::start(const std::string& variables) {
  auto result = run_command((variables.empty() ? "" : "env " + variables + " ") + "bash " +
                            shell_quote(script_path(kind_)) + " start " + shell_quote(dir_.string()));
  if (result.status != 0) return result.output;
  // Reached only on success: a failed start keeps the variables of the one before.
  vars_.clear();
  std::ifstream env(dir_ / (kind_ == Kind::Ssh ? "ssh.env" : "docker.env"));
  std::string line;
  while (std::getline(env, line)) {
    std::string_view text = trim(line);
    if (text.starts_with("export ")) text.remove_prefix(7);
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    std::string value(text.substr(equals + 1));
    // Turns export NAME='a b' into NAME with value a b; a quote at one end only stays part of the
    // value.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    vars_[std::string(text.substr(0, equals))] = value;
  }
  return std::nullopt;
}

void PrivateService::stop() {
  run_command("bash " + shell_quote(script_path(kind_)) + " stop " + shell_quote(dir_.string()));
}

std::string PrivateService::var(const std::string& name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? "" : it->second;
}

int PrivateService::daemon_pid() const {
  std::ifstream in(dir_ / (kind_ == Kind::Ssh ? "sshd.pid" : "docker.pid"));
  // Stays 0 when the pid file is missing, as a stream that failed to open leaves it untouched.
  int pid = 0;
  in >> pid;
  return pid;
}

TestSsh PrivateService::ssh() const {
  unsigned long long port = 0;
  parse_unsigned(var("VANTOREL_TEST_SSH_PORT"), 65535, port);
  return TestSsh{static_cast<std::uint16_t>(port), var("VANTOREL_TEST_SSH_USER"), var("VANTOREL_TEST_SSH_KEY"),
                 var("VANTOREL_TEST_SSH_WRAPPER_DIR"), var("VANTOREL_TEST_SSH_REMOTE_HOME")};
}

}  // namespace vantorel::testing
