// Known reasons a model server dies while it loads, recognised in the last
// lines of its log and explained in one sentence the user can act on.
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

/// The sentence of the first table row any of whose texts occurs in `log`
/// (ignoring ASCII case, rows in a fixed order), or nothing.
std::optional<std::string> diagnose_startup_failure(std::string_view log);

}  // namespace vantorel
