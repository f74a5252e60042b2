// The setup step: configuration directory, settings load, application state.
#pragma once

#include <filesystem>
#include <memory>

#include "state/app_state.h"

namespace vantorel {

/// Loads (or writes default) settings in `config_dir` and builds the state.
/// Never fails: a bad settings file yields the defaults.
std::unique_ptr<AppState> setup_app_state(const std::filesystem::path& config_dir,
                                          const HostProfile& profile);

}  // namespace vantorel
