// A server survey: several scripts that would each be a run of their own,
// sent as one run. Each part runs in a subshell of its own; after its
// output the survey prints an end line holding its marker, then its error
// text and an end line holding the marker and the part's exit status.
// The reader cuts the output back into one result per part, so every part
// is read by the same reader its own run would be read by.
//
// The marker carries a nonce chosen for each survey, so no text a part
// prints (a folder name, a tool's message) can pass for the end of a part.
//
// Thread rules: pure functions, safe anywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "exec/script_runner.h"

namespace vantorel {

/// One part of a survey.
struct SurveyPart {
  /// Runs in the survey's own shell just before the part, so a part can
  /// leave a choice (a variable) for the parts after it.
  std::string prelude;
  /// The part's script, exactly as it would be sent alone.
  std::string script;
};

/// A marker no part can foresee: the marker-line prefix and a fresh nonce.
std::string new_survey_marker();

/// The one script that runs `parts` in order, each framed by `marker`.
std::string survey_script(const std::vector<SurveyPart>& parts, std::string_view marker);

/// One result per part, in order, from the survey's run. A part that did
/// not report (the run timed out, or never started: ssh could not log in)
/// gets the run's remaining text and the run's exit status (-1 when the
/// run itself exited 0), as a run of its own cut short would.
std::vector<RunResult> read_survey(const RunResult& run, std::string_view marker, std::size_t parts);

}  // namespace vantorel
