/*
 * Pins the text of the Docker listing script and checks how its output becomes container records.
 * Most tests pass hand-written output to parse_container_listing through parse_ok, which reports a
 * parse error as a test failure, and many build their inspect lines with the line helper. The last
 * test goes through read_container_listing, where the exit status and the output together decide
 * the state and whether the list is complete. No engine is run: the input is text built in the
 * tests.
 */
#include "docker/container_listing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantorel {
namespace {

// A fatal ASSERT cannot be used in a function that returns a value, so an error is recorded with
// ADD_FAILURE and the test goes on with an empty list.
std::vector<ContainerInfo> parse_ok(std::string_view output) {
  auto parsed = parse_container_listing(output);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    ADD_FAILURE() << "unexpected error: " << *error;
    return {};
  }
  return std::get<std::vector<ContainerInfo>>(std::move(parsed));
}

// One inspect line with only the field under test varied.
std::string line(std::string_view name, std::string_view running = "false", std::string_view image = "img",
                 std::string_view ports = "", std::string_view mounts = "", std::string_view cmd = "null") {
  std::string out;
  // Five parts, each followed by a bar, and then the command make up the six fields the parser
  // requires: line("/b") gives /b|false|img|||null. A bar inside a part would shift the fields
  // after it.
  for (auto part : {name, running, image, ports, mounts}) {
    out += part;
    out += '|';
  }
  out += cmd;
  return out;
}

TEST(ContainerListingScript, IsTheExactFiveLineText) {
  constexpr std::string_view expected =
      R"(command -v docker >/dev/null 2>&1 || { echo "__NO_DOCKER__"; exit 3; }
ids=$(docker ps -aq)
if [ -n "$ids" ]; then docker inspect --format '{{.Name}}|{{.State.Running}}|{{.Config.Image}}|{{range $p, $c := .HostConfig.PortBindings}}{{range $c}}{{.HostPort}},{{end}}{{end}}|{{range .Mounts}}{{.Source}}>{{.Destination}};{{end}}|{{json .Config.Cmd}}' $ids; fi
echo "__STATUS__"
docker ps -a --format '{{.Names}}|{{.Status}}')";
  // The script is put together from the template, the inspect format and the markers, so a change
  // to the text of one of them fails here.
  EXPECT_EQ(kContainerListingScript.size(), 421u);
  EXPECT_EQ(kContainerListingScript, expected);
}

TEST(ParseContainerListing, ReadsACompleteRecord) {
  auto list = parse_ok(
      "/vllm-qwen|true|vllm/vllm-openai:latest|8001,|/srv/models/Qwen>/model;|"
      "[\"--model\",\"/model\",\"--served-model-name\",\"Qwen\"]\n"
      "__STATUS__\n"
      "vllm-qwen|Up 3 minutes\n");
  ContainerInfo expected{"vllm-qwen", true, "Up 3 minutes", "vllm/vllm-openai:latest", {8001},
                         {{"/srv/models/Qwen", "/model"}}, "Qwen"};
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], expected);
  // The whole text is compared, so the order of the keys counts as well as their names, and a
  // mount must stay a two-item array of source and destination.
  EXPECT_EQ(to_compact_json(to_json(list[0])),
            R"({"name":"vllm-qwen","running":true,"status":"Up 3 minutes","image":"vllm/vllm-openai:latest",)"
            R"("hostPorts":[8001],"mounts":[["/srv/models/Qwen","/model"]],"servedModelName":"Qwen"})");
}

TEST(ParseContainerListing, DockerMissingAnywhereIsTheOnlyError) {
  // In the third output a readable record comes before the marker. The error still wins, because
  // the parser looks for that marker before it reads any record.
  for (std::string_view output : {"__NO_DOCKER__", "banner\n__NO_DOCKER__\n", "/a|true|i|||null\n__NO_DOCKER__"}) {
    auto parsed = parse_container_listing(output);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << output;
    EXPECT_EQ(std::get<std::string>(parsed), "Docker is not available on this machine.");
  }
  // An empty list is not an error at this level. Whether the run proves that the server has no
  // containers is settled later, by read_container_listing with the exit status.
  EXPECT_TRUE(parse_ok("__STATUS__\n").empty());
  EXPECT_TRUE(parse_ok("").empty());
  // A daemon that does not answer: its complaint lands in the status section.
  EXPECT_TRUE(parse_ok("__STATUS__\nCannot connect to the Docker daemon at unix:///x.sock. Is the docker daemon running?\n")
                  .empty());
}

