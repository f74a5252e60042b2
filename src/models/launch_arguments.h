// The model-server arguments that one folder's launch settings add to the
// create command, and the flags they take out of the extra arguments so the
// server never sees one twice.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/model_settings.h"

namespace vantorel {

/// The flags that `settings` sets as fields, in create-command order.
std::vector<std::string_view> flags_set_by(const ModelLaunchSettings& settings);

/// Whether the shell words of `extra` hold `flag`, as "--flag V" or "--flag=V".
bool holds_flag(std::string_view extra, std::string_view flag);

/// `extra` without each of `flags` and its value. Words are split as the
/// shell splits them (quotes and backslashes keep a word whole); what is
/// kept stays as written, and `extra` comes back unchanged when it holds
/// none of the flags.
std::string without_flags(std::string_view extra, const std::vector<std::string_view>& flags);

/// The first flag that the record sets both as a field and in its own
/// extra arguments, if any.
std::optional<std::string> flag_set_twice(const ModelLaunchSettings& settings);

/// " --tensor-parallel-size N --max-model-len N --gpu-memory-utilization X"
/// for the fields that are set, or "".
std::string field_arguments(const ModelLaunchSettings& settings);

}  // namespace vantorel
