/*
 * Loads the settings first, then moves them into a new state, together with the directory and a
 * runner environment derived from the host profile.
 */
#include "lib/setup.h"

#include "settings/settings_store.h"

namespace vantorel {

std::unique_ptr<AppState> setup_app_state(const std::filesystem::path& config_dir,
                                          const HostProfile& profile) {
  Settings settings = load_settings(config_dir);
  return std::make_unique<AppState>(config_dir, std::move(settings),
                                    RunnerEnvironment::for_this_host(profile));
}

}  // namespace vantorel