TEST(ParseContainerListing, KeepsOnlyLinesThatLookLikeInspectLines) {
  auto list = parse_ok(
      "Welcome to host | have | a | nice | day | !\n"     // login banner: no leading "/"
      "/short|true|img|1,|a>b;\n"                          // five fields
      "WARNING: IPv4 forwarding is disabled.\n"
      "//odd|false|img|||null\n"
      "/a|true|img|||null|extra|fields\n"
      "\n"
      "/|false|img|||null\n"                               // name made only of slashes
      "__STATUS__");
  // The record of a keeps its first six fields and loses the extra ones. It comes first because it
  // is running; the two stopped containers follow by name, and the empty name sorts before odd.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "a");
  EXPECT_EQ(list[1].name, "");
  EXPECT_EQ(list[2].name, "odd");
}

TEST(ParseContainerListing, FieldRules) {
  struct Case {
    std::string line;
    bool running;
    std::string image;
    std::vector<std::uint16_t> ports;
    std::vector<std::pair<std::string, std::string>> mounts;
  };
  // Ports are trimmed and may carry a plus sign, duplicates stay in order, and pieces that are
  // empty, not numeric or above 65535 are dropped. Only the exact text "true", once trimmed, means
  // running. Image and mount texts keep their blanks. A mount is cut at its first ">", so a>b>c
  // gives a and b>c, and a bare ">" gives a pair of empty strings.
  const std::vector<Case> cases = {
      {line("/p", "true", "img", "8001,,abc,70000,"), true, "img", {8001}, {}},
      {line("/p", " true\t", "img", " +8002 ,8001,8001,65535,65536,-1,"), true, "img", {8002, 8001, 8001, 65535}, {}},
      {line("/p", "True", " spaced image "), false, " spaced image ", {}, {}},
      {line("/p", "yes", "img", "", "a>b>c;no-arrow;x>y;"), false, "img", {}, {{"a", "b>c"}, {"x", "y"}}},
      {line("/p", "false", "img", "", " /src dir > /model ;>;"), false, "img", {}, {{" /src dir ", " /model "}, {"", ""}}},
  };
  for (const auto& c : cases) {
    auto list = parse_ok(c.line);
    ASSERT_EQ(list.size(), 1u) << c.line;
    EXPECT_EQ(list[0].running, c.running) << c.line;
    EXPECT_EQ(list[0].image, c.image) << c.line;
    EXPECT_EQ(list[0].host_ports, c.ports) << c.line;
    EXPECT_EQ(list[0].mounts, c.mounts) << c.line;
  }
}

