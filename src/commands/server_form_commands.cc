// key_file_status and test_server: what the server form asks before a server
// is saved. The key file is looked for on this computer, where ssh reads
// it; the test runs the connection check with the form's values, so a
// mistyped host or key shows up before it is stored.
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "commands/commands.h"
#include "commands/connection_reply.h"
#include "exec/script_runner.h"
#include "settings/settings_store.h"

namespace vantorel {

namespace {

constexpr std::chrono::seconds kTestLimit{15};

// Paths cross the bridge as UTF-8; on Windows a narrow path would be read
// in the ANSI code page instead.
std::filesystem::path utf8_path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

Task<Outcome> key_file_status(AppState& state, Call call) {
  const std::string expanded = expand_home(call.path, state.runner.home);
  Json reply = Json::object();
  reply["path"] = expanded;
  if (expanded.empty()) {
    reply["exists"] = nullptr;
    co_return Outcome::success(std::move(reply));
  }
  std::error_code ec;
  reply["exists"] = std::filesystem::is_regular_file(utf8_path(expanded), ec);
  co_return Outcome::success(std::move(reply));
}

Task<Outcome> test_server(AppState& state, Call call) {
  if (auto problem = check_server_address(call.server)) co_return Outcome::failure(*problem);
  RunResult run = co_await run_script(state.runner, call.server, kConnectionScript, state.limit(kTestLimit));
  co_return Outcome::success(to_json(connection_reply(call.server, run)));
}

}  // namespace vantorel
