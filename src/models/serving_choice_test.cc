// The serving choice: the shell function made from the choice's table, on
// the real sh, against the C++ choice from the same table.
#include <gtest/gtest.h>

#include "commands/model_test_fixture.h"
#include "docker/container_listing.h"
#include "models/model_rules.h"
#include "models/serving_choice.h"
#include "util/shell_quote.h"

namespace vantorel {
namespace {

// The server chooses the folder's container with the generated shell, the
// reader with C++; every case here must give both the same answer.
TEST(ServingChoice, TheServerChoosesTheContainerTheReaderChooses) {
  // The mounts and the /model source are given separately because each side reads a different one:
  // C++ takes the folder from the mounts, the shell from the record's last field. A case must name
  // the same folder in both.
  struct Case {
    const char* what;
    std::vector<std::string> records;  ///< "<name>|<running>|<mounts>|<the /model source>"
    std::string folder;
  };
  // No expected winner is written down. A case proves that the two sides agree, not which
  // container is right.
  const Case cases[] = {
      {"none", {}, "Qwen"},
      {"the only one", {"/qwen|false|/m/Qwen>/model;|/m/Qwen"}, "Qwen"},
      {"running before stopped", {"/a|false|/m/Qwen>/model;|/m/Qwen", "/z|true|/m/Qwen>/model;|/m/Qwen"}, "Qwen"},
      {"then names, among the running only",
       {"/a|false|/m/Qwen>/model;|/m/Qwen", "/z|true|/m/Qwen>/model;|/m/Qwen", "/b|true|/m/Qwen>/model;|/m/Qwen"},
       "Qwen"},
      {"byte order of names, not the locale's",
       {"/q_b|true|/m/Qwen>/model;|/m/Qwen", "/q-b|true|/m/Qwen>/model;|/m/Qwen", "/qB|true|/m/Qwen>/model;|/m/Qwen"},
       "Qwen"},
      {"trailing slashes", {"/q|true|/m/Qwen//>/model;|/m/Qwen//"}, "Qwen"},
      {"case matters", {"/q|true|/m/qwen>/model;|/m/qwen"}, "Qwen"},
      {"the folder only as the last component", {"/q|true|/Qwen/x>/model;|/Qwen/x"}, "Qwen"},
      {"another folder's container beside",
       {"/a|true|/m/Llama>/model;|/m/Llama", "/b|false|/m/Qwen>/model;|/m/Qwen"}, "Qwen"},
      {"blanks in paths", {"/q|true|/my models/Qwen 2>/model;|/my models/Qwen 2"}, "Qwen 2"},
  };
  for (const auto& c : cases) {
    std::string records;
    std::string listing;
    for (const auto& record : c.records) {
      // For "/a|false|/m/Qwen>/model;|/m/Qwen" the head is "/a|false|/m/Qwen>/model;", the name
      // "/a" and the mounts "/m/Qwen>/model;".
      const size_t last = record.rfind('|');
      const std::string head = record.substr(0, last);
      const std::string name = head.substr(0, head.find('|'));
      // With the name "/a" the search starts at 3 and finds the next bar at 8, so 8 - 2 - 1 = 5
      // characters are taken: "false".
      const std::string running = head.substr(name.size() + 1, head.find('|', name.size() + 1) - name.size() - 1);
      const std::string mounts = head.substr(head.rfind('|') + 1);
      // Image, port and command are the same for every container, since the serving order looks
      // only at the running state and the name.
      const std::string listing_record = name + "|" + running + "|img|8001,|" + mounts + "|[]";
      // The field order must match the `read` in pick: tag, state, start time, exit code, the
      // listing record, then the source after the last bar.
      records += "R|" + std::string(running == "true" ? "running" : "exited") + "|1970-01-01T00:00:00Z|0|" +
                 listing_record + "|" + record.substr(last + 1) + "\n";
      listing += listing_record + "\n";
    }
    // pick takes its input from the variables `records` and `m`, so both are set before it is
    // called. The name is printed without a line feed so it can be compared as it is.
    const std::string script = "records=" + shell_quote(records) + "\nm=" + shell_quote(c.folder) + "\n" +
                               serving_choice_shell() + "\npick\nprintf '%s' \"$n\"";
    const auto server = testing::shell("sh -c " + shell_quote(script));
    ASSERT_EQ(server.status, 0) << c.what << ": " << server.output;
    auto parsed = parse_container_listing(listing + "__STATUS__\n");
    ASSERT_TRUE(std::holds_alternative<std::vector<ContainerInfo>>(parsed)) << c.what;
    const ContainerInfo* chosen = container_serving(std::get<std::vector<ContainerInfo>>(parsed), c.folder);
    // When nothing serves the folder, pick leaves n empty and container_serving returns nullptr,
    // so both sides become the empty string. pick strips the leading "/" of a name, so the parsed
    // name must come without it as well.
    EXPECT_EQ(server.output, chosen ? chosen->name : "") << c.what;
  }
}

}  // namespace
}  // namespace vantorel
