// Which container names a command accepts from the page. Every name that
// reaches a script has passed this rule (and is shell-quoted as well).
#pragma once

#include <string_view>

namespace vantorel {

/// "^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,127}$"
bool is_valid_container_name(std::string_view name);

}  // namespace vantorel
