/*
 * Starts an image registry and a rate-limiting relay as background processes, then fills the
 * registry through the engine's client. start() brings up the registry, waits until it answers,
 * then starts the relay that forwards to it and sets address_ from the relay's port. push() builds
 * references from that address, so it needs a successful start() first. Both pids and the pushed
 * references are kept for the destructor to clean up.
 */
#include "support/test_registry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "util/shell_quote.h"

namespace vantorel::testing {

namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  // A file that doesn't exist yet gives "", so a log can be polled before its process has written
  // it.
  text << in.rdbuf();
  return text.str();
}

// Waits up to 20 s (a loaded machine) for `ready`.
template <class Ready>
bool wait_until(Ready ready) {
  // 200 rounds of 100 ms make the 20 s; time spent inside `ready` comes on top.
  for (int i = 0; i < 200; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  std::uint16_t port = 0;
  // Binding to port 0 lets the kernel choose. The port is released again on close, so use it soon;
  // 0 is returned when either call fails.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

TestRegistry::TestRegistry(std::string engine_cli, std::string netns, std::uint64_t rate)
    : engine_cli_(std::move(engine_cli)), netns_(std::move(netns)), rate_(rate) {}

TestRegistry::~TestRegistry() {
  // Results are ignored: push() already removed its local copy, so only images pulled since are
  // still there to remove.
  for (const auto& reference : references_) engine("rmi -f " + shell_quote(reference));
  if (relay_pid_ > 0) kill_tree(relay_pid_);
  if (registry_pid_ > 0) kill_tree(registry_pid_);
}

// `args` is shell text and goes in unquoted, so callers quote their own values; engine_cli_ may
// likewise begin with a variable assignment.
CommandResult TestRegistry::engine(const std::string& args) const { return run_command(engine_cli_ + " " + args); }

std::optional<std::string> TestRegistry::start() {
  const std::uint16_t registry_port = free_loopback_port();
  const std::filesystem::path dir = dir_.path();
  std::ofstream(dir / "config.yml") << "version: 0.1\n"
                                       "log:\n  level: warn\n"
                                       "storage:\n  filesystem:\n    rootdirectory: "
                                    << (dir / "data").string()
                                    << "\n  delete:\n    enabled: true\n"
                                       "http:\n  addr: 127.0.0.1:"
                                    << registry_port << "\n";
  // run_command() reads until its pipe closes, so the background process must send its output
  // elsewhere or the call would last as long as the registry. Only the pid from echo reaches the
  // pipe.
  CommandResult run = run_command("docker-registry serve " + shell_quote((dir / "config.yml").string()) + " >" +
                                  shell_quote((dir / "registry.log").string()) + " 2>&1 </dev/null & echo $!");
  registry_pid_ = std::atoi(run.output.c_str());
  // Proxy settings of the environment are bypassed. Until the registry listens, curl reports a
  // code other than 200 and the wait goes on.
  const std::string probe = "curl -s --noproxy '*' -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                            std::to_string(registry_port) + "/v2/";
  if (registry_pid_ <= 0 || !wait_until([&] { return run_command(probe).output == "200"; })) {
    return "the registry did not come up: " + read_text(dir / "registry.log");
  }

  // Chosen once the registry holds its own port, so the two can't be the same.
  const std::uint16_t relay_port = free_loopback_port();
  run = run_command("python3 " + shell_quote(std::string(VANTOREL_SOURCE_DIR) + "/tests/support/throttle_relay.py") +
                    " " + shell_quote(netns_) + " " + std::to_string(relay_port) + " " +
                    std::to_string(registry_port) + " " + std::to_string(rate_) + " >" +
                    shell_quote((dir / "relay.log").string()) + " 2>&1 </dev/null & echo $!");
  relay_pid_ = std::atoi(run.output.c_str());
  // The relay's log doubles as its signal: "ready" must be the first thing in it, and anything
  // else becomes the reason returned.
  if (relay_pid_ <= 0 || !wait_until([&] { return read_text(dir / "relay.log").starts_with("ready"); })) {
    return "the relay did not come up: " + read_text(dir / "relay.log");
  }
  address_ = "127.0.0.1:" + std::to_string(relay_port);
  return std::nullopt;
}

std::optional<std::string> TestRegistry::push(const std::string& source, const std::string& name,
                                              int extra_megabytes) {
  const std::string target = shell_quote(reference(name));
  // Noted before any step runs, so the destructor also covers a push that failed halfway.
  references_.push_back(reference(name));
  std::string steps;
  if (extra_megabytes == 0) {
    steps = engine_cli_ + " tag " + shell_quote(source) + " " + target;
  } else {
    // A container of the source with a file of random bytes (so no
    // compression shrinks it) committed as a new layer.
    const std::string file = shell_quote((dir_.path() / (name.substr(0, name.find(':')) + ".bin")).string());
    // Process id, push number and relay pid keep names apart between test processes, pushes and
    // registries: the second push might be vt-layer-4120-2-4188.
    const std::string container = shell_quote("vt-layer-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(references_.size()) + "-" +
                                              std::to_string(relay_pid_));
    // The zeros are appended as text: 5 becomes 5000000 bytes, decimal megabytes. The container is
    // created but never started, as copying and committing don't need it to run.
    steps = "head -c " + std::to_string(extra_megabytes) + "000000 /dev/urandom >" + file + " && " + engine_cli_ +
            " create --name " + container + " " + shell_quote(source) + " >/dev/null && " + engine_cli_ + " cp " +
            file + " " + container + ":/layer.bin && " + engine_cli_ + " commit " + container + " " + target +
            " >/dev/null && " + engine_cli_ + " rm " + container + " >/dev/null && rm -f " + file;
  }
  // Removing the target drops only that reference; the source keeps its own name. Normal output is
  // discarded throughout, leaving error text for the message below.
  steps += " && " + engine_cli_ + " push " + target + " >/dev/null && " + engine_cli_ + " rmi " + target +
           " >/dev/null";
  CommandResult run = run_command(steps);
  if (run.status != 0) return "pushing " + reference(name) + " failed: " + run.output;
  return std::nullopt;
}

}  // namespace vantorel::testing
