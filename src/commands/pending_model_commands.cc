// Placeholder until the model commands land.
#include "commands/commands.h"

namespace vantorel {

// The four model commands complete with a failure Outcome and leave the AppState alone.
// MlxSlot::acquire hands out a Guard bound to its slot without suspending or recording a holder,
// so release has nothing to undo.
Task<Outcome> discover_models(AppState&, std::string) { co_return Outcome::failure("discover_models is not yet available."); }
Task<Outcome> start_model(AppState&, std::string, std::string) { co_return Outcome::failure("start_model is not yet available."); }
Task<Outcome> stop_local_model(AppState&) { co_return Outcome::failure("stop_local_model is not yet available."); }
Task<Outcome> remove_model(AppState&, std::string, std::string) { co_return Outcome::failure("remove_model is not yet available."); }

boost::asio::awaitable<MlxSlot::Guard> MlxSlot::acquire() { co_return Guard(*this); }
void MlxSlot::release() {}

}  // namespace vantorel
