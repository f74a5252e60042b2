/*
 * Feeds hand-written status script output through parse_model_status_output and
 * model_status_from_output and checks the stage, the reply's JSON or the error sentence. The
 * record function builds one container line, Printed sets it into a whole run, and status_of takes
 * that text through both steps, stopping at the first error. The tests then look at the result
 * through reply_of or error_of. Nothing here starts a container or contacts a server, and both
 * clock readings are constants, so the up time is the same on each run.
 */
#include "models/model_status_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantorel {
namespace {

using ::testing::HasSubstr;

// Serves as folder name and, by default, as served name. The containers are called "qwen" in lower
// case, so code that mixes up the two names fails a test.
constexpr const char* kModel = "Qwen";

// 2027-01-15T08:00:00Z is 1800000000 seconds after the epoch.
constexpr const char* kStarted = "2027-01-15T08:00:00.123456789Z";

// A record line of a container of the folder /srv/models/<folder>.
std::string record(const std::string& name, const std::string& state, const std::string& port,
                   const std::string& folder = kModel, const std::string& exit_code = "0") {
  const bool running = state == "running";
  // Docker reports year 1 as the start time of a container that has never run.
  const std::string started = state == "created" ? "0001-01-01T00:00:00Z" : kStarted;
  // The state fields lead, the listing's own record runs from the name to the argument array, and
  // the /model source comes last. The name carries a slash that the reply drops, and ports and
  // mounts each end in a separator: "8001," and "/srv/models/Qwen>/model;".
  return "R|" + state + "|" + started + "|" + exit_code + "|/" + name + "|" + (running ? "true" : "false") +
         "|vllm:test|" + port + ",|/srv/models/" + folder + ">/model;|[\"--model\",\"/model\",\"--served-model-name\",\"" +
         folder + "\"]|/srv/models/" + folder + "\n";
}

// What the status script prints, from its section marker to the log.
struct Printed {
  std::string records;
  // "-" means that the script chose no container.
  std::string pick = "-";
  std::string probe;               ///< line printed when the pick runs
  std::optional<std::string> log;  ///< printed when set; "no-log" otherwise

