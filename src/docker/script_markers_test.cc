/*
 * Pins down the whole-line rule for markers, the cleaning of output shown to users, and the echo
 * command that prints a marker. The first two run tables of cases whose `what` text names the
 * failing row. The inputs are plain strings, so no engine or shell is needed.
 */
#include "docker/script_markers.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

TEST(ScriptMarkers, CountOnlyAsWholeLines) {
  struct Case {
    const char* what;
    std::string_view text;
    bool found;
  };
  // The refused rows hold the marker's exact text but have something else on the same line, before
  // it, after it or behind a carriage return.
  const Case cases[] = {
      {"alone", "__NO_DOCKER__", true},
      {"a line among others", "noise\n__NO_DOCKER__\nmore", true},
      {"with a carriage return", "noise\r\n__NO_DOCKER__\r\n", true},
      {"inside a mount path", "/m|true|img||/srv/__NO_DOCKER__/Qwen>/model;|[]", false},
      {"at a line's start only", "__NO_DOCKER__ said the engine", false},
      {"at a line's end only", "engine says __NO_DOCKER__\n", false},
      {"a carriage return inside the line", "__NO_DOCKER__\rx\n", false},
      {"first inside text, then alone", "x__NO_DOCKER__\n__NO_DOCKER__\n", true},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_marker_line(c.text, kNoEngineMarker), c.found) << c.what;
  }
  // "x__STATUS__" and its line feed take 12 characters, so the first whole-line match starts at
  // 12.
  EXPECT_EQ(find_marker_line("x__STATUS__\n__STATUS__\nrest", kListingStatusMarker), 12u);
  // Starting at 1 skips the match at 0; the next line begins after 10 marker characters and a line
  // feed.
  EXPECT_EQ(find_marker_line("__STATUS__\n__STATUS__\n", kListingStatusMarker, 1), 11u);
}

TEST(ScriptMarkers, TextForUserDropsMarkersAndRepeatedLines) {
  const std::string down = "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?";
  struct Case {
    const char* what;
    std::string output;
    std::string shown;
  };
  const Case cases[] = {
      {"the daemon down under the listing", "__STATUS__\n" + down + "\n" + down + "\n", down},
      {"each marker", "__MODEL_STATUS__\n__DOCKER_FAILED__\r\n__NO_DOCKER__\n__LOG__\n__END_LOG__\n__NO_DIR__\nok", "ok"},
      {"a repeat after a marker between is still a repeat", "a\n__STATUS__\na\nb", "a\nb"},
      {"repeats further apart stay", "a\nb\na", "a\nb\na"},
      {"text around markers stays as written", "  x __STATUS__ y\n\tz  ", "x __STATUS__ y\n\tz"},
      {"blank lines stay inside the text", "a\n\n\nb", "a\n\n\nb"},
      {"nothing but markers", "__STATUS__\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_for_user(c.output), c.shown) << c.what;
  }
}

TEST(ScriptMarkers, EchoPrintsTheMarkerAsALine) {
  EXPECT_EQ(marker_echo(kListingStatusMarker), "echo \"__STATUS__\"");
}

}  // namespace
}  // namespace vantorel
