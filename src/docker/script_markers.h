// The marker lines our scripts print so that their readers can tell the
// script's own report from whatever the tools inside it wrote. Every marker
// is defined here, once; scripts print it with marker_echo and readers look
// for it with find_marker_line.
//
// One convention for all of them: a marker counts only as a whole line (a
// carriage return before its line feed allowed). Text that merely holds a
// marker, such as a mount path, a log line or an engine's message, never
// counts. Markers are ours, not the user's: text_for_user takes them out of
// anything shown.
//
// Thread rules: pure functions, safe anywhere.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace vantorel {

/// The engine's command is missing; nothing follows.
inline constexpr std::string_view kNoEngineMarker = "__NO_DOCKER__";
/// The container listing's inspect records end; the status lines follow.
inline constexpr std::string_view kListingStatusMarker = "__STATUS__";
/// The status script's listing or inspect failed; the engine's text is
/// beside it.
inline constexpr std::string_view kEngineFailedMarker = "__DOCKER_FAILED__";
/// The status script's own report starts.
inline constexpr std::string_view kModelStatusMarker = "__MODEL_STATUS__";
/// A container log starts and ends inside the status script's report.
inline constexpr std::string_view kLogStartMarker = "__LOG__";
inline constexpr std::string_view kLogEndMarker = "__END_LOG__";
/// The models directory does not exist.
inline constexpr std::string_view kNoDirectoryMarker = "__NO_DIR__";

/// The image status script's parts: the engine's inspect of the image (its
/// exit status, then its text), then the pull job (its state, then its
/// log). Text lines inside a part start with "|".
inline constexpr std::string_view kImageInspectMarker = "__IMAGE_INSPECT__";
inline constexpr std::string_view kPullJobMarker = "__PULL_JOB__";
/// What the pull script did; a failure at once is followed by the log.
inline constexpr std::string_view kPullStartedMarker = "__PULL_STARTED__";
inline constexpr std::string_view kPullJoinedMarker = "__PULL_JOINED__";
inline constexpr std::string_view kImagePresentMarker = "__IMAGE_PRESENT__";
inline constexpr std::string_view kPullFailedMarker = "__PULL_FAILED__";

/// Ends each part of a server survey; a nonce and the part's exit status
/// follow on the same line (see models/server_survey.h).
inline constexpr std::string_view kSurveyPartMarker = "__PART_END__";

/// Every marker line above.
inline constexpr std::array<std::string_view, 13> kScriptMarkers = {
    kNoEngineMarker,    kListingStatusMarker, kEngineFailedMarker, kModelStatusMarker, kLogStartMarker,
    kLogEndMarker,      kNoDirectoryMarker,   kImageInspectMarker, kPullJobMarker,     kPullStartedMarker,
    kPullJoinedMarker,  kImagePresentMarker,  kPullFailedMarker};

/// The shell line that prints `marker` on a line of its own.
std::string marker_echo(std::string_view marker);

/// Where the first line of `text` at or after `from` that is exactly
/// `marker` starts; npos when there is none.
std::size_t find_marker_line(std::string_view text, std::string_view marker, std::size_t from = 0);

/// Whether a line of `text` is exactly `marker`.
bool has_marker_line(std::string_view text, std::string_view marker);

/// `output` as the user may see it: marker lines left out, a line that
/// repeats the one just before it dropped (an engine that fails twice in
/// one script says the same sentence twice), the rest as written, trimmed.
std::string text_for_user(std::string_view output);

}  // namespace vantorel
