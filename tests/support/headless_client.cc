/*
 * Starts the headless tool as a child process with pipes on its input and output, and exchanges
 * JSON lines with it. run_headless does a whole session in one call, while HeadlessPipe keeps the
 * child open so a test can react to replies. Both start it through spawn_headless and measure one
 * deadline from the start of the session. Starting a tool also ignores SIGPIPE for the whole test
 * process, so writing to a tool that has gone returns an error instead of killing the tests.
 */
#include "support/headless_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "util/text.h"

extern char** environ;

namespace vantorel::testing {

namespace {

// Leaves out inherited variables named in `changes`, then adds back those that have a value. A
// changed name therefore appears once, and a nullopt one not at all.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view item(*entry);
    auto name = std::string(item.substr(0, item.find('=')));
    if (!changes.contains(name)) out.emplace_back(item);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// The headless tool started with a pipe on its input and one on its output;
// a pid of -1 when it could not start (the test already failed).
struct SpawnedHeadless {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

SpawnedHeadless spawn_headless(const HeadlessOptions& options) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. Otherwise the child would hold
  // the write end of its own input and never see it end. The dup2 copies on 0 and 1 do not carry
  // the flag.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<std::string> args = {options.program.empty() ? std::string(VANTOREL_HEADLESS_PATH) : options.program,
                                   "--config-dir", options.config_dir.string()};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  std::vector<char*> argv;
  // These pointers reach into the strings of `args`, which must not change until the spawn is
  // done.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  auto env_strings = environment_with(options.env);
  std::vector<char*> envp;
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // Returns the error number itself instead of setting errno, and takes argv[0] as a path without
  // searching PATH.
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return {};
  }
  ::signal(SIGPIPE, SIG_IGN);
  return {pid, in_pipe[1], out_pipe[0]};
}

}  // namespace

std::vector<Json> run_headless(const HeadlessOptions& options, const std::vector<Json>& requests) {
  std::string input;
  for (const auto& request : requests) input += request.dump() + "\n";

  SpawnedHeadless child = spawn_headless(options);
  if (child.pid < 0) return {};
  const pid_t pid = child.pid;

  // Write and read together, so neither side's full pipe stalls the other.
  ::fcntl(child.in, F_SETFL, O_NONBLOCK);
  // With nothing to send, the input is closed at once, and -1 switches off the writing side of the
  // loop.
  int in_fd = input.empty() ? (::close(child.in), -1) : child.in;
  size_t written = 0;
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + options.limit;
  bool timed_out = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2] = {{child.out, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    // Once the input is closed only the first entry is polled. A timeout leaves no events set, and
    // the check at the top of the loop then ends the session.
    int n = ::poll(fds, in_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (in_fd >= 0 && fds[1].revents) {
      ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A tool that stopped reading is treated as if it had taken everything: the input is closed,
      // and its output is still read to the end.
      if (w < 0 && errno != EAGAIN) written = input.size();
      if (written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    // Any event leads to a read, because a closed pipe may report POLLHUP without POLLIN. The read
    // returns what is left, then 0.
    if (fds[0].revents) {
      char buffer[65536];
      ssize_t r = ::read(child.out, buffer, sizeof buffer);
      if (r > 0) {
        output.append(buffer, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        break;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(child.out);
  if (timed_out) {
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << "vantorel-headless did not finish within " << options.limit.count() << " s";
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool killed for its time limit has already failed the test, so its signal status is not
  // reported a second time.
  if (!timed_out && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    ADD_FAILURE() << "vantorel-headless ended with status " << status;
  }

  std::vector<Json> replies;
  for (auto line : split_lines(output)) {
    if (trim(line).empty()) continue;
    try {
      replies.push_back(Json::parse(line));
    } catch (const std::exception&) {
      replies.push_back(Json(std::string(line)));
    }
  }
  return replies;
}

HeadlessPipe::HeadlessPipe(const HeadlessOptions& options)
    : deadline_(std::chrono::steady_clock::now() + options.limit) {
  // If the start failed, all three members are -1: send does nothing, next returns null and finish
  // reports -1.
  SpawnedHeadless child = spawn_headless(options);
  pid_ = child.pid;
  in_ = child.in;
  out_ = child.out;
}

HeadlessPipe::~HeadlessPipe() {
  close_input();
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void HeadlessPipe::send(const Json& request) {
  std::string line = request.dump() + "\n";
  size_t written = 0;
  // Continues after a partial write, and waits while the pipe is full. After close_input the loop
  // is skipped without a failure.
  while (in_ >= 0 && written < line.size()) {
    ssize_t w = ::write(in_, line.data() + written, line.size() - written);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ADD_FAILURE() << "cannot write to the headless tool: " << std::strerror(errno);
      return;
    }
    written += static_cast<size_t>(w);
  }
}

void HeadlessPipe::close_input() {
  if (in_ >= 0) ::close(in_);
  // Marks the input as closed, so the destructor can call this again after a test already did.
  in_ = -1;
}

// Reads more output; false at its end or past the deadline.
bool HeadlessPipe::fill() {
  while (out_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "the headless tool said nothing more in time";
      return false;
    }
    pollfd fd = {out_, POLLIN, 0};
    int n = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll that timed out goes back to the deadline check, which reports the failure.
    if (n <= 0) continue;
    char buffer[65536];
    ssize_t r = ::read(out_, buffer, sizeof buffer);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buffered_.append(buffer, static_cast<size_t>(r));
    return true;
  }
  return false;
}

Json HeadlessPipe::next() {
  while (true) {
    // Only complete lines are taken. With {"a":1}, a line feed and {"b" in the buffer, the first
    // object is returned and {"b" waits for fill to bring the rest.
    size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      if (trim(line).empty()) continue;
      try {
        return Json::parse(line);
      } catch (const std::exception&) {
        return Json(line);
      }
    }
    if (!fill()) return nullptr;
  }
}

// Does not close the input. A tool that runs until its input ends needs close_input first, or this
// waits for the deadline.
std::pair<std::vector<Json>, int> HeadlessPipe::finish() {
  std::vector<Json> lines;
  while (true) {
    Json line = next();
    if (line.is_null()) break;
    lines.push_back(std::move(line));
  }
  int exit_status = -1;
  if (pid_ > 0) {
    int status = 0;
    // The output ended: the tool is exiting (or the deadline passed).
    if (std::chrono::steady_clock::now() >= deadline_) ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // The process has been reaped and its pid may be reused, so the destructor must not signal it.
    pid_ = -1;
    // A tool ended by a signal has no exit code, so the result stays -1.
    if (WIFEXITED(status)) exit_status = WEXITSTATUS(status);
  }
  return {std::move(lines), exit_status};
}

Json reply_with_id(const std::vector<Json>& replies, const Json& id) {
  for (const auto& reply : replies) {
    // Lines that were not JSON are held as strings, so the object check comes before the key
    // lookup. The first match wins.
    if (reply.is_object() && reply.contains("id") && reply["id"] == id) return reply;
  }
  return nullptr;
}

}  // namespace vantorel::testing
