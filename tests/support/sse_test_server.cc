/*
 * Serves canned HTTP answers over TCP and a Unix socket so that clients meet whole, slow, cut and
 * stalled event streams. One accept thread per listener hands each connection to a thread running
 * serve(), which records the request head and picks the answer by its target. mutex_ guards the
 * request list, the open descriptors, the connection threads and the count of closed holds.
 * Shutdown goes in order: wake and join the acceptors, shut down open connections, join their
 * threads.
 */
#include "support/sse_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>

namespace vantorel::testing {

namespace {

// Each element is the payload of one chunk, not one event: the second and third join into a single
// event with two data lines, which ends at the third's blank line.
const std::string kEvents[] = {
    "data: {\"n\":1}\n\n",
    "data: {\"n\":2,\n",  // one event in two chunks, cut inside a line
    "data: \"more\"}\n\n",
    "data: [DONE]\n\n",
};

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; a plain send would
    // raise SIGPIPE and end the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The size is in hex: the 15 bytes of the first event go out as "f", CRLF, the bytes, CRLF. Empty
// data would read as the chunk that ends the body.
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";

}  // namespace

SseTestServer::SseTestServer(std::filesystem::path socket_path) : socket_path_(std::move(socket_path)) {
  tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one, which getsockname then reports.
  if (::bind(tcp_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(tcp_, 64) != 0) {
    throw std::runtime_error(std::string("test server: ") + std::strerror(errno));
  }
  socklen_t length = sizeof address;
  ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);

  unix_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  std::strncpy(local.sun_path, socket_path_.c_str(), sizeof local.sun_path - 1);
  // Binding a Unix socket fails when the path already exists, even if nobody listens on it any
  // more.
  std::filesystem::remove(socket_path_);
  if (::bind(unix_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(unix_, 64) != 0) {
    throw std::runtime_error(std::string("test server: ") + std::strerror(errno));
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe");
  // The threads start last, as they poll wake_ and their listener from the first moment.
  acceptors_[0] = std::thread([this] { accept_loop(tcp_); });
  acceptors_[1] = std::thread([this] { accept_loop(unix_); });
}

SseTestServer::~SseTestServer() {
  ::close(wake_[1]);  // ends the accept loops
  // With the acceptors gone nothing adds to open_ or threads_, so both can be walked to their end
  // below.
  for (auto& acceptor : acceptors_) acceptor.join();
  {
    std::lock_guard lock(mutex_);
    // Shutdown wakes a thread blocked in recv but leaves closing to serve(). The lock ends with
    // this block because serve() needs it to finish.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);  // ends held connections
  }
  for (auto& thread : threads_) thread.join();
  ::close(wake_[0]);
  ::close(tcp_);
  ::close(unix_);
  std::filesystem::remove(socket_path_);
}

std::vector<std::string> SseTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool SseTestServer::wait_hold_closed(int count) {
  std::unique_lock lock(mutex_);
  // `count` is a total since construction, so a hold closed before the call counts too.
  return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return hold_closed_ >= count; });
}

void SseTestServer::accept_loop(int listener) {
  while (true) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Closing the write end shows up as a hang-up rather than as input, hence the test for any
    // event.
    if (fds[1].revents) return;
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::lock_guard lock(mutex_);
    open_.push_back(connection);
    threads_.emplace_back([this, connection] { serve(connection); });
  }
}

void SseTestServer::serve(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(head);
  }
  // Takes what lies between the first two spaces: "GET /sse HTTP/1.1" has them at 3 and 8, giving
  // "/sse". An empty head gives an empty target and so the 401.
  const std::string target = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
  auto wait_for_close = [&] {
    while (true) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
    }
  };
  if (target == "/sse") {
    std::string body = kStreamHead;
    for (const auto& event : kEvents) body += chunk(event);
    send_all(fd, body + "0\r\n\r\n");
  } else if (target == "/slow") {
    send_all(fd, kStreamHead);
    for (const auto& event : kEvents) {
      for (char byte : event) {
        // Every byte travels as a chunk of its own, 58 in all, a millisecond apart.
        if (!send_all(fd, chunk(std::string_view(&byte, 1)))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    send_all(fd, "0\r\n\r\n");
  } else if (target == "/cut") {
    // No closing zero chunk is sent, so the client can tell that the body was cut short.
    send_all(fd, kStreamHead + chunk(kEvents[0]));
    ::shutdown(fd, SHUT_RDWR);
  } else if (target == "/hold") {
    send_all(fd, kStreamHead + chunk(kEvents[0]));
    wait_for_close();
    std::lock_guard lock(mutex_);
    ++hold_closed_;
    changed_.notify_all();
  } else if (target == "/silent") {
    wait_for_close();
  } else {
    const std::string body = R"({"error":{"message":"Invalid API key.","type":"invalid_request_error"}})";
    send_all(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  std::lock_guard lock(mutex_);
  // Erased and closed under one lock, so the destructor never shuts down a number that has been
  // closed and reused.
  std::erase(open_, fd);
  ::close(fd);
}

}  // namespace vantorel::testing