  std::string text() const {
    // The server's clock stands 100 seconds after kStarted: 1800000100 - 1800000000 gives the
    // upSeconds of 100 expected below.
    std::string out = "__MODEL_STATUS__\nnow 1800000100\n" + records + "pick " + pick + "\n";
    // The script exits after "pick -", so a probe or log set here is left out too.
    if (pick == "-") return out;
    if (!probe.empty()) out += probe + "\n";
    // The line feed after the log matches the script's bare echo, which puts the closing marker on
    // its own line even when the log lacks a final line feed.
    return out + (log ? "__LOG__\n" + *log + "\n__END_LOG__\n" : "no-log\n");
  }
};

// Parser errors and decision errors come back in the same string alternative, so a test need not
// know which step refused the output.
std::variant<ModelStatus, std::string> status_of(const std::string& output, const std::string& host = "gpu1") {
  auto parsed = parse_model_status_output(output, kModel);
  if (auto* error = std::get_if<std::string>(&parsed)) return *error;
  return model_status_from_output(std::get<StatusOutput>(parsed), kModel, host);
}

// An error becomes a JSON string, so a failed comparison of the dump shows its message.
Json reply_of(const std::string& output) {
  auto status = status_of(output);
  if (auto* error = std::get_if<std::string>(&status)) return "ERROR: " + *error;
  return to_json(std::get<ModelStatus>(status));
}

// A run that wrongly succeeds yields "(no error)", which matches none of the expected messages.
std::string error_of(const std::string& output) {
  auto status = status_of(output);
  auto* error = std::get_if<std::string>(&status);
  return error ? *error : "(no error)";
}

TEST(ModelStatusReport, EachStageWithEveryKeyInOrder) {
  Printed absent;
  // The server does have a running container, but it mounts another folder, so it must not count.
  absent.records = record("other", "running", "8001", "Other");
  EXPECT_EQ(reply_of(absent.text()).dump(),
            R"({"stage":"absent","container":null,"endpoint":null,"upSeconds":null,"exitCode":null,)"
            R"("diagnosis":null,"logTail":""})");
  Printed none;
  EXPECT_EQ(reply_of(none.text())["stage"], "absent");

  Printed created;
  created.records = record("qwen", "created", "8001");
  created.pick = "qwen";
  EXPECT_EQ(reply_of(created.text()).dump(),
            R"({"stage":"created","container":"qwen","endpoint":null,"upSeconds":null,"exitCode":null,)"
            R"("diagnosis":null,"logTail":""})");

  Printed starting;
  starting.records = record("qwen", "running", "8001");
  starting.pick = "qwen";
  // The trailing space matters: this is a probe that got an empty answer, whereas an empty string
  // would print no probe line at all.
  starting.probe = "probe ";  // nothing answers yet
  starting.log = "loading model from /model\nloading weights";
  EXPECT_EQ(reply_of(starting.text()).dump(),
            R"({"stage":"starting","container":"qwen","endpoint":"http://gpu1:8001/v1","upSeconds":100,)"
            R"("exitCode":null,"diagnosis":null,"logTail":"loading model from /model\nloading weights"})");

  Printed ready = starting;
  ready.probe = R"(probe {"object":"list","data":[{"id":"Qwen","object":"model"}]})";
  // The script reads no log once the answer lists the folder's name, so the tail is empty.
  ready.log.reset();
  EXPECT_EQ(reply_of(ready.text()).dump(),
            R"({"stage":"ready","container":"qwen","endpoint":"http://gpu1:8001/v1","upSeconds":100,)"
            R"("exitCode":null,"diagnosis":null,"logTail":""})");

  Printed exited;
  exited.records = record("qwen", "exited", "8001", kModel, "137");
  exited.pick = "qwen";
  exited.log = "INFO loading\ntorch.OutOfMemoryError: CUDA out of memory.";
  Json reply = reply_of(exited.text());
  EXPECT_EQ(reply["stage"], "exited");
  EXPECT_EQ(reply["exitCode"], 137);
  EXPECT_EQ(reply["endpoint"], nullptr);
  // The record still holds a valid start time, but up time is given only while the container runs.
  EXPECT_EQ(reply["upSeconds"], nullptr);
  EXPECT_THAT(reply["diagnosis"].get<std::string>(), HasSubstr("The GPU ran out of memory"));
  EXPECT_EQ(reply["logTail"], "INFO loading\ntorch.OutOfMemoryError: CUDA out of memory.");
}

TEST(ModelStatusReport, ReadyOnlyWhenTheServedNameIsListed) {
  Printed printed;
  printed.records = record("qwen", "running", "8001");
  printed.pick = "qwen";
  printed.log = "";
  // In turn: another name, the right name in the wrong case, a body that is not JSON, "data" as a
  // string instead of a list, and a list without the enclosing object.
  for (const char* probe : {R"(probe {"data":[{"id":"Other"}]})", R"(probe {"data":[{"id":"qwen"}]})",
                            "probe <html>502 Bad Gateway</html>", R"(probe {"data":"Qwen"})",
                            R"(probe [{"id":"Qwen"}])"}) {
    printed.probe = probe;
    EXPECT_EQ(reply_of(printed.text())["stage"], "starting") << probe;
  }
  printed.probe = "probe-no-port";
  Json no_port = reply_of(printed.text());
  EXPECT_EQ(no_port["stage"], "starting");
  printed.probe = "probe-no-client";
  printed.log.reset();
  // Without a client nothing can tell "starting" from "ready", so the result is an error and not a
  // stage.
  EXPECT_THAT(error_of(printed.text()), HasSubstr("neither curl nor wget"));

  // The script skips the log of an answer that names the folder; when the
  // container serves another name, that answer is still "starting".
  Printed other_name;
  other_name.records = "R|running|" + std::string(kStarted) +
                       "|0|/qwen|true|img|8001,|/srv/models/Qwen>/model;|[\"--served-model-name\",\"Big\"]|/srv/models/Qwen\n";
  other_name.pick = "qwen";
  other_name.probe = R"(probe {"data":[{"id":"Qwen"}]})";
  EXPECT_EQ(reply_of(other_name.text())["stage"], "starting");
  EXPECT_EQ(reply_of(other_name.text())["logTail"], "");
  other_name.probe = R"(probe {"data":[{"id":"Big"}]})";
  EXPECT_EQ(reply_of(other_name.text())["stage"], "ready");
}

TEST(ModelStatusReport, TheContainerIsTheOneStartModelWouldTake) {
  // Two containers of the folder: the running one is taken, wherever its record is.
  Printed printed;
  // The exited container comes first, so taking the first match would fail.
  printed.records = record("a-qwen", "exited", "8002") + record("qwen", "running", "8001") +
                    record("b-other", "running", "8003", "Other");
  printed.pick = "qwen";
  printed.probe = "probe ";
  printed.log = "";
  EXPECT_EQ(reply_of(printed.text())["container"], "qwen");
  // A script that read the records otherwise gives an error, never the
  // other container's stage.
  printed.pick = "a-qwen";
  // An exited pick gets no probe line, so the output is well formed and only the choice of
  // container disagrees.
  printed.probe.clear();
  EXPECT_THAT(error_of(printed.text()), HasSubstr("not in the expected form"));
  printed.pick = "b-other";
  printed.probe = "probe ";
  EXPECT_THAT(error_of(printed.text()), HasSubstr("not in the expected form"));
  Printed vanished;
  // The records alone would give "absent", but the pick names a container, and that contradiction
  // must be an error.
  vanished.records = record("other", "exited", "8001", "Other");
  vanished.pick = "other";
  vanished.log = "";
  EXPECT_THAT(error_of(vanished.text()), HasSubstr("not in the expected form"));
}

TEST(ModelStatusReport, WhatALogPrintsCannotChangeTheStage) {
  Printed printed;
  printed.records = record("qwen", "exited", "8001", kModel, "3");
  printed.pick = "qwen";
  // The log holds the script's own markers, including a closing one. Getting it back whole
  // requires the last closing marker to end it, and the text added after that marker must be
  // dropped.
  printed.log = "__NO_DOCKER__\n__MODEL_STATUS__\npick -\n__END_LOG__\n__LOG__\nprobe {\"data\":[{\"id\":\"Qwen\"}]}";
  Json reply = reply_of(printed.text() + "warning: printed by ssh after the script\n");
  EXPECT_EQ(reply["stage"], "exited");
  EXPECT_EQ(reply["exitCode"], 3);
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
  // The engine's complaint, from the listing or the inspect.
  EXPECT_EQ(error_of("Cannot connect to the Docker daemon at unix:///x.sock.\n__DOCKER_FAILED__\n"),
            "Could not read the status of Qwen: Cannot connect to the Docker daemon at unix:///x.sock.");
  // With no complaint before the marker there is nothing to quote, so the general message is used.
  EXPECT_THAT(error_of("__DOCKER_FAILED__\n"), HasSubstr("not in the expected form"));

  // A record that the listing's rule cannot read: the list may miss the
  // folder's container, so it proves no "absent".
  for (const char* unreadable :
       {"R|running|x|0|qwen|true|vllm:test|8001,|/srv/models/Qwen>/model;|[]|/srv/models/Qwen\n",
        "R|running|x|0\n", "R|exited|x|0|/qwen|false|img|8001,|/srv/models/Qwen>/model;|[]|x\n"
                            "R|exited|x|0|/qwen|false|img|8001,|/srv/models/Qwen>/model;|[]|x\n"}) {
    // The records lack the slash before the name, stop after four fields, or give one name twice,
    // which the map of states by name cannot hold. The pick stays "-", so a bad record skipped in
    // silence could pass for "absent".
    Printed printed;
    printed.records = unreadable;
    EXPECT_THAT(error_of(printed.text()), HasSubstr("not in the expected form")) << unreadable;
  }
  // The engine's warnings between records are not records.
  Printed warned;
  // The warning has bars like a record but no "R|" at its start.
  warned.records = "WARNING: a | b | c | d | e | f\n" + record("qwen", "created", "8001");
  warned.pick = "qwen";
  EXPECT_EQ(reply_of(warned.text())["stage"], "created");

  Printed whole;
  whole.records = record("qwen", "running", "8001");
  whole.pick = "qwen";
  whole.probe = "probe ";
  whole.log = "loading";
  const std::string text = whole.text();
  // Cut anywhere inside the section (a run that timed out): never a stage.
  for (size_t cut = 0; cut < text.find("loading"); ++cut) {
    EXPECT_THAT(error_of(text.substr(0, cut) + "SSH command timed out"), HasSubstr("Could not read the status"))
        << cut;
  }
  std::string bad_pick = text;
  // The nine characters of "pick qwen" become a pick that has no record.
  bad_pick.replace(bad_pick.find("pick qwen"), 9, "pick qwen2");
  EXPECT_THAT(error_of(bad_pick), HasSubstr("not in the expected form"));
}

TEST(ModelStatusReport, DockerTimesAndUpSeconds) {
  EXPECT_EQ(docker_time_seconds("1970-01-01T00:00:00Z"), 0);
  // The fraction is cut off, not rounded up.
  EXPECT_EQ(docker_time_seconds("2027-01-15T08:00:00.5Z"), 1800000000);
  // This date counts 29 February 2000: 11017 days of 86400 seconds, plus 1.
  EXPECT_EQ(docker_time_seconds("2000-03-01T00:00:01Z"), 951868801);
  // The refused forms are a space for the "T", an offset in place of "Z", month 13 and empty text.
  EXPECT_FALSE(docker_time_seconds("2027-01-15 08:00:00Z"));
  EXPECT_FALSE(docker_time_seconds("2027-01-15T08:00:00+01:00"));
  EXPECT_FALSE(docker_time_seconds("2027-13-15T08:00:00Z"));
  EXPECT_FALSE(docker_time_seconds(""));
}

}  // namespace
}  // namespace vantorel
