// Placeholder until the container commands land.
#include "commands/commands.h"

namespace vantorel {

// Every command here ignores its arguments and completes with a failure Outcome naming the
// command, so a caller that awaits one gets error text and no Json value. Neither the AppState nor
// a server is touched on the way.
Task<Outcome> check_model(AppState&, std::string) { co_return Outcome::failure("check_model is not yet available."); }
Task<Outcome> check_gpu(AppState&, std::string) { co_return Outcome::failure("check_gpu is not yet available."); }
Task<Outcome> list_containers(AppState&, std::string) { co_return Outcome::failure("list_containers is not yet available."); }
Task<Outcome> container_action(AppState&, std::string, std::string, std::string) { co_return Outcome::failure("container_action is not yet available."); }
Task<Outcome> container_logs(AppState&, std::string, std::string, std::optional<std::uint32_t>) { co_return Outcome::failure("container_logs is not yet available."); }

}  // namespace vantorel
