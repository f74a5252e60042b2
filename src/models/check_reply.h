// The yes/no answer of the dashboard's checks (connection, Docker, model):
// a flag and one sentence for the card.
#pragma once

#include <string>

#include "util/json.h"

namespace vantorel {

/// Reply of test_connection, check_docker and check_model.
struct CheckReply {
  bool ok = false;
  std::string message;

  friend bool operator==(const CheckReply&, const CheckReply&) = default;
};

/// {"ok": ..., "message": ...} in that order.
inline Json to_json(const CheckReply& reply) {
  Json out = Json::object();
  out["ok"] = reply.ok;
  out["message"] = reply.message;
  return out;
}

}  // namespace vantorel
