/*
 * Pins the exact replies of the model check for container listings and for probe output, along
 * with the probe command and the JSON form of a reply. The functions are called directly on fixed
 * text, so neither Docker nor an MLX server is needed.
 */
#include "models/model_check.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

ContainerInfo container(std::string name, bool running, std::optional<std::string> served) {
  ContainerInfo info;
  info.name = std::move(name);
  info.running = running;
  info.served_model_name = std::move(served);
  return info;
}

TEST(RunningModelsReply, NamesRunningServedModelsInListingOrder) {
  // The expected order is that of the parsed listing, not of these lines: b-llama is printed
  // first, yet Qwen leads the reply. Both ways of writing the flag are covered, and the stopped
  // container is left out.
  auto listing = parse_container_listing(
      "/z-mistral|false|img|||[\"--served-model-name\",\"Mistral\"]\n"
      "/b-llama|true|img|||[\"--served-model-name=Llama\"]\n"
      "/a-qwen|true|img|||[\"--served-model-name\",\"Qwen\"]\n"
      "__STATUS__\n");
  // Stops the test here, since std::get would throw on the other alternative.
  ASSERT_TRUE(std::holds_alternative<std::vector<ContainerInfo>>(listing));
  EXPECT_EQ(running_models_reply(std::get<std::vector<ContainerInfo>>(listing)), (CheckReply{true, "Qwen, Llama"}));

  const CheckReply nothing{false, "No model container running"};
  EXPECT_EQ(running_models_reply({}), nothing);
  EXPECT_EQ(running_models_reply({container("a", false, "Mistral")}), nothing);
  EXPECT_EQ(running_models_reply({container("a", true, std::nullopt)}), nothing);
  // Repeated names are kept, the container without a name is skipped, and the empty name still
  // adds its separator, hence the trailing comma and blank.
  EXPECT_EQ(running_models_reply({container("a", true, "Q"), container("b", true, std::nullopt),
                                  container("c", true, "Q"), container("d", true, "")}),
            (CheckReply{true, "Q, Q, "}));
}

TEST(MlxModelsReply, JsonRules) {
  const CheckReply none{false, "No local MLX server running"};
  const CheckReply invalid{false, "Invalid response from the local MLX server."};
  struct Case {
    std::string output;
    CheckReply expected;
  };
  // Text that does not parse as JSON means no server; text that parses but names no model means an
  // invalid response, which is why "42" and "null" fall in the second group. An error line after a
  // good body, a byte that is not UTF-8 and a long run of unclosed brackets all count as
  // unparsable. Unusable entries are passed over as long as one model has a string id.
  const std::vector<Case> cases = {
      {R"({"object":"list","data":[{"id":"a","object":"model"},{"id":"b","created":1}]})", {true, "a, b"}},
      {"\n  {\"data\":[{\"id\":\"m\"}]}\r\n ", {true, "m"}},
      {R"({"data":[1,"x",null,{"id":7},{"name":"n"},{"id":"kept"},[{"id":"no"}]]})", {true, "kept"}},
      {R"({"data":[]})", invalid},
      {R"({"data":[{"object":"model"}]})", invalid},
      {R"({"data":[{"id":1},{"id":2}]})", invalid},
      {R"({"data":{"id":"a"}})", invalid},
      {R"({"models":[{"id":"a"}]})", invalid},
      {R"([{"id":"a"}])", invalid},
      {"\xEF\xBB\xBF{\"data\":[{\"id\":\"m\"}]}", {false, kNoLocalMlxServer}},
      {"42", invalid},
      {"null", invalid},
      {"curl: (7) Failed to connect to 127.0.0.1 port 8080 after 0 ms: Couldn't connect to server", none},
      {"sh: 1: curl: not found", none},
      {"<html><body>It works</body></html>", none},
      {"", none},
      {"Local command timed out", none},
      {"{\"data\":[{\"id\":\"a\"}]}\ncurl: (56) Recv failure: Connection reset by peer", none},
      {"{\"data\":[{\"id\":\"a\xff\"}]}", none},
      {std::string(200000, '['), none},
  };
  for (const auto& c : cases) {
    // Only the start of the output is shown on failure, because one case is 200000 characters
    // long.
    EXPECT_EQ(mlx_models_reply(c.output), c.expected) << c.output.substr(0, 80);
  }
}

TEST(MlxProbeScript, AsksTheLoopbackPort) {
  EXPECT_EQ(mlx_probe_script(8080), "curl -sS --max-time 5 http://127.0.0.1:8080/v1/models");
}

TEST(CheckReplyJson, KeyOrder) {
  // Compared as text, because the order of the keys is the point.
  EXPECT_EQ(to_compact_json(to_json(CheckReply{true, "x"})), R"({"ok":true,"message":"x"})");
}

}  // namespace
}  // namespace vantorel
