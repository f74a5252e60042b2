/*
 * Runs read_call_envelope on small JSON messages, covering accepted envelopes first and then one
 * refusal per malformed part. Refusals are compared as whole texts, so a change of wording has to
 * be made here too.
 */
#include "lib/call_envelope.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

TEST(CallEnvelope, AcceptsACommandWithAnObjectOrNoArguments) {
  // The extra "id" key must not cause a refusal.
  auto read = read_call_envelope(Json::parse(R"({"command":"check_gpu","args":{"serverId":"x"},"id":3})"));
  ASSERT_TRUE(std::holds_alternative<CallEnvelope>(read));
  EXPECT_EQ(std::get<CallEnvelope>(read).command, "check_gpu");
  EXPECT_EQ(std::get<CallEnvelope>(read).args, Json::parse(R"({"serverId":"x"})"));

  auto bare = read_call_envelope(Json::parse(R"({"command":"get_settings"})"));
  ASSERT_TRUE(std::holds_alternative<CallEnvelope>(bare));
  EXPECT_EQ(std::get<CallEnvelope>(bare).args, Json::object());
}

TEST(CallEnvelope, RefusesEachMalformedPart) {
  // The null row marks the difference from a missing "args", which the test above accepts.
  const std::pair<const char*, const char*> cases[] = {
      {R"([1])", "The call is not a JSON object."},
      {R"({"args":{}})", "The call names no command: the command name must be a non-empty text."},
      {R"({"command":"","args":{}})", "The call names no command: the command name must be a non-empty text."},
      {R"({"command":7})", "The call names no command: the command name must be a non-empty text."},
      {R"({"command":"get_settings","args":null})", "The arguments of `get_settings` must be a JSON object."},
      {R"({"command":"get_settings","args":"x"})", "The arguments of `get_settings` must be a JSON object."},
  };
  for (const auto& [text, refusal] : cases) {
    // This parse throws on a syntax error, so the cases must be valid JSON; it is their envelope
    // that is malformed.
    auto read = read_call_envelope(Json::parse(text));
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << text;
    EXPECT_EQ(std::get<std::string>(read), refusal) << text;
  }
}

}  // namespace
}  // namespace vantorel
