#include "lib/setup.h"

#include "platform/user_folders.h"

namespace vantorel {

std::unique_ptr<AppState> setup_app_state(const std::filesystem::path& config_dir,
                                          const HostProfile& profile) {
  Settings settings = load_settings(config_dir);
  return std::make_unique<AppState>(config_dir, std::move(settings),
                                    RunnerEnvironment::for_this_host(profile));
}

std::variant<std::unique_ptr<AppState>, std::string> setup_for_this_user(const HostProfile& profile) {
  auto dir = configuration_directory();
  if (auto* error = std::get_if<std::string>(&dir)) return *error;
  return setup_app_state(std::get<std::filesystem::path>(dir), profile);
}

}  // namespace vantorel
