/*
 * Ties the application state, the worker pool and the dispatcher together and passes calls on to
 * the dispatcher. Calls arrive as a JSON envelope, which is checked first, or as a separate
 * command and arguments.
 */
#include "lib/core.h"

#include <algorithm>
#include <thread>

#include "lib/call_envelope.h"
#include "lib/setup.h"
#include "platform/user_folders.h"

namespace vantorel {

// The dispatcher is given the state and the pool's executor, so both must exist before it.
// hardware_concurrency may return 0, and the lower bound of 4 covers that.
Core::Core(const std::filesystem::path& config_dir, const HostProfile& profile,
           std::span<const CommandRow> extra_rows)
    : state_(setup_app_state(config_dir, profile)),
      pool_(std::max(4u, std::thread::hardware_concurrency())),
      dispatcher_(*state_, pool_.get_executor(), extra_rows) {}

Core::~Core() {
  // stop does not wait for running tasks; join does, so the pool's threads have ended before the
  // connections are closed.
  pool_.stop();
  pool_.join();
  // Shared SSH masters are processes of their own; runs may still hold the
  // pool, so end them here rather than with its last owner.
  state_->ssh_connections().close();
}

std::variant<std::unique_ptr<Core>, std::string> Core::for_this_user(const HostProfile& profile) {
  auto dir = configuration_directory();
  if (auto* error = std::get_if<std::string>(&dir)) return *error;
  return std::make_unique<Core>(std::get<std::filesystem::path>(dir), profile);
}

void Core::call(const Json& envelope, ReplyFn reply) { call(CallOrigin{}, envelope, std::move(reply)); }

void Core::call(CallOrigin origin, const Json& envelope, ReplyFn reply) {
  auto read = read_call_envelope(envelope);
  // A refused envelope is answered through reply before this function returns, without reaching
  // the dispatcher.
  if (auto* refusal = std::get_if<std::string>(&read)) return reply(Outcome::failure(*refusal));
  const auto& call = std::get<CallEnvelope>(read);
  dispatcher_.dispatch(std::move(origin), call.command, call.args, std::move(reply));
}

void Core::dispatch(CallOrigin origin, std::string_view command, const Json& args, ReplyFn reply) {
  dispatcher_.dispatch(std::move(origin), command, args, std::move(reply));
}

void Core::stop_all_calls() { state_->calls.stop_all(); }

void Core::dispatch(std::string_view command, const Json& args, ReplyFn reply) {
  dispatcher_.dispatch(command, args, std::move(reply));
}

}  // namespace vantorel
