// The fourteen native commands the page calls. Inline commands run on the
// caller's thread and return at once; the others are coroutines run as
// independent tasks on the worker pool. Arguments arrive already decoded
// and type-checked by the dispatcher.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/app_state.h"
#include "lib/outcome.h"

namespace vantorel {

template <class T>
using Task = boost::asio::awaitable<T>;

// Inline.
Outcome get_settings(AppState& state);
Outcome save_settings(AppState& state, Settings settings);
Outcome platform_info(AppState& state);

// Worker pool.
Task<Outcome> test_connection(AppState& state, std::string server_id);
Task<Outcome> check_docker(AppState& state, std::string server_id);
Task<Outcome> check_model(AppState& state, std::string server_id);
Task<Outcome> check_gpu(AppState& state, std::string server_id);
Task<Outcome> discover_models(AppState& state, std::string server_id);
Task<Outcome> list_containers(AppState& state, std::string server_id);
Task<Outcome> start_model(AppState& state, std::string server_id, std::string model);
Task<Outcome> stop_local_model(AppState& state);
Task<Outcome> remove_model(AppState& state, std::string server_id, std::string model);
Task<Outcome> container_action(AppState& state, std::string server_id, std::string name,
                               std::string action);
Task<Outcome> container_logs(AppState& state, std::string server_id, std::string name,
                             std::optional<std::uint32_t> tail);

}  // namespace vantorel
