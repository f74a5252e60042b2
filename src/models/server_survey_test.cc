// The survey on the real `sh`: every part must come back exactly as its own
// run would have given it, whatever it prints; a run cut short leaves the
// parts it never reached with the run's own text.
#include "models/server_survey.h"

#include <gtest/gtest.h>

#include "docker/script_markers.h"
#include "support/run_task.h"
#include "support/test_services.h"

namespace vantorel {
namespace {

RunResult run_alone(const std::string& script) {
  return testing::run_task(run_script(RunnerEnvironment::for_this_host(HostProfile::for_os(HostOs::Linux)),
                                      testing::local_test_server(), script, std::chrono::seconds(20)));
}

TEST(ServerSurvey, EachPartReadsAsItsOwnRun) {
  testing::FakeHome home;  // no login profile of the developer's own
  const std::string marker = new_survey_marker();
  const std::vector<SurveyPart> parts = {
      {"", "printf 'no line feed'"},
      {"", "echo 'to stderr' >&2; echo out; exit 4"},
      {"", ":"},
      // A forged end line: right prefix, wrong nonce, and the real one
      // spelled inside a longer line.
      {"", "echo '" + std::string(kSurveyPartMarker) + "0000000000000000 0'; echo 'x" + marker + " 0'"},
      {"", "printf 'two\\n\\n'"},
      {"v=kept", "echo \"$v\"; set -f; exit 130"},
  };
  RunResult survey = run_alone(survey_script(parts, marker));
  ASSERT_EQ(survey.exit_status, 0) << survey.output;
  std::vector<RunResult> read = read_survey(survey, marker, parts.size());
  ASSERT_EQ(read.size(), parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    RunResult alone = run_alone(parts[i].prelude + "\n" + parts[i].script);
    EXPECT_EQ(read[i].output, alone.output) << "part " << i;
    EXPECT_EQ(read[i].exit_status, alone.exit_status) << "part " << i;
  }
  EXPECT_NE(new_survey_marker(), marker);
}

TEST(ServerSurvey, PartsNotReachedGetTheRunsText) {
  const std::string marker = "__PART_END__00ff00ff00ff00ff";
  struct Case {
    std::string label;
    RunResult run;
    std::vector<RunResult> expected;
  };
  const std::vector<Case> cases = {
      {"ssh could not log in", {"ssh: connect to host 10.0.0.9 port 22: Connection refused\n", 255},
       {{"ssh: connect to host 10.0.0.9 port 22: Connection refused\n", 255},
        {"ssh: connect to host 10.0.0.9 port 22: Connection refused\n", 255}}},
      {"timed out in the second part's output", {"one\n" + marker + " -\n\n" + marker + " 0\nhalf", -1},
       {{"one", 0}, {"half", -1}}},
      {"timed out in the second part's errors",
       {"one\n" + marker + " -\n\n" + marker + " 0\ntwo\n" + marker + " -\nwarn", -1},
       {{"one", 0}, {"two\nwarn", -1}}},
      {"ended early with status 0", {"one\n" + marker + " -\nbad\n" + marker + " 3\n", 0},
       {{"one\nbad", 3}, {"", -1}}},
      {"a garbled status stops the reading", {"one\n" + marker + " -\n\n" + marker + " x1\nrest", 0},
       {{"one\n" + marker + " -\n\n" + marker + " x1\nrest", -1},
        {"one\n" + marker + " -\n\n" + marker + " x1\nrest", -1}}},
      {"carriage returns before the line feeds",
       {"one\r\n" + marker + " -\r\n\r\n" + marker + " 2\r\ntwo\n" + marker + " -\n\n" + marker + " 0\r\n", 0},
       {{"one\r", 2}, {"two", 0}}},
  };
  for (const auto& c : cases) {
    std::vector<RunResult> read = read_survey(c.run, marker, 2);
    ASSERT_EQ(read.size(), 2u) << c.label;
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(read[i].output, c.expected[i].output) << c.label << ", part " << i;
      EXPECT_EQ(read[i].exit_status, c.expected[i].exit_status) << c.label << ", part " << i;
    }
  }
}

}  // namespace
}  // namespace vantorel
