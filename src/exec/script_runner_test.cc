/*
 * Checks script runs at two levels. build_command_line, expand_home and compose_output are
 * compared with tables of expected values, using invented environments, so the Windows and macOS
 * forms need neither system. The local runs then send scripts through run_script to a real shell,
 * with run_task waiting for the coroutine's result. The last test empties the program search path
 * to reach the start failures, so no test here logs in to a server.
 */
#include "exec/script_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_task.h"
#include "support/test_services.h"

namespace vantorel {
namespace {

using namespace std::string_literals;
using testing::run_task;

// U+FFFD in UTF-8, the replacement for an invalid byte.
const std::string kFffd = "\xEF\xBF\xBD";

// path_exists gives the same answer for any path, so the ssh.exe lookup is decided by the
// arguments here and never by this machine's disk.
RunnerEnvironment environment_for(HostOs os, std::optional<std::string> system_root = std::nullopt,
                                  bool ssh_exe_exists = false) {
  RunnerEnvironment env;
  env.profile = HostProfile::for_os(os);
  env.system_root = std::move(system_root);
  env.home = std::filesystem::path("/home/ada");
  env.path_exists = [ssh_exe_exists](const std::string&) { return ssh_exe_exists; };
  return env;
}

Server remote(std::string user, std::string host, std::string key, std::uint16_t port = 22) {
  Server server;
  server.kind = ServerKind::Remote;
  server.username = std::move(user);
  server.hostname = std::move(host);
  server.ssh_key_path = std::move(key);
  server.port = port;
  return server;
}

Server this_computer() {
  Server server;
  server.kind = ServerKind::Local;
  server.name = "This Computer";
  return server;
}

// The expected options are spelled out here instead of being taken from ssh_call, so a change to
// an option, its value or its place there fails the tests. Key options belong between the fixed
// options and the "--".
std::vector<std::string> ssh_args(std::vector<std::string> key_args, std::string destination,
                                  std::string script, std::string port = "22") {
  std::vector<std::string> args = {"-p", port, "-o", "BatchMode=yes", "-o", "ConnectTimeout=7",
                                   "-o", "ServerAliveInterval=5", "-o", "ServerAliveCountMax=2",
                                   "-o", "StrictHostKeyChecking=accept-new"};
  args.insert(args.end(), key_args.begin(), key_args.end());
  args.insert(args.end(), {"--", destination, script});
  return args;
}

// The environment is part of the case because the same server and script give different commands
// on different hosts.
struct CommandLineCase {
  std::string label;
  RunnerEnvironment env;
  Server server;
  std::string script;
  CommandLine expected;
};

TEST(BuildCommandLine, FormsForEveryHostAndServer) {
  // Holds quotes, a variable and a final line feed. It is expected back as one unchanged argument
  // in each form, since the runner itself neither quotes nor expands the script.
  const std::string script = "printf 'it'\\''s'; echo \"$HOME\"\n";
  const std::string system_root = "C:\\Windows";
  // The three Windows remote cases separate the conditions for a full ssh.exe path: SystemRoot
  // must be known and the file must exist there. If either is missing, the bare name "ssh.exe" is
  // used. The case with quotes and spaces expects them untouched inside their arguments, because
  // no shell parses this list locally; only white space at the ends of user, host and key is
  // trimmed.
  std::vector<CommandLineCase> cases = {
      {"linux local", environment_for(HostOs::Linux), this_computer(), script, {"sh", {"-lc", script}}},
      {"macos local", environment_for(HostOs::Macos), this_computer(), script, {"sh", {"-lc", script}}},
      {"windows local runs in WSL", environment_for(HostOs::Windows), this_computer(), script,
       {"wsl.exe", {"-e", "sh", "-lc", script}}},
      {"linux remote, every group", environment_for(HostOs::Linux),
       remote("ada", "gpu1", "~/.ssh/id_ed25519", 2222), script,
       {"ssh", ssh_args({"-o", "IdentitiesOnly=yes", "-i", "/home/ada/.ssh/id_ed25519"}, "ada@gpu1", script,
                        "2222")}},
      {"windows remote, ssh.exe under SystemRoot", environment_for(HostOs::Windows, system_root, true),
       remote("ada", "gpu1", ""), script,
       {"C:\\Windows\\System32\\OpenSSH\\ssh.exe", ssh_args({}, "ada@gpu1", script)}},
      {"windows remote, nothing under SystemRoot", environment_for(HostOs::Windows, system_root, false),
       remote("ada", "gpu1", ""), script, {"ssh.exe", ssh_args({}, "ada@gpu1", script)}},
      {"windows remote, no SystemRoot", environment_for(HostOs::Windows, std::nullopt, true),
       remote("ada", "gpu1", ""), script, {"ssh.exe", ssh_args({}, "ada@gpu1", script)}},
      {"padded user and host are trimmed", environment_for(HostOs::Linux),
       remote(" \tada  ", "  gpu1.lab\n", ""), script, {"ssh", ssh_args({}, "ada@gpu1.lab", script)}},
      {"blank user gives the host alone", environment_for(HostOs::Linux), remote("   ", " gpu-alias ", ""),
       script, {"ssh", ssh_args({}, "gpu-alias", script)}},
      {"empty user gives the host alone", environment_for(HostOs::Linux), remote("", "gpu1", ""), script,
       {"ssh", ssh_args({}, "gpu1", script)}},
      {"key of only spaces adds no key options", environment_for(HostOs::Linux), remote("ada", "gpu1", "   "),
       script, {"ssh", ssh_args({}, "ada@gpu1", script)}},
      {"spaces and quotes stay inside their one argument", environment_for(HostOs::Linux),
       remote("o'brien", "gpu 1", " /keys/my key's \"file\" "), "echo 'a b' \"c\"",
       {"ssh", ssh_args({"-o", "IdentitiesOnly=yes", "-i", "/keys/my key's \"file\""}, "o'brien@gpu 1",
                        "echo 'a b' \"c\"")}},
      {"a leading dash in the host stays after --", environment_for(HostOs::Linux),
       remote("", "-oProxyCommand=x", ""), "true", {"ssh", ssh_args({}, "-oProxyCommand=x", "true")}},
  };
  for (const auto& c : cases) {
    CommandLine line = build_command_line(c.server, c.script, c.env);
    EXPECT_EQ(line.program, c.expected.program) << c.label;
    EXPECT_EQ(line.args, c.expected.args) << c.label;
  }
}

TEST(BuildCommandLine, LocalRunReadsNoConnectionField) {
  Server server = remote("ada", "gpu1", "~/k", 2222);
  // All the remote fields stay filled in and only the kind changes, so a port, key or destination
  // that leaked into the local form would show up as extra arguments.
  server.kind = ServerKind::Local;
  CommandLine line = build_command_line(server, "true", environment_for(HostOs::Linux));
  EXPECT_EQ(line.program, "sh");
  EXPECT_EQ(line.args, (std::vector<std::string>{"-lc", "true"}));
}

TEST(ExpandHome, OnlyTheOwnHomeForms) {
  const std::optional<std::filesystem::path> home = std::filesystem::path("/home/ada");
  struct Case {
    std::string path;
    std::string expected;
  };
  // Only the first character after trimming counts, and only when it stands alone or a separator
  // follows. So "~ada/.ssh/id" and "~~" stay as they are, and so does the "~" in the middle of
  // "/keys/~/id". The backslash form keeps its own separators behind the home folder, giving
  // "/home/ada\keys\id".
  std::vector<Case> cases = {
      {"~", "/home/ada"},
      {"~/", "/home/ada/"},
      {"~/.ssh/id_ed25519", "/home/ada/.ssh/id_ed25519"},
      {"~\\keys\\id", "/home/ada\\keys\\id"},
      {"  ~/.ssh/id  ", "/home/ada/.ssh/id"},
      {"~ada/.ssh/id", "~ada/.ssh/id"},
      {"~~", "~~"},
      {"/keys/~/id", "/keys/~/id"},
      {" /keys/id ", "/keys/id"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_home(c.path, home), c.expected) << "'" << c.path << "'";
  // Without a home folder the path is still trimmed but keeps its "~".
  EXPECT_EQ(expand_home(" ~/.ssh/id ", std::nullopt), "~/.ssh/id");
}

TEST(ComposeOutput, JoinsStreamsByTheRules) {
  struct Case {
    std::string label, out, err, expected;
  };
  // The bytes C2 A0 and E2 80 83 are U+00A0 and U+2003, so the blank test has to know Unicode
  // white space and not just ASCII. In "\xC3(" the first byte announces a two-byte character that
  // "(" can't complete: only that byte is replaced, and the "(" survives. The s suffix on the NUL
  // case keeps the length of the literal; a plain one would end at the NUL and compare just "a".
  std::vector<Case> cases = {
      {"stderr after unterminated stdout gets a line feed", "a", "b", "a\nb"},
      {"stderr after a line feed gets none", "a\n", "b", "a\nb"},
      {"blank stderr is dropped", "out", " \n\t \n", "out"},
      {"stderr of Unicode white space only is dropped", "out", "\xC2\xA0\xE2\x80\x83\n", "out"},
      {"stderr alone has no leading line feed", "", "oops\n", "oops\n"},
      {"stderr is kept untrimmed", "a", "  b  \n", "a\n  b  \n"},
      {"stdout is kept untrimmed", "  a  \n\n", "", "  a  \n\n"},
      {"nothing at all", "", "", ""},
      {"invalid UTF-8 in both streams", "x\xFFy", "\xC3(", "x" + kFffd + "y\n" + kFffd + "("},
      {"NUL bytes pass through", "a\0b"s, "", "a\0b"s},
  };
  for (const auto& c : cases) EXPECT_EQ(compose_output(c.out, c.err), c.expected) << c.label;
}

// Local runs through the real `sh -lc`, with a home of our own so no
// profile of this machine's user can add output.
class LocalRun : public ::testing::Test {
 protected:
  RunResult run(std::string script, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return run_task(run_script(env_, this_computer(), std::move(script), limit));
  }
  // Must stay declared before env_. Members are built in this order, and for_this_host reads the
  // home folder while env_ is being built.
  testing::FakeHome home_;
  RunnerEnvironment env_ = RunnerEnvironment::for_this_host(HostProfile::for_os(HostOs::Linux));
};

TEST_F(LocalRun, ComposesWhatTheScriptWrote) {
  struct Case {
    std::string script, output;
    int status;
  };
  // Octal 377 and 376 are the bytes FF and FE, which never occur in valid UTF-8, so each becomes
  // one U+FFFD. The nonzero statuses sit beside normal output to show that a failing script still
  // returns what it wrote.
  std::vector<Case> cases = {
      {"printf a; printf b >&2", "a\nb", 0},
      {"printf 'a\\n'; printf b >&2", "a\nb", 0},
      {"printf out; printf ' \\n\\t\\n' >&2", "out", 0},
      {"printf 'only err' >&2", "only err", 0},
      {"printf x; exit 3", "x", 3},
      {"printf '\\377ok'; printf '\\376' >&2; exit 1", kFffd + "ok\n" + kFffd, 1},
      {"printf 'a\\000b'", "a\0b"s, 0},
      {"printf 'no final line feed'", "no final line feed", 0},
  };
  for (const auto& c : cases) {
    RunResult result = run(c.script);
    EXPECT_EQ(result.output, c.output) << c.script;
    EXPECT_EQ(result.exit_status, c.status) << c.script;
  }
}

TEST_F(LocalRun, ScriptArrivesUnchanged) {
  // The quoted 'EOF' makes the shell copy the text literally. Any quoting or expansion added on
  // the way would therefore change what cat prints, including the blank and tab at the end of the
  // line.
  const std::string script = "cat <<'EOF'\n  it's \"quoted\" $HOME `x` \\ \t\nEOF";
  EXPECT_EQ(run(script).output, "  it's \"quoted\" $HOME `x` \\ \t\n");
}

TEST_F(LocalRun, StdinIsTheNullDevice) {
  // On the null device cat meets the end of input at once and succeeds, hence "read 0". With an
  // inherited terminal it would wait for input until the time limit.
  RunResult result = run("cat; echo \"read $?\"");
  EXPECT_EQ(result.output, "read 0\n");
}

TEST_F(LocalRun, SignalDeathIs128PlusTheSignal) {
  // $$ is the started shell itself, so the signal ends the very process whose status is reported:
  // 137 for KILL, and 143 for TERM below, where output written earlier makes no difference.
  EXPECT_EQ(run("kill -KILL $$").exit_status, 128 + 9);
  EXPECT_EQ(run("printf partial; kill -TERM $$").exit_status, 128 + 15);
}

// Loads the whole machine for seconds: the suite runs "*Stress.*" tests alone.
TEST(RunnerStress, FiftyMegabytesOnBothStreamsAtOnce) {
  testing::FakeHome home;
  // 52428800 bytes, the same number that both head commands in the script use; the two must change
  // together.
  const size_t size = 50u * 1024 * 1024;
  RunnerEnvironment env = RunnerEnvironment::for_this_host(HostProfile::for_os(HostOs::Linux));
  // Both writers run at once and each fills its pipe many times over, so reading one stream to its
  // end before the other would leave a writer blocked. The final wait keeps the shell alive until
  // the background writer is done, since the end of a run also ends its background jobs.
  RunResult result = run_task(run_script(env, this_computer(),
      "(head -c 52428800 /dev/zero | tr '\\000' e >&2) & head -c 52428800 /dev/zero | tr '\\000' o; wait",
      std::chrono::seconds(120)));
  ASSERT_EQ(result.exit_status, 0) << result.output.substr(0, 200);
  // The extra byte is the line feed that compose_output adds, because stdout ends in "o": 2 *
  // 52428800 + 1 = 104857601.
  ASSERT_EQ(result.output.size(), 2 * size + 1);
  // The first byte that is not "o" stands exactly at the end of stdout, so nothing was lost and no
  // stderr text was mixed in.
  EXPECT_EQ(result.output.find_first_not_of('o'), size);
  EXPECT_EQ(result.output[size], '\n');
  EXPECT_EQ(result.output.find_first_not_of('e', size + 1), std::string::npos);
}

TEST(StartFailure, MissingProgramGivesTheSentence) {
  // With a folder that doesn't exist as the whole search path, neither sh nor ssh can be found.
  testing::ScopedEnv path("PATH", "/nonexistent-vantorel-bin");
  RunnerEnvironment env = RunnerEnvironment::for_this_host(HostProfile::for_os(HostOs::Linux));
  RunResult local_result = run_task(run_script(env, this_computer(), "true", std::chrono::seconds(5)));
  EXPECT_EQ(local_result.output, "Unable to start local command: No such file or directory");
  EXPECT_EQ(local_result.exit_status, -1);
  // This environment has no shared connections, so the remote run also goes through run_command.
  // It fails before any connection is tried, and only the word for the kind of run differs in the
  // sentence.
  RunResult ssh_result =
      run_task(run_script(env, remote("ada", "127.0.0.1", ""), "true", std::chrono::seconds(5)));
  EXPECT_EQ(ssh_result.output, "Unable to start SSH: No such file or directory");
  EXPECT_EQ(ssh_result.exit_status, -1);
}

}  // namespace
}  // namespace vantorel
