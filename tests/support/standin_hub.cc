/*
 * Runs the Python hub as a child process and steers it through files in a temporary folder. The
 * constructor forks the script and learns its port from the first line it prints; after that the
 * test writes repository files, settings and release markers under "repos" and reads back the
 * request log. The destructor kills and reaps the child before the folder member is destroyed.
 */
#include "support/standin_hub.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vantorel::testing {

namespace fs = std::filesystem;

namespace {

// The system's own interpreter: a version manager's shim in front of it
// can take seconds to start on a loaded machine.
std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

}  // namespace

StandinHub::StandinHub(std::string token) : token_(std::move(token)) {
  fs::create_directories(root_.path() / "repos");
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::string script = std::string(VANTOREL_SOURCE_DIR) + "/tests/hub/standin_hub.py";
  std::string repos = (root_.path() / "repos").string();
  std::string log = (root_.path() / "requests.log").string();
  std::string token_file = (root_.path() / "token").string();
  // The temporary stream closes at the end of this statement, so the token is on disk before the
  // child starts.
  std::ofstream(token_file) << token_;
  std::string interpreter = python();
  pid_ = ::fork();
  // The strings were built before the fork, leaving the child only system calls up to exec. If
  // exec fails, its exit closes the pipe.
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp(interpreter.c_str(), interpreter.c_str(), script.c_str(), repos.c_str(), token_file.c_str(), log.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Blocks until the hub prints a full line or its end of the pipe closes. The parent's own write
  // end had to be closed first, or that end would never be seen.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  port_ = std::atoi(line.c_str());
  // An empty or non-numeric line gives 0 and lands here.
  if (port_ <= 0) throw std::runtime_error("the stand-in hub did not start");
}

StandinHub::~StandinHub() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string StandinHub::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

fs::path StandinHub::repo_dir(const std::string& repo) const { return root_.path() / "repos" / repo; }

void StandinHub::add_file(const std::string& repo, const std::string& file, const std::string& content) {
  fs::path path = repo_dir(repo) / file;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void StandinHub::add_sized_file(const std::string& repo, const std::string& file, std::size_t size) {
  // A xorshift generator seeded from the file name: the same name gives the same bytes in any
  // repository, and a shorter file is a prefix of a longer one.
  std::string content(size, '\0');
  std::uint32_t x = 2463534242u ^ static_cast<std::uint32_t>(std::hash<std::string>{}(file));
  for (auto& byte : content) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<char>(x);
  }
  add_file(repo, file, content);
}

void StandinHub::configure(const std::string& repo, const Json& config) {
  // For "owner/name" this is repos/owner/name.json, beside the repository's folder and not inside
  // it.
  fs::path path = root_.path() / "repos" / (repo + ".json");
  fs::create_directories(path.parent_path());
  std::ofstream(path) << config.dump();
}

void StandinHub::release(const std::string& repo) {
  // Creates no folders, so add_file() or configure() must have made the owner's folder before.
  std::ofstream(root_.path() / "repos" / (repo + ".release")) << "go";
}

std::vector<Json> StandinHub::requests() const {
  std::vector<Json> list;
  std::ifstream in(root_.path() / "requests.log");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) list.push_back(Json::parse(line));
  }
  return list;
}

}  // namespace vantorel::testing
