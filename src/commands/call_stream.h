// What a streaming command receives beside its arguments: the way to send
// events before its one final reply, and the request to stop early.
//
// A streaming handler runs on a strand of its own: send() and the stop
// signal's subscriptions are used from that strand. Events reach the caller
// in the order sent and never after the final reply; a handler that is
// asked to stop ends its work (its connections close, its processes end)
// and still gives its own final reply.
#pragma once

#include <functional>
#include <memory>

#include "util/json.h"
#include "util/stop_signal.h"

namespace vantorel {

struct CallStream {
  /// Sends one event (a JSON object) to the caller.
  std::function<void(Json)> send;
  /// Set by cancel_call, or when the caller goes away.
  std::shared_ptr<StopSignal> stop;
};

}  // namespace vantorel
