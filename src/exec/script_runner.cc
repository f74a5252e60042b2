/*
 * Turns a server and a script into one run and maps its ending to a RunResult. run_script picks
 * one of three routes: the environment's script_runner if set, the shared connections for a remote
 * server when the host is not Windows, or else a process described by build_command_line. Both
 * remote routes take program, options and destination from ssh_call, so a changed option applies
 * to both. Only a run that ended as Exited passes through compose_output; the other endings become
 * a sentence with status -1.
 */
#include "exec/script_runner.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "exec/ssh_connections.h"
#include "platform/user_folders.h"
#include "util/text.h"

namespace vantorel {

RunnerEnvironment RunnerEnvironment::for_this_host(const HostProfile& profile) {
  RunnerEnvironment env;
  env.profile = profile;
  if (const char* root = std::getenv("SystemRoot")) env.system_root = root;
  env.home = home_folder();
  env.path_exists = [](const std::string& path) {
    // With an error code, exists reports a failed lookup as false instead of throwing.
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  };
  return env;
}

std::string expand_home(std::string_view path, const std::optional<std::filesystem::path>& home) {
  std::string_view trimmed = trim(path);
  if (!home || trimmed.empty() || trimmed.front() != '~') return std::string(trimmed);
  if (trimmed.size() == 1 || trimmed[1] == '/' || trimmed[1] == '\\') {
    // The separator stays in the remainder: "~/.ssh/id" with home /home/ada gives "/home/ada" +
    // "/.ssh/id". A form such as "~ada/x" names another user's home and falls through unchanged.
    return home->string() + std::string(trimmed.substr(1));
  }
  return std::string(trimmed);
}

SshCall ssh_call(const Server& server, const RunnerEnvironment& env) {
  SshCall call;
  if (env.profile.os == HostOs::Windows) {
    call.program = "ssh.exe";
    if (env.system_root) {
      std::string candidate = *env.system_root + "\\System32\\OpenSSH\\ssh.exe";
      if (env.path_exists && env.path_exists(candidate)) call.program = candidate;
    }
  } else {
    call.program = "ssh";
  }
  auto& a = call.options;
  // BatchMode makes ssh fail rather than prompt, as nobody could answer. Two unanswered
  // keep-alives 5 seconds apart end a dead connection after about 10 seconds. accept-new records
  // the key of an unknown host but still refuses a changed one.
  a = {"-p", std::to_string(server.port),
       "-o", "BatchMode=yes",
       "-o", "ConnectTimeout=7",
       "-o", "ServerAliveInterval=5",
       "-o", "ServerAliveCountMax=2",
       "-o", "StrictHostKeyChecking=accept-new"};
  if (!trim(server.ssh_key_path).empty()) {
    // Without IdentitiesOnly, ssh would also offer the agent's keys, and the server could reach
    // its limit of attempts before the configured key's turn.
    a.insert(a.end(), {"-o", "IdentitiesOnly=yes", "-i", expand_home(server.ssh_key_path, env.home)});
  }
  std::string_view user = trim(server.username);
  std::string host(trim(server.hostname));
  call.destination = user.empty() ? host : std::string(user) + "@" + host;
  return call;
}

CommandLine build_command_line(const Server& server, const std::string& script,
                               const RunnerEnvironment& env) {
  if (server.is_local()) {
    // -e starts sh directly instead of through the distribution's default shell, so the script is
    // parsed only once.
    if (env.profile.local_uses_wsl) return {"wsl.exe", {"-e", "sh", "-lc", script}};
    return {"sh", {"-lc", script}};
  }
  SshCall call = ssh_call(server, env);
  CommandLine line{std::move(call.program), std::move(call.options)};
  // Ends the options, so a host that begins with a dash is still taken as the destination.
  line.args.push_back("--");
  line.args.push_back(std::move(call.destination));
  line.args.push_back(script);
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

boost::asio::awaitable<RunResult> run_script(RunnerEnvironment env, Server server, std::string script,
                                      std::chrono::seconds limit) {
  if (env.script_runner) co_return co_await env.script_runner->run(server, script, limit);
  const bool local = server.is_local();
  CommandRun run;
  if (!local && env.connections && env.profile.os != HostOs::Windows) {
    // Far beyond any caller's limit, and short of the clock's overflow.
    constexpr std::chrono::seconds kLongestLimit = std::chrono::hours(24 * 365 * 100);
    auto deadline = std::chrono::steady_clock::now() + std::min(limit, kLongestLimit);
    run = co_await env.connections->run(ssh_call(server, env), std::move(script), deadline);
  } else {
    run = co_await run_command(build_command_line(server, script, env), limit);
  }
  switch (run.ending) {
    case CommandRun::Ending::Exited:
      co_return RunResult{compose_output(run.out, run.err), run.exit.status()};
    case CommandRun::Ending::StartFailed:
      co_return RunResult{std::string("Unable to start ") + (local ? "local command" : "SSH") + ": " + run.error, -1};
    case CommandRun::Ending::TimedOut:
      // Output collected before the limit is not passed on; the caller gets only this sentence.
      co_return RunResult{local ? "Local command timed out" : "SSH command timed out", -1};
    case CommandRun::Ending::Failed:
      break;
  }
  co_return RunResult{run.error, -1};
}

}  // namespace vantorel
