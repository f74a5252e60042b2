/*
 * Turns captured script output into status replies without a server or an engine. Printed
 * assembles the text of one poll from its fields, status_of parses that text and then judges it,
 * and reply_of and error_of flatten the result into a JSON value or a message that a test can
 * compare. A test typically changes one field between checks, so a differing reply can be traced
 * to that field. Line trimming, time parsing and shell quoting are checked by direct calls.
 */
#include "commands/model_status_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantorel {
namespace {

using ::testing::HasSubstr;

// Serves as folder, served model name and parse argument alike. Its capital letter matters: the
// containers below are called "qwen", so a mix-up of container name and served name shows.
constexpr const char* kModel = "Qwen";

// An inspect line of the listing for a container of the folder /srv/models/<folder>.
std::string inspect_line(const std::string& name, bool running, const std::string& port,
                         const std::string& folder = kModel) {
  // For ("qwen", true, "8001") the record starts
  // "/qwen|true|vllm:test|8001,|/srv/models/Qwen>/model;|". The comma ends a port and the
  // semicolon ends a mount, so both fields can hold lists.
  return "/" + name + "|" + (running ? "true" : "false") + "|vllm:test|" + port + ",|/srv/models/" + folder +
         ">/model;|[\"--model\",\"/model\",\"--served-model-name\",\"" + folder + "\"]\n";
}

// What the status script prints, from the listing to the log.
struct Printed {
  // Left empty, this is a listing that found no container.
  std::string inspect;
  std::string pick = "-";
  std::string probe;               ///< line printed when the pick runs
  std::optional<std::string> log;  ///< printed when set
  std::string listing_status = "0";

