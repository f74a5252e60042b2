// The reply of one native command: either a JSON value for the page or one
// error text shown to the user unchanged. No error codes cross the bridge.
#pragma once

#include <string>
#include <utility>

#include "util/json.h"

namespace vantorel {

/// What a command hands back to the bridge.
class Outcome {
 public:
  /// An empty failure; asio needs outcomes to be default-constructible.
  Outcome() : ok_(false), value_(nullptr) {}
  static Outcome success(Json value) { return Outcome(true, std::move(value), {}); }
  static Outcome failure(std::string text) { return Outcome(false, nullptr, std::move(text)); }

  bool ok() const { return ok_; }
  const Json& value() const { return value_; }
  const std::string& error() const { return error_; }

 private:
  Outcome(bool ok, Json value, std::string error)
      : ok_(ok), value_(std::move(value)), error_(std::move(error)) {}
  bool ok_;
  Json value_;
  std::string error_;
};

}  // namespace vantorel
