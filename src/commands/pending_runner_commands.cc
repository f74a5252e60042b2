// Placeholder until the connection checks land.
#include "commands/commands.h"

namespace vantorel {

Task<Outcome> test_connection(AppState&, std::string) { co_return Outcome::failure("test_connection is not yet available."); }
Task<Outcome> check_docker(AppState&, std::string) { co_return Outcome::failure("check_docker is not yet available."); }

}  // namespace vantorel
