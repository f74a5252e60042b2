/*
 * Pins down which messages read_bridge_message accepts and which it refuses, using literal JSON. A
 * result holds either a BridgeRequest or a refusal text, and the request is itself a variant, so
 * the tests unwrap twice: first the outcome, then the kind of request. Refusals in the table go
 * through the refusal helper and are matched by a fragment, while the two size limits are checked
 * by their full sentence.
 */
#include "shell/bridge_message.h"

#include <gtest/gtest.h>

namespace vantorel::shell {
namespace {

// Gives an empty string when the message was accepted. The expected texts are not empty, so a
// message that is wrongly accepted fails the comparison instead of passing unnoticed.
std::string refusal(std::string_view text) {
  auto read = read_bridge_message(text);
  auto* error = std::get_if<std::string>(&read);
  return error ? *error : std::string();
}

TEST(BridgeMessage, ReadsACommandCallWithItsArguments) {
  auto read = read_bridge_message(R"({"kind":"invoke","command":"check_gpu","args":{"serverId":"x"}})");
  // std::get throws when the variant holds another alternative, so a refusal or a wrong kind of
  // request fails the test here, before a field is read.
  auto& request = std::get<InvokeRequest>(std::get<BridgeRequest>(read));
  EXPECT_EQ(request.command, "check_gpu");
  // Compared as parsed JSON values, so spacing in the text plays no part.
  EXPECT_EQ(request.args, Json::parse(R"({"serverId":"x"})"));
}

TEST(BridgeMessage, ReadsAStreamStartAndItsEventReads) {
  auto start = read_bridge_message(R"({"kind":"stream","command":"chat","args":{"a":1},"callId":"s1-2"})");
  auto& stream = std::get<StreamRequest>(std::get<BridgeRequest>(start));
  EXPECT_EQ(stream.command, "chat");
  EXPECT_EQ(stream.args, Json::parse(R"({"a":1})"));
  EXPECT_EQ(stream.call_id, "s1-2");
  // This read is given nothing of the start above: the call id is taken from the message alone,
  // without a check that such a stream exists.
  auto read = read_bridge_message(R"({"kind":"events","callId":"s1-2"})");
  EXPECT_EQ(std::get<EventsRequest>(std::get<BridgeRequest>(read)).call_id, "s1-2");
}

TEST(BridgeMessage, RefusesMalformedMessagesWithAText) {
  struct Case {
    const char* message;
    // Only a fragment of the text, so the rest of the sentence can be reworded without touching
    // the table.
    const char* refusal_contains;
  };
  // The cases run from text that is no JSON object, through a missing or unknown kind, to wrong
  // fields of each kind. Near misses matter: "multiple" is refused for 1 as well as for true, and
  // a view is refused for a capital letter ("Models") or for quotes and punctuation, although
  // "models" passes in a later test. saveFile and notify are refused without options, whereas
  // openFile does without them.
  const Case cases[] = {
      {"", "not an object"},
      {"not json", "not an object"},
      {"[1,2]", "not an object"},
      {R"("invoke")", "not an object"},
      {R"({"command":"get_settings","args":{}})", "only command calls"},
      {R"({"kind":"eval","command":"get_settings","args":{}})", "only command calls"},
      {R"({"kind":"invoke","args":{}})", "names no command"},
      {R"({"kind":"invoke","command":"","args":{}})", "names no command"},
      {R"({"kind":"invoke","command":7,"args":{}})", "names no command"},
      {R"({"kind":"invoke","command":"get_settings","args":null})", "must be a JSON object"},
      {R"({"kind":"invoke","command":"get_settings","args":[1]})", "must be a JSON object"},
      {R"({"kind":"openFile","options":"x"})", "options must be an object"},
      {R"({"kind":"openFile","options":{"multiple":true}})", "one file only"},
      {R"({"kind":"openFile","options":{"multiple":1}})", "one file only"},
      {R"({"kind":"openFile","options":{"directory":true}})", "files, not folders"},
      {R"({"kind":"openFile","options":{"title":5}})", "title must be a text"},
      {R"({"kind":"saveFile"})", "needs options"},
      {R"({"kind":"saveFile","options":{"title":"t"}})", "text to save must be a text"},
      {R"({"kind":"saveFile","options":{"text":5}})", "text to save must be a text"},
      {R"({"kind":"saveFile","options":{"text":"x","title":[]}})", "title must be a text"},
      {R"({"kind":"saveFile","options":{"text":"x","suggestedName":1}})", "suggested file name must be a text"},
      {R"({"kind":"notify"})", "needs options"},
      {R"({"kind":"notify","options":{"view":"models"}})", "text must be a text"},
      {R"({"kind":"notify","options":{"text":"","view":"models"}})", "text must be a text"},
      {R"({"kind":"notify","options":{"text":"x"}})", "must name a view"},
      {R"({"kind":"notify","options":{"text":"x","view":"models');alert(1);//"}})", "must name a view"},
      {R"({"kind":"notify","options":{"text":"x","view":"Models"}})", "must name a view"},
      {R"({"kind":"stream","command":"chat","args":{}})", "needs a call id"},
      {R"({"kind":"stream","command":"chat","args":{},"callId":""})", "needs a call id"},
      {R"({"kind":"stream","command":"chat","args":{},"callId":3})", "needs a call id"},
      {R"({"kind":"stream","args":{},"callId":"a"})", "names no command"},
      {R"({"kind":"events"})", "needs a call id"},
  };
  for (const Case& c : cases) {
    // The message and the text it gave are printed on failure, since the line number is the same
    // for every case.
    EXPECT_NE(refusal(c.message).find(c.refusal_contains), std::string::npos)
        << c.message << " gave: " << refusal(c.message);
  }
}

TEST(BridgeMessage, FileDialogTakesTheTitleAndDefaultsWithoutOne) {
  auto titled = read_bridge_message(
      R"({"kind":"openFile","options":{"multiple":false,"directory":false,"title":"Choose SSH private key"}})");
  EXPECT_EQ(std::get<OpenFileRequest>(std::get<BridgeRequest>(titled)).title, "Choose SSH private key");
  // Null options, absent options and an empty title are all accepted, and each must still end in a
  // title that is not empty.
  for (const char* message : {R"({"kind":"openFile","options":null})", R"({"kind":"openFile"})",
                              R"({"kind":"openFile","options":{"title":""}})"}) {
    auto read = read_bridge_message(message);
    // Stops the test with the message printed; without it the std::get below would throw and not
    // say which message was refused.
    ASSERT_TRUE(std::holds_alternative<BridgeRequest>(read)) << message;
    EXPECT_FALSE(std::get<OpenFileRequest>(std::get<BridgeRequest>(read)).title.empty()) << message;
  }
}

TEST(BridgeMessage, SaveFileTakesTheTextAndAFileNameOnlyAndRefusesOver64MiB) {
  auto read = read_bridge_message(
      R"({"kind":"saveFile","options":{"title":"Save Log","suggestedName":"../x/web.log","text":"a\nb"}})");
  const auto& request = std::get<SaveFileRequest>(std::get<BridgeRequest>(read));
  EXPECT_EQ(request.title, "Save Log");
  // Only the last part of the suggested name is kept: "../x/web.log" becomes "web.log", so the
  // page cannot choose a folder through it.
  EXPECT_EQ(request.suggested_name, "web.log");
  EXPECT_EQ(request.text, "a\nb");

  // Exactly 64 * 1024 * 1024 = 67108864 bytes pass and one more is refused. The JSON around the
  // text makes the whole message longer than that, so the limit has to be measured on the text
  // itself.
  Json at_limit = {{"kind", "saveFile"}, {"options", {{"text", std::string(kMaxSavedText, 'x')}}}};
  EXPECT_TRUE(std::holds_alternative<BridgeRequest>(read_bridge_message(at_limit.dump())));
  Json over = {{"kind", "saveFile"}, {"options", {{"text", std::string(kMaxSavedText + 1, 'x')}}}};
  EXPECT_EQ(refusal(over.dump()), "The text is too large to save: at most 64 MiB can be saved at once.");
}

TEST(BridgeMessage, NotifyTakesTheSentenceAndAViewNameAndRefusesAnOverlongText) {
  auto read = read_bridge_message(R"({"kind":"notify","options":{"text":"qwen is ready.","view":"models"}})");
  ASSERT_TRUE(std::holds_alternative<BridgeRequest>(read));
  const auto& request = std::get<NotifyRequest>(std::get<BridgeRequest>(read));
  EXPECT_EQ(request.text, "qwen is ready.");
  EXPECT_EQ(request.view, "models");
  // One character over the limit, 1001 in all.
  Json over = {{"kind", "notify"}, {"options", {{"text", std::string(kMaxNotificationText + 1, 'x')}, {"view", "gpu"}}}};
  EXPECT_EQ(std::get<std::string>(read_bridge_message(over.dump())), "The notification text is too long.");
}

}  // namespace
}  // namespace vantorel::shell
