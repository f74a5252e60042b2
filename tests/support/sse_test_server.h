// A small HTTP server of the tests' own, on 127.0.0.1 and on a Unix-domain
// socket at once, answering scripted ways a model server may stream:
//   /sse     three server-sent events in chunks (one event split across
//            two chunks), then "data: [DONE]"
//   /slow    the same body, one byte per chunk
//   /cut     one event, then the connection closes mid-body
//   /hold    one event, then nothing until the client closes
//   /silent  nothing at all after the request
//   /error   401 with a JSON error body
// Each connection is served by a thread of its own with blocking sockets.
//
// Thread rules: the accessors may be called from the test's thread while
// connections are served.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::testing {

class SseTestServer {
 public:
  /// Listens on a free loopback port and on `socket_path`.
  explicit SseTestServer(std::filesystem::path socket_path);
  ~SseTestServer();

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

  /// Every request head received so far, in order of arrival.
  std::vector<std::string> requests() const;
  /// Waits (up to a minute) until `count` /hold connections were closed by
  /// their client; false when they were not.
  bool wait_hold_closed(int count);

 private:
  void accept_loop(int listener);
  void serve(int connection);

  std::filesystem::path socket_path_;
  std::uint16_t port_ = 0;
  int tcp_ = -1;
  int unix_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;
  int hold_closed_ = 0;
  std::thread acceptors_[2];
  std::vector<std::thread> threads_;
  std::vector<int> open_;
};

}  // namespace vantorel::testing
