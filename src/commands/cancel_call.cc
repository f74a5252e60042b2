/*
 * Asks `state.calls` to stop the call that `call_id` names and words its yes or no as the reply.
 */
#include "commands/commands.h"

namespace vantorel {

Outcome cancel_call(AppState& state, Call call) {
  if (!state.calls.stop(call.call_id)) return Outcome::failure("Nothing to stop.");
  return Outcome::success("Stopped.");
}

}  // namespace vantorel