  // The clock is fixed at 1800000100, 100 seconds after kStarted, which is where the expected
  // upSeconds of 100 comes from.
  std::string text() const {
    std::string out = inspect + "__STATUS__\n" + "\n__MODEL_STATUS__\nlisting " + listing_status +
                      "\nnow 1800000100\npick " + pick + "\n";
    // An empty probe drops the line, while "probe " prints one with an empty answer. The first
    // suits a container that does not run, the second a port where nothing answers.
    if (!probe.empty()) out += probe + "\n";
    // A log that is set but empty still prints both markers. Leaving it unset drops the whole
    // section.
    if (log) out += "__LOG__\n" + *log + "\n__END_LOG__\n";
    return out;
  }
};

std::variant<ModelStatus, std::string> status_of(const std::string& output, const std::string& host = "gpu1") {
  auto parsed = parse_model_status_output(output, kModel);
  if (auto* error = std::get_if<std::string>(&parsed)) return *error;
  return model_status_from_output(std::get<StatusOutput>(parsed), kModel, host);
}

// An error becomes a JSON string instead of an object, so a failed dump comparison shows the
// message.
Json reply_of(const std::string& output) {
  auto status = status_of(output);
  if (auto* error = std::get_if<std::string>(&status)) return "ERROR: " + *error;
  return to_json(std::get<ModelStatus>(status));
}

// The fallback text lets a matcher fail with readable output when a status came back where an
// error was expected.
std::string error_of(const std::string& output) {
  auto status = status_of(output);
  auto* error = std::get_if<std::string>(&status);
  return error ? *error : "(no error)";
}

// 2027-01-15T08:00:00Z is 1800000000 seconds after the epoch.
constexpr const char* kStarted = "2027-01-15T08:00:00.123456789Z";

TEST(ModelStatusReport, EachStageWithEveryKeyInOrder) {
  // The one container listed belongs to another folder and the pick is "-", so both sides agree
  // that there is none.
  Printed absent;
  absent.inspect = inspect_line("other", true, "8001", "Other");
  EXPECT_EQ(reply_of(absent.text()).dump(),
            R"({"stage":"absent","container":null,"endpoint":null,"upSeconds":null,"exitCode":null,)"
            R"("diagnosis":null,"logTail":""})");

  // Docker's zero start time and exit code 0 are present in the pick, yet both reply fields must
  // be null because nothing has run.
  Printed created;
  created.inspect = inspect_line("qwen", false, "8001");
  created.pick = "1|qwen|false|created|0001-01-01T00:00:00Z|0|8001";
  EXPECT_EQ(reply_of(created.text()).dump(),
            R"({"stage":"created","container":"qwen","endpoint":null,"upSeconds":null,"exitCode":null,)"
            R"("diagnosis":null,"logTail":""})");

  Printed starting;
  starting.inspect = inspect_line("qwen", true, "8001");
  starting.pick = std::string("0|qwen|true|running|") + kStarted + "|0|8001";
  starting.probe = "probe ";  // nothing answers yet
  starting.log = "loading model from /model\nloading weights";
  EXPECT_EQ(reply_of(starting.text()).dump(),
            R"({"stage":"starting","container":"qwen","endpoint":"http://gpu1:8001/v1","upSeconds":100,)"
            R"("exitCode":null,"diagnosis":null,"logTail":"loading model from /model\nloading weights"})");

  // The copy keeps the log of the starting case, so the empty logTail shows that a ready reply
  // drops a log even when one was printed.
  Printed ready = starting;
  ready.probe = R"(probe {"object":"list","data":[{"id":"Qwen","object":"model"}]})";
  EXPECT_EQ(reply_of(ready.text()).dump(),
            R"({"stage":"ready","container":"qwen","endpoint":"http://gpu1:8001/v1","upSeconds":100,)"
            R"("exitCode":null,"diagnosis":null,"logTail":""})");

  Printed exited;
  exited.inspect = inspect_line("qwen", false, "8001");
  // The pick reads rank, name, running, state, start time, exit code and port. Rank 0 stands for
  // running and 1 for not running.
  exited.pick = std::string("1|qwen|false|exited|") + kStarted + "|137|8001";
  exited.log = "INFO loading\ntorch.OutOfMemoryError: CUDA out of memory.";
  Json reply = reply_of(exited.text());
  EXPECT_EQ(reply["stage"], "exited");
  EXPECT_EQ(reply["exitCode"], 137);
  EXPECT_EQ(reply["endpoint"], nullptr);
  EXPECT_EQ(reply["upSeconds"], nullptr);
  EXPECT_THAT(reply["diagnosis"].get<std::string>(), HasSubstr("The GPU ran out of memory"));
  EXPECT_EQ(reply["logTail"], "INFO loading\ntorch.OutOfMemoryError: CUDA out of memory.");
}

TEST(ModelStatusReport, ReadyOnlyWhenTheServedNameIsListed) {
  Printed printed;
  printed.inspect = inspect_line("qwen", true, "8001");
  printed.pick = std::string("0|qwen|true|running|") + kStarted + "|0|8001";
  printed.log = "";
  // In turn: another id, the right id in the wrong case, an answer that is not JSON, "data" that
  // is no list, and a list without the enclosing object. The last two contain the exact name, so a
  // plain text search would wrongly say ready.
  for (const char* probe : {R"(probe {"data":[{"id":"Other"}]})", R"(probe {"data":[{"id":"qwen"}]})",
                            "probe <html>502 Bad Gateway</html>", R"(probe {"data":"Qwen"})",
                            R"(probe [{"id":"Qwen"}])"}) {
    printed.probe = probe;
    EXPECT_EQ(reply_of(printed.text())["stage"], "starting") << probe;
  }
  // Without a port the container still counts as starting, whereas a missing web client is an
  // error, since readiness cannot be determined at all.
  printed.probe = "probe-no-port";
  Json no_port = reply_of(printed.text());
  EXPECT_EQ(no_port["stage"], "starting");
  printed.probe = "probe-no-client";
  EXPECT_THAT(error_of(printed.text()), HasSubstr("neither curl nor wget"));
}

TEST(ModelStatusReport, TheContainerIsTheOneStartModelWouldTake) {
  // Two containers of the folder: the running one comes first in the listing.
  Printed printed;
  // The stopped container is printed first, so taking the first record of the text would fail
  // here.
  printed.inspect = inspect_line("qwen-2", false, "8002") + inspect_line("qwen", true, "8001");
  printed.pick = std::string("0|qwen|true|running|") + kStarted + "|0|8001";
  printed.probe = "probe ";
  printed.log = "";
  EXPECT_EQ(reply_of(printed.text())["container"], "qwen");
  // A script that picked another container (the listing changed between its
  // two reads) gives an error, never the other container's stage.
  printed.pick = "1|qwen-2|false|exited||1|8002";
  printed.probe.clear();
  EXPECT_THAT(error_of(printed.text()), HasSubstr("changed while they were read"));
  // The listing is empty but the pick names a container. That contradiction must not be reported
  // as "absent".
  Printed vanished;
  vanished.pick = "1|qwen|false|exited||1|8002";
  vanished.log = "";
  EXPECT_THAT(error_of(vanished.text()), HasSubstr("changed while they were read"));
}

TEST(ModelStatusReport, WhatALogPrintsCannotChangeTheStage) {
  Printed printed;
  printed.inspect = inspect_line("qwen", false, "8001");
  printed.pick = std::string("1|qwen|false|exited|") + kStarted + "|3|8001";
  // The log imitates the script's markers, including an early end marker, and finishes with a
  // probe line that would mean ready.
  printed.log = "__NO_DOCKER__\n__MODEL_STATUS__\npick -\n__END_LOG__\n__LOG__\nprobe {\"data\":[{\"id\":\"Qwen\"}]}";
  Json reply = reply_of(printed.text() + "warning: printed by ssh after the script\n");
  EXPECT_EQ(reply["stage"], "exited");
  EXPECT_EQ(reply["exitCode"], 3);
  // Equality with the whole log means that reading stops neither at the first end marker nor runs
  // on into the ssh warning.
  EXPECT_EQ(reply["logTail"], *printed.log);
}

TEST(ModelStatusReport, TheLogTailKeepsTheLastFortyLines) {
  std::string log;
  for (int i = 1; i <= 45; ++i) log += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(last_lines(log, 40).substr(0, 7), "line 6\n");
  EXPECT_EQ(last_lines("a\nb\n\n", 40), "a\nb");
  EXPECT_EQ(last_lines("", 40), "");
}

TEST(ModelStatusReport, OutputThatIsNotTheScriptsGivesAClearError) {
  EXPECT_EQ(error_of("__NO_DOCKER__\n"), "Docker is not available on this machine.");
  EXPECT_EQ(error_of(""), "Could not read the status of Qwen: the server gave no answer.");
  EXPECT_EQ(error_of("ssh: connect to host gpu1 port 22: Connection refused\n"),
            "Could not read the status of Qwen: ssh: connect to host gpu1 port 22: Connection refused");
  // A daemon that does not answer: the listing is empty but failed.
  EXPECT_EQ(error_of("__STATUS__\nCannot connect to the Docker daemon at unix:///x.sock.\n"
                     "\n__MODEL_STATUS__\nlisting 1\nnow 1\npick -\n"),
            "Could not read the status of Qwen: Cannot connect to the Docker daemon at unix:///x.sock.");

  // An inspect record in a form the listing cannot read: the list may miss
  // the folder's container, so it proves no "absent".
  EXPECT_THAT(error_of("qwen|true|vllm:test|8001,|/srv/models/Qwen>/model;|[]\n__STATUS__\nqwen|Up 3 minutes\n"
                       "\n__MODEL_STATUS__\nlisting 0\nnow 1\npick -\n"),
              HasSubstr("not in the expected form"));

  Printed whole;
  whole.inspect = inspect_line("qwen", true, "8001");
  whole.pick = std::string("0|qwen|true|running|") + kStarted + "|0|8001";
  whole.probe = "probe ";
  whole.log = "loading";
  const std::string text = whole.text();
  // Cut anywhere inside the section (a run that timed out): never a stage.
  const size_t section = text.find("\n__MODEL_STATUS__");
  // The timeout text is glued on without a newline, so it also lands in the middle of markers and
  // fields. The last cut falls just before the log text, where the log is opened but not closed.
  for (size_t cut = section + 1; cut < text.find("loading"); ++cut) {
    EXPECT_THAT(error_of(text.substr(0, cut) + "SSH command timed out"), HasSubstr("Could not read the status"))
        << cut;
  }
  std::string bad_pick = text;
  // Six characters, "pick 0", are replaced, giving a rank that is neither 0 nor 1.
  bad_pick.replace(bad_pick.find("pick 0|qwen"), 6, "pick 7");
  EXPECT_THAT(error_of(bad_pick), HasSubstr("not in the expected form"));
}

TEST(ModelStatusReport, DockerTimesAndUpSeconds) {
  EXPECT_EQ(docker_time_seconds("1970-01-01T00:00:00Z"), 0);
  // The half second is dropped, not rounded up.
  EXPECT_EQ(docker_time_seconds("2027-01-15T08:00:00.5Z"), 1800000000);
  // One second into the day after 29 February 2000, so a missed leap day would be off by 86400.
  EXPECT_EQ(docker_time_seconds("2000-03-01T00:00:01Z"), 951868801);
  EXPECT_FALSE(docker_time_seconds("2027-01-15 08:00:00Z"));
  EXPECT_FALSE(docker_time_seconds("2027-01-15T08:00:00+01:00"));
  EXPECT_FALSE(docker_time_seconds("2027-13-15T08:00:00Z"));
  EXPECT_FALSE(docker_time_seconds(""));
}

TEST(ModelStatusReport, TheScriptQuotesTheFolderName) {
  std::string script = model_status_script("it's $(reboot)");
  // The quote in the name closes the quoted text, is escaped, and opens it again, which leaves
  // $(reboot) as plain characters.
  EXPECT_THAT(script, HasSubstr("m='it'\\''s $(reboot)'\n"));
}

}  // namespace
}  // namespace vantorel
