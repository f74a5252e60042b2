#include "exec/script_runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exec/child_process.h"
#include "platform/user_folders.h"
#include "util/text.h"

namespace vantorel {

namespace asio = boost::asio;

RunnerEnvironment RunnerEnvironment::for_this_host(const HostProfile& profile) {
  RunnerEnvironment env;
  env.profile = profile;
  if (const char* root = std::getenv("SystemRoot")) env.system_root = root;
  env.home = home_folder();
  env.path_exists = [](const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
  };
  return env;
}

std::string expand_home(std::string_view path, const std::optional<std::filesystem::path>& home) {
  std::string_view trimmed = trim(path);
  if (!home || trimmed.empty() || trimmed.front() != '~') return std::string(trimmed);
  if (trimmed.size() == 1 || trimmed[1] == '/' || trimmed[1] == '\\') {
    return home->string() + std::string(trimmed.substr(1));
  }
  return std::string(trimmed);
}

CommandLine build_command_line(const Server& server, const std::string& script,
                               const RunnerEnvironment& env) {
  if (server.is_local()) {
    if (env.profile.local_uses_wsl) return {"wsl.exe", {"-e", "sh", "-lc", script}};
    return {"sh", {"-lc", script}};
  }
  CommandLine line;
  if (env.profile.os == HostOs::Windows) {
    line.program = "ssh.exe";
    if (env.system_root) {
      std::string candidate = *env.system_root + "\\System32\\OpenSSH\\ssh.exe";
      if (env.path_exists && env.path_exists(candidate)) line.program = candidate;
    }
  } else {
    line.program = "ssh";
  }
  auto& a = line.args;
  a = {"-p", std::to_string(server.port),
       "-o", "BatchMode=yes",
       "-o", "ConnectTimeout=7",
       "-o", "ServerAliveInterval=5",
       "-o", "ServerAliveCountMax=2",
       "-o", "StrictHostKeyChecking=accept-new"};
  if (!trim(server.ssh_key_path).empty()) {
    a.insert(a.end(), {"-o", "IdentitiesOnly=yes", "-i", expand_home(server.ssh_key_path, env.home)});
  }
  a.push_back("--");
  std::string_view user = trim(server.username);
  std::string host(trim(server.hostname));
  a.push_back(user.empty() ? host : std::string(user) + "@" + host);
  a.push_back(script);
  return line;
}

std::string compose_output(std::string_view out, std::string_view err) {
  std::string text = utf8_lossy(out);
  std::string error_text = utf8_lossy(err);
  if (!trim(error_text).empty()) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += error_text;
  }
  return text;
}

namespace {

// Reads a pipe to its end. End of file is success; any other error is
// returned (a cancelled read included).
asio::awaitable<boost::system::error_code> drain(asio::posix::stream_descriptor& pipe,
                                                 std::string& into) {
  char buffer[65536];
  while (true) {
    boost::system::error_code ec;
    size_t n = co_await pipe.async_read_some(asio::buffer(buffer),
                                             asio::redirect_error(asio::use_awaitable, ec));
    into.append(buffer, n);
    if (ec == asio::error::eof) co_return boost::system::error_code{};
    if (ec) co_return ec;
  }
}

// The exit wait as a value: asio 1.81's && cannot combine a tuple with void.
asio::awaitable<boost::system::error_code> exited(ChildProcess& child) {
  co_await child.wait_exited();
  co_return boost::system::error_code{};
}

}  // namespace

asio::awaitable<RunResult> run_script(RunnerEnvironment env, Server server, std::string script,
                                      std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const bool local = server.is_local();
  auto executor = co_await asio::this_coro::executor;
  CommandLine command = build_command_line(server, script, env);
  auto spawned = ChildProcess::spawn(executor, command, ChildOutput::Pipes);
  if (auto* error = std::get_if<std::string>(&spawned)) {
    co_return RunResult{std::string("Unable to start ") + (local ? "local command" : "SSH") + ": " + *error,
                        -1};
  }
  ChildProcess child = std::get<ChildProcess>(std::move(spawned));
  std::string out, err;
  // Far beyond any caller's limit, and short of the clock's overflow.
  constexpr std::chrono::seconds kLongestLimit = std::chrono::hours(24 * 365 * 100);
  asio::steady_timer timer(executor, std::min(limit, kLongestLimit));
  try {
    auto finished = co_await ((drain(child.stdout_pipe(), out) && drain(child.stderr_pipe(), err) &&
                               exited(child)) ||
                              timer.async_wait(asio::use_awaitable));
    if (finished.index() == 1) {
      child.reap();
      co_return RunResult{local ? "Local command timed out" : "SSH command timed out", -1};
    }
    auto [out_error, err_error, exit_error] = std::get<0>(finished);
    (void)exit_error;
    if (out_error || err_error) {
      child.reap();
      co_return RunResult{(out_error ? out_error : err_error).message(), -1};
    }
  } catch (const boost::system::system_error& e) {
    child.reap();
    co_return RunResult{e.code().message(), -1};
  } catch (const std::exception& e) {
    // Out of memory for a huge output, say: still a result, never a throw.
    child.reap();
    co_return RunResult{e.what(), -1};
  }
  ExitInfo exit = child.reap();
  co_return RunResult{compose_output(out, err), exit.status()};
}

}  // namespace vantorel