TEST(ParseContainerListing, ServedModelNameFromTheCommand) {
  struct Case {
    std::string command;
    std::optional<std::string> expected;
  };
  // With the option as a token of its own, the next token is the value whatever it looks like,
  // even another option, and loses quotes and closing brackets at its ends. That token may sit in
  // the same argument or the next one. In the trailing case the reader has already stored the name
  // when the parse fails, so the expected nullopt depends on the arguments being cleared after a
  // failed parse.
  const std::vector<Case> cases = {
      {R"(["--model","/model","--served-model-name","Qwen"])", "Qwen"},
      {R"(["--served-model-name=Qwen"])", "Qwen"},
      {R"(["--served-model-name"])", std::nullopt},
      {R"(["sh","-c","vllm serve --served-model-name \"Qwen\""])", "Qwen"},
      {R"(["sh","-c","vllm serve --served-model-name \"Qwen\"]"])", "Qwen"},
      {R"(["--served-model-name", "  \"]Qwen]\"  ", "x"])", "Qwen"},   // value in the next argument
      {R"(["--served-model-name=\"Q\""])", "\"Q\""},                     // "=" form is taken unchanged
      {R"(["--served-model-name="])", ""},
      {R"(["--served-model-name", "\"\""])", ""},
      {R"(["--served-model-name=A","--served-model-name","B"])", "A"},  // first form wins
      {R"(["--served-model-name","--served-model-name=B"])", "--served-model-name=B"},
      {R"(["--served-model-name-x","y"])", std::nullopt},
      {R"(["--model","/model"])", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {R"(["--served-model-name","Qw)", std::nullopt},                   // cut short
      {R"(["--served-model-name",7,"Qwen"])", std::nullopt},            // not all strings
      {R"([["--served-model-name","Qwen"]])", std::nullopt},           // nested
      {R"({"a":"--served-model-name=Qwen"})", std::nullopt},
      {R"("--served-model-name=Qwen")", std::nullopt},
      {R"(["--served-model-name=Qwen"] trailing)", std::nullopt},
      {" \t[\"--served-model-name=Qwen\"]\r", "Qwen"},                  // trimmed first
      {std::string(100000, '['), std::nullopt},                          // deep nesting
  };
  for (const auto& c : cases) {
    auto list = parse_ok(line("/m", "true", "img", "", "", c.command));
    // A command that cannot be read costs only the served model name; the container itself must
    // still be listed.
    ASSERT_EQ(list.size(), 1u) << c.command;
    EXPECT_EQ(list[0].served_model_name, c.expected) << c.command;
  }
  // A "|" inside the command cuts the sixth field short: no arguments.
  auto cut = parse_ok(R"(/m|true|img|||["sh","-c","a | b","--served-model-name","Qwen"])");
  // The sixth field ends at the bar, inside the string that starts with "a", so the JSON is
  // unterminated and no argument is used.
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].served_model_name, std::nullopt);
}

TEST(ParseContainerListing, StatusSectionAndOrder) {
  auto list = parse_ok(
      line("/b") + "\n" + line("/a") + "\n" + line("/c", "true") + "\n" + line("/B") + "\n" + line("/\xc3\xa9") + "\n" +
      line("/x") + "\n" +
      "__STATUS__\n"
      "  c  |  Up 2 seconds  \n"
      "a|Exited (0) 1 hour ago|with a bar\n"
      "ghost|Up 1 day\n"
      "no bar here\n"
      "b|Created\n");
  // Only c is running, so it leads although it was third in the inspect output; the others follow
  // by name.
  std::vector<std::string> names;
  for (const auto& c : list) names.push_back(c.name);
  // Byte order: upper case before lower case, bytes above 0x7f last.
  EXPECT_EQ(names, (std::vector<std::string>{"c", "B", "a", "b", "x", "\xc3\xa9"}));
  EXPECT_EQ(list[0].status, "Up 2 seconds");
  // A status line is split at its first bar only, so later bars stay in the status text.
  EXPECT_EQ(list[2].status, "Exited (0) 1 hour ago|with a bar");
  EXPECT_EQ(list[3].status, "Created");
  // x has no status line and keeps an empty status. In turn, ghost has a status line but no
  // inspect record, and adds no container.
  EXPECT_EQ(list[4].status, "");
}

TEST(ParseContainerListing, DuplicateNamesKeepInspectOrderAndFirstTakesTheStatus) {
  auto list = parse_ok(line("/d", "false", "first") + "\n" + line("/d", "false", "second") +
                       "\n__STATUS__\nd|Exited (1) now\n");
  // The two records compare equal, since both are stopped and share a name, so their order rests
  // on the sort being stable. The status goes to the first because the name lookup keeps the first
  // position stored for a name.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].image, "first");
  EXPECT_EQ(list[0].status, "Exited (1) now");
  EXPECT_EQ(list[1].image, "second");
  EXPECT_EQ(list[1].status, "");
}

