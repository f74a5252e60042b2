// The one current copy of the settings, behind the settings lock, and the
// settings file that backs it.
//
// Thread rules: any thread may copy or replace through SettingsStore; the
// lock is held only for the copy or the swap, never while a file is written
// or a script runs. load_settings and write_settings touch only the file.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "settings/settings.h"

namespace vantorel {

/// Settings in memory, guarded by a blocking mutex held only to copy or swap.
class SettingsStore {
 public:
  explicit SettingsStore(Settings initial) : settings_(std::move(initial)) {}

  /// A full copy of the current settings.
  Settings copy() const;
  /// Runs `read` on the settings under the lock; `read` must only copy.
  template <class Read>
  auto with(Read&& read) const {
    std::lock_guard lock(mutex_);
    return read(settings_);
  }
  /// Replaces the settings in one locked step.
  void replace(Settings next);

 private:
  mutable std::mutex mutex_;
  Settings settings_;
};

/// The settings file inside a configuration directory.
std::filesystem::path settings_file_path(const std::filesystem::path& config_dir);

/// Reads the settings file; on any problem (missing, unreadable, invalid,
/// no server) makes the defaults and writes them, ignoring a write failure.
/// Never fails.
Settings load_settings(const std::filesystem::path& config_dir);

/// Writes through "servers.json.tmp", flushed to disk, renamed over
/// "servers.json". Returns the failed file operation's text, or nothing.
std::optional<std::string> write_settings(const std::filesystem::path& config_dir,
                                          const Settings& settings);

/// The save rules: validation in order, selection repair. Returns the first
/// problem's message, or nothing when the settings may be stored.
std::optional<std::string> validate_settings(const Settings& settings);
/// The rules for how a server is reached (hostname, port, user name),
/// without its name: the first problem's message, or nothing.
std::optional<std::string> check_server_address(const Server& server);
/// Points the selection at a listed server: kept, else the first, else none.
void repair_selection(Settings& settings);

}  // namespace vantorel
