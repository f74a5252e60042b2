// The native commands the page calls, one handler each. Inline handlers run
// on the caller's thread and return at once; pool handlers are coroutines
// run as independent tasks on the worker pool. Each is named by one row of
// the command table (lib/command_table.cc), which also says which `Call`
// fields it receives.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "commands/call.h"
#include "commands/call_stream.h"
#include "commands/outcome.h"
#include "state/app_state.h"

namespace vantorel {

template <class T>
using Task = boost::asio::awaitable<T>;

// Inline.
Outcome get_settings(AppState& state, Call call);
Outcome save_settings(AppState& state, Call call);
Outcome platform_info(AppState& state, Call call);
Outcome get_model_settings(AppState& state, Call call);
Outcome save_model_settings(AppState& state, Call call);
Outcome cancel_call(AppState& state, Call call);

// Worker pool.
Task<Outcome> test_connection(AppState& state, Call call);
Task<Outcome> check_docker(AppState& state, Call call);
Task<Outcome> check_model(AppState& state, Call call);
Task<Outcome> check_gpu(AppState& state, Call call);
Task<Outcome> gpu_stats(AppState& state, Call call);
Task<Outcome> discover_models(AppState& state, Call call);
Task<Outcome> model_facts(AppState& state, Call call);
Task<Outcome> fleet_status(AppState& state, Call call);
Task<Outcome> list_containers(AppState& state, Call call);
Task<Outcome> start_model(AppState& state, Call call);
Task<Outcome> stop_local_model(AppState& state, Call call);
Task<Outcome> remove_model(AppState& state, Call call);
Task<Outcome> model_status(AppState& state, Call call);
Task<Outcome> container_action(AppState& state, Call call);
Task<Outcome> container_logs(AppState& state, Call call);
Task<Outcome> test_endpoint(AppState& state, Call call);
Task<Outcome> follow_logs(AppState& state, Call call);
Task<Outcome> image_status(AppState& state, Call call);
Task<Outcome> pull_image(AppState& state, Call call);
Task<Outcome> download_model(AppState& state, Call call);
Task<Outcome> download_status(AppState& state, Call call);
Task<Outcome> cancel_download(AppState& state, Call call);
Task<Outcome> open_tunnel(AppState& state, Call call);
Task<Outcome> close_tunnel(AppState& state, Call call);
Task<Outcome> list_tunnels(AppState& state, Call call);
Task<Outcome> key_file_status(AppState& state, Call call);
Task<Outcome> test_server(AppState& state, Call call);
Task<Outcome> list_model_settings(AppState& state, Call call);
Task<Outcome> get_api_key(AppState& state, Call call);
Task<Outcome> new_api_key(AppState& state, Call call);

}  // namespace vantorel
