// The parameter of suites that run each case on "This Computer" and again
// through the test sshd.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace vantorel::testing {

struct ServerReach {
  bool remote;
  std::string tag;  // in container names, so the two runs never meet
  std::uint16_t first_port;  // a range of the suite's own, as ctest runs cases at once
};

inline void PrintTo(const ServerReach& reach, std::ostream* out) { *out << (reach.remote ? "through ssh" : "local"); }

}  // namespace vantorel::testing
