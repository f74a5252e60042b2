#include "models/server_survey.h"

#include <charconv>
#include <utility>
#include <random>

#include "docker/script_markers.h"

namespace vantorel {

std::string new_survey_marker() {
  static thread_local std::mt19937_64 bits{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t value = bits();
  std::string nonce(16, '0');
  for (char& digit : nonce) {
    digit = kHex[value & 15];
    value >>= 4;
  }
  return std::string(kSurveyPartMarker) + nonce;
}

// A part's output stream goes straight through (descriptor 3 is the
// survey's own output); its error stream is held and printed after it, so
// the two are joined the way a run of their own joins them. The `x` keeps
// the error text's own trailing line feeds through the substitution. Each
// blank `echo` puts a marker on a line of its own whatever came before it;
// the reader takes exactly that one line feed back off.
std::string survey_script(const std::vector<SurveyPart>& parts, std::string_view marker) {
  const std::string mark(marker);
  std::string script = "exec 3>&1\n";
  for (const auto& part : parts) {
    if (!part.prelude.empty()) script += part.prelude + "\n";
    script += "err=$( { (\n" + part.script +
              "\n) 2>&1 1>&3 3>&- </dev/null; s=$?; printf x; exit $s; } ); st=$?\n"
              "echo; echo '" + mark + " -'\n"
              "printf '%s' \"${err%x}\"; echo; echo \"" + mark + " $st\"\n";
  }
  return script;
}

namespace {

// Where the line "<marker> " + `tail` + rest starts (at its leading line
// feed), from `from` on; npos when there is none.
std::size_t find_end_line(std::string_view output, std::string_view marker, std::size_t from) {
  std::string end;
  end.reserve(marker.size() + 2);
  end.append(1, '\n').append(marker).append(1, ' ');
  return output.find(end, from);
}

// The rest of the line after "\n<marker> " at `at`, without a carriage
// return, and where the next line starts.
std::pair<std::string_view, std::size_t> end_line_rest(std::string_view output, std::string_view marker,
                                                       std::size_t at) {
  std::size_t from = at + marker.size() + 2;
  std::size_t line_end = output.find('\n', from);
  std::string_view rest = output.substr(from, line_end == std::string_view::npos ? std::string_view::npos
                                                                                  : line_end - from);
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  return {rest, line_end == std::string_view::npos ? output.size() : line_end + 1};
}

}  // namespace

std::vector<RunResult> read_survey(const RunResult& run, std::string_view marker, std::size_t parts) {
  std::vector<RunResult> results;
  const std::string_view output = run.output;
  const std::int32_t cut_short = run.exit_status == 0 ? -1 : run.exit_status;
  std::size_t from = 0;
  while (results.size() < parts) {
    std::size_t out_end = find_end_line(output, marker, from);
    if (out_end == std::string_view::npos) break;
    auto [dash, err_from] = end_line_rest(output, marker, out_end);
    if (dash != "-") break;
    const std::string_view out = output.substr(from, out_end - from);
    std::size_t err_end = find_end_line(output, marker, err_from);
    if (err_end == std::string_view::npos) {
      // Cut short while the part ran: what it printed, and the run's end.
      results.push_back(RunResult{compose_output(out, output.substr(err_from)), cut_short});
      from = output.size();
      break;
    }
    auto [number, next] = end_line_rest(output, marker, err_end);
    std::int32_t status = 0;
    auto [last, error] = std::from_chars(number.data(), number.data() + number.size(), status);
    // A shell's status is 0 to 255; anything else is not our end line.
    if (error != std::errc() || last != number.data() + number.size() || status < 0 || status > 255) break;
    results.push_back(RunResult{compose_output(out, output.substr(err_from, err_end - err_from)), status});
    from = next;
  }
  while (results.size() < parts) results.push_back(RunResult{std::string(output.substr(from)), cut_short});
  return results;
}

}  // namespace vantorel