TEST(ParseContainerListing, CarriageReturnsAndBrokenBytes) {
  auto list = parse_ok("/w|true|img\xff\xfe|8001,\r|a>b;|null\r\n/v|false|i|||null\r\n__STATUS__\r\nw|Up\r\n");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].image, "img\xff\xfe");
  // After the comma the port field holds only a carriage return, and that piece must give no port.
  EXPECT_EQ(list[0].host_ports, std::vector<std::uint16_t>{8001});
  EXPECT_EQ(list[0].status, "Up");
  EXPECT_EQ(list[1].name, "v");
  // The bridge's serialiser replaces the bad bytes instead of throwing.
  EXPECT_NE(to_compact_json(to_json(list[0])).find("img\xEF\xBF\xBD"), std::string::npos);
}

TEST(ParseContainerListing, TenThousandContainers) {
  std::string output;
  std::string status = "__STATUS__\n";
  // Odd numbers run and even ones do not, so the sorted list holds 5000 running containers and
  // then 5000 stopped ones. This moves nearly every record away from its inspect position.
  for (int i = 0; i < 10000; ++i) {
    std::string name = "c" + std::to_string(i);
    output += line("/" + name, i % 2 ? "true" : "false", "img", std::to_string(8000 + i % 1000) + ",", "/m>/model;",
                   "[\"--served-model-name\",\"" + name + "\"]") +
              "\n";
    status += name + "|Up " + std::to_string(i) + " seconds\n";
  }
  auto list = parse_ok(output + status);
  ASSERT_EQ(list.size(), 10000u);
  EXPECT_TRUE(list[0].running);
  // Names sort as text, not as numbers: c1 is the first odd name, and c9998 is the last even one
  // because it comes after c998.
  EXPECT_EQ(list[0].name, "c1");
  EXPECT_FALSE(list[5000].running);
  EXPECT_EQ(list[9999].name, "c9998");
  // The status and the model name both carry the container's own number, so a record that got
  // another one's data while being matched or sorted would show here.
  EXPECT_EQ(list[9999].status, "Up 9998 seconds");
  EXPECT_EQ(list[9999].served_model_name, "c9998");
}

// The one rule every command reads a listing run by, and when the list
// proves that no container is missing from it.
TEST(ReadContainerListing, StatesAndCompleteness) {
  using State = ContainerListing::State;
  const std::string docker_line = "/qwen|true|img|8001,|/m/Qwen>/model;|[\"--model\",\"/model\"]\n";
  struct Case {
    const char* what;
    std::string output;
    std::int32_t exit_status;
    State state;
    size_t containers;
    bool complete;
  };
  // Exit status 0 or the status marker is enough for listed, but complete also needs exit status 0
  // and no unread record. A name found only in the status section does not count against it, while
  // a line with five bars and no leading slash does. With neither marker nor exit status 0 the
  // state is incomplete, yet the container parsed before the time-out is kept.
  const Case cases[] = {
      {"listed", docker_line + "__STATUS__\nqwen|Up 2 minutes\n", 0, State::listed, 1, true},
      {"nothing there", "__STATUS__\n", 0, State::listed, 0, true},
      {"created while listing", docker_line + "__STATUS__\nqwen|Up\nnew|Created\n", 0, State::listed, 1, true},
      {"records in another form", "qwen|true|img|8001,|/m/Qwen>/model;|[]\n__STATUS__\nqwen|Up\n", 0,
       State::listed, 0, false},
      {"engine failed after the marker", "__STATUS__\nCannot connect to the Docker daemon\n", 1, State::listed, 0,
       false},
      {"time-out", "SSH command timed out", -1, State::incomplete, 0, false},
      {"partial records, then a time-out", docker_line + "Local command timed out", -1, State::incomplete, 1, false},
      {"no docker", "__NO_DOCKER__\n", 3, State::no_docker, 0, false},
  };
  for (const auto& c : cases) {
    ContainerListing listing = read_container_listing(RunResult{c.output, c.exit_status});
    EXPECT_EQ(listing.state, c.state) << c.what;
    EXPECT_EQ(listing.containers.size(), c.containers) << c.what;
    EXPECT_EQ(listing.complete, c.complete) << c.what;
    // This flag follows the exit status alone, so it is also set for a run that counts as listed,
    // such as the engine that failed after the marker.
    EXPECT_EQ(listing.exited_nonzero, c.exit_status != 0) << c.what;
  }
}

}  // namespace
}  // namespace vantorel
