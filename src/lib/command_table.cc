/*
 * Holds the built-in commands as constant rows and finds a row by comparing names one after
 * another. A row ties the name to the mask that decode_arguments reads and to a handler whose type
 * says how it runs. A lookup with extra rows searches those first and falls back to the built-in
 * table.
 */
#include "lib/command_table.h"

#include <array>

#include "lib/call_arguments.h"

namespace vantorel {

namespace {

// A mask of 0 means the command takes no arguments; kServerId | kName | kAction is 1 | 4 | 8 = 13.
// The handler type is spelled out to select the variant's alternative, and a function with a
// different signature does not compile. Naming CommandRow in each entry lets std::array deduce its
// element type and length, so adding a row needs no count changed.
const std::array kCommands = {
    CommandRow{"get_settings", 0, InlineHandler{get_settings}},
    CommandRow{"save_settings", kSettings, InlineHandler{save_settings}},
    CommandRow{"platform_info", 0, InlineHandler{platform_info}},
    CommandRow{"test_connection", kServerId, PoolHandler{test_connection}},
    CommandRow{"check_docker", kServerId, PoolHandler{check_docker}},
    CommandRow{"check_model", kServerId, PoolHandler{check_model}},
    CommandRow{"check_gpu", kServerId, PoolHandler{check_gpu}},
    CommandRow{"gpu_stats", kServerId, PoolHandler{gpu_stats}},
    CommandRow{"discover_models", kServerId, PoolHandler{discover_models}},
    CommandRow{"model_facts", kServerId, PoolHandler{model_facts}},
    CommandRow{"fleet_status", kServerId, PoolHandler{fleet_status}},
    CommandRow{"list_containers", kServerId, PoolHandler{list_containers}},
    CommandRow{"start_model", kServerId | kModel, PoolHandler{start_model}},
    CommandRow{"stop_local_model", 0, PoolHandler{stop_local_model}},
    CommandRow{"remove_model", kServerId | kModel, PoolHandler{remove_model}},
    CommandRow{"model_status", kServerId | kModel, PoolHandler{model_status}},
    CommandRow{"container_action", kServerId | kName | kAction, PoolHandler{container_action}},
    CommandRow{"container_logs", kServerId | kName | kTail, PoolHandler{container_logs}},
    CommandRow{"test_endpoint", kServerId | kModel | kPrompt, PoolHandler{test_endpoint}},
    CommandRow{"follow_logs", kServerId | kName | kSince | kTail, PoolHandler{follow_logs}},
    CommandRow{"image_status", kServerId | kImage, PoolHandler{image_status}},
    CommandRow{"pull_image", kServerId | kImage, PoolHandler{pull_image}},
    CommandRow{"get_model_settings", kServerId | kModel, InlineHandler{get_model_settings}},
    CommandRow{"save_model_settings", kServerId | kModel | kLaunchSettings | kOverwrite,
               InlineHandler{save_model_settings}},
    CommandRow{"download_model", kServerId | kRepo | kRevision | kFolder, PoolHandler{download_model}},
    CommandRow{"download_status", kServerId, PoolHandler{download_status}},
    CommandRow{"cancel_download", kServerId | kFolder, PoolHandler{cancel_download}},
    CommandRow{"open_tunnel", kServerId | kModel | kLocalPort, PoolHandler{open_tunnel}},
    CommandRow{"close_tunnel", kServerId | kModel, PoolHandler{close_tunnel}},
    CommandRow{"list_tunnels", 0, PoolHandler{list_tunnels}},
    CommandRow{"key_file_status", kPath, PoolHandler{key_file_status}},
    CommandRow{"test_server", kServerRecord, PoolHandler{test_server}},
    CommandRow{"list_model_settings", kServerId, PoolHandler{list_model_settings}},
    CommandRow{"cancel_call", kCallId, InlineHandler{cancel_call}},
    CommandRow{"get_api_key", kServerId | kModel, PoolHandler{get_api_key}},
    CommandRow{"new_api_key", kServerId | kModel, PoolHandler{new_api_key}},
};

}  // namespace

// The pointer leads into the constant table, so it stays valid while the program runs. Names
// should be unique, because the first match wins and a later row of the same name would not be
// reached.
const CommandRow* find_command(std::string_view name) {
  for (const auto& row : kCommands) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// A row in rows replaces a built-in command of the same name. The result may point into the
// caller's rows, which must then outlive its use.
const CommandRow* find_command(std::string_view name, std::span<const CommandRow> rows) {
  for (const auto& row : rows) {
    if (row.name == name) return &row;
  }
  // An empty span comes straight here and behaves like the one-argument lookup.
  return find_command(name);
}

}  // namespace vantorel
