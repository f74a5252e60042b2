// Drives the headless tool end to end through its pipe, as test suites and
// scripts use it.
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "settings/settings.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

// Runs the headless tool once per call as a shell child, feeding it a file of request lines and
// parsing each output line as JSON, so stray output makes the parse throw. The tool's exit status
// goes to `exit_code`, or -1 if it did not exit normally. Runs given the same `dir` share the
// configuration folder "cfg", which lets the test restart the tool and look for what an earlier
// run saved.
std::vector<Json> run_tool(const fs::path& dir, const std::string& input, const std::string& options,
                           int* exit_code) {
  fs::path in = dir / "in.jsonl";
  std::ofstream(in) << input;
  std::string command = std::string(VANTOREL_HEADLESS_PATH) + " --config-dir " + (dir / "cfg").string() + " " +
                        options + " < " + in.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = ::pclose(pipe);
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::vector<Json> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    lines.push_back(Json::parse(out.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

TEST(HeadlessTool, AnswersEachRequestAndSurvivesBadLines) {
  char pattern[] = "/tmp/vantorel-headless-XXXXXX";
  fs::path dir = ::mkdtemp(pattern);
  int code = -1;
  // Seven lines go in and six replies come out, since the blank line gets none. The checks below
  // index replies by position, so they also rely on replies coming in request order.
  auto lines = run_tool(dir,
                        "{\"id\":1,\"command\":\"get_settings\"}\n"
                        "not json\n"
                        "\n"
                        "[1,2]\n"
                        "{\"id\":\"p\",\"command\":\"platform_info\",\"args\":{}}\n"
                        "{\"id\":{\"k\":[1]},\"command\":\"bogus\"}\n"
                        "{\"id\":4,\"command\":\"check_gpu\",\"args\":{\"serverId\":\"zz\"}}\n",
                        "--host windows", &code);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_EQ(lines[0]["ok"]["servers"][0]["name"], "This Computer");
  // A line that yields no request has no id to echo, so its reply carries null.
  EXPECT_TRUE(lines[1]["id"].is_null());
  EXPECT_TRUE(lines[1].contains("error"));
  EXPECT_TRUE(lines[2]["id"].is_null());
  EXPECT_EQ(lines[3]["ok"]["os"], "windows");
  EXPECT_EQ(lines[3]["ok"]["localUsesWsl"], true);
  // An id may be any JSON value and comes back unchanged, even for a command that does not exist.
  EXPECT_EQ(lines[4]["id"], Json::parse(R"({"k":[1]})"));
  EXPECT_EQ(lines[4]["error"], "Unknown command: bogus.");
  EXPECT_EQ(lines[5]["id"], 4);
  EXPECT_EQ(lines[5]["error"], "Invalid server id.");

  // A saved setting survives a restart of the tool.
  Json saved = lines[0]["ok"];
  // The whole settings object is sent back with one name changed, since save_settings takes
  // complete settings.
  saved["servers"][0]["name"] = "Renamed";
  Json request{{"id", 9}, {"command", "save_settings"}, {"args", {{"settings", saved}}}};
  auto after = run_tool(dir, request.dump() + "\n{\"id\":10,\"command\":\"get_settings\"}\n", "", &code);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["ok"]["servers"][0]["name"], "Renamed");
  // This is a new process given no save request, so "Renamed" can only come from the configuration
  // folder.
  auto restarted = run_tool(dir, "{\"id\":1,\"command\":\"get_settings\"}\n", "", &code);
  EXPECT_EQ(restarted[0]["ok"]["servers"][0]["name"], "Renamed");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantorel
