// Calendar arithmetic on UTC times given as text, for engine timestamps
// that come with an offset or must be shifted by whole seconds. The
// proleptic Gregorian calendar; no time zone database is involved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

/// Seconds since 1970-01-01T00:00:00 of the "YYYY-MM-DDTHH:MM:SS" opening
/// `text` (anything after it is ignored); null when it is not that shape.
std::optional<std::int64_t> epoch_seconds_of(std::string_view text);

/// "YYYY-MM-DDTHH:MM:SS" of a count of seconds since 1970.
std::string civil_time_of(std::int64_t epoch_seconds);

}  // namespace vantorel
