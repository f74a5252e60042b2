/*
 * Fixes the text form of the settings: which input parse_settings takes or refuses, what to_json
 * and to_file_text write, and what the defaults contain. It works on strings in memory and touches
 * no file. parse_settings answers with either Settings or an error text, so each test checks which
 * of the two it got before using it.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

// Already in the written form, lower-case and hyphenated, so output can be compared with it
// directly.
constexpr const char* kId = "0b5c3c39-5a5c-4a53-9f38-1f2f3c4d5e6f";

// The smallest remote server the reader accepts. The extra text lands inside the object, before
// its closing brace, so it must start with a comma unless it is empty.
std::string server_json(const std::string& extra) {
  return std::string(R"({"id":")") + kId + R"(","name":"A","kind":"remote")" + extra + "}";
}

TEST(SettingsReading, OnlyServersGivesDefaults) {
  auto read = parse_settings(R"({"servers":[)" + server_json("") + "]}");
  ASSERT_TRUE(std::holds_alternative<Settings>(read)) << std::get<std::string>(read);
  const auto& s = std::get<Settings>(read);
  EXPECT_FALSE(s.selected_server_id);
  EXPECT_EQ(s.vllm, VllmSettings::defaults());
  EXPECT_EQ(s.mlx, MlxSettings::defaults());
  ASSERT_EQ(s.servers.size(), 1u);
  // The reader accepts an empty hostname on a remote server; refusing it is left to
  // validate_settings when saving.
  EXPECT_EQ(s.servers[0].hostname, "");
  EXPECT_EQ(s.servers[0].port, 22);
  EXPECT_EQ(s.servers[0].username, "");
  EXPECT_EQ(s.servers[0].ssh_key_path, "");
  // The reader does not fill in "~/models"; that value comes from Settings::defaults.
  EXPECT_EQ(s.servers[0].models_directory, "");
}

TEST(SettingsReading, RejectsBadShapes) {
  // A port must be written as an integer, so 22.0 is refused although its value is whole. The vllm
  // and mlx sections may be left out entirely, but a section that is present must be complete.
  // Repeated keys are refused even inside an object the reader otherwise ignores. The nested
  // duplicate arises because server_json already writes a name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kind with capital", R"({"servers":[{"id":")" + std::string(kId) + R"(","name":"A","kind":"Local"}]})"},
      {"port too big", R"({"servers":[)" + server_json(R"(,"port":70000)") + "]}"},
      {"negative port", R"({"servers":[)" + server_json(R"(,"port":-1)") + "]}"},
      {"fractional port", R"({"servers":[)" + server_json(R"(,"port":22.5)") + "]}"},
      {"float port", R"({"servers":[)" + server_json(R"(,"port":22.0)") + "]}"},
      {"vllm without gpus", R"({"servers":[],"vllm":{"image":"i","extraArgs":"","portRangeStart":1,"portRangeEnd":2}})"},
      {"mlx without port", R"({"servers":[],"mlx":{"pythonPath":"p"}})"},
      {"duplicate key", R"({"servers":[],"servers":[]})"},
      {"duplicate nested key", R"({"servers":[)" + server_json(R"(,"name":"B")") + "]}"},
      {"duplicate key in ignored object", R"({"servers":[],"extra":{"a":1,"a":2}})"},
      {"missing servers", R"({"selectedServerId":null})"},
      {"missing id", R"({"servers":[{"name":"A","kind":"local"}]})"},
      {"bad uuid", R"({"servers":[{"id":"123","name":"A","kind":"local"}]})"},
      {"name not text", R"({"servers":[{"id":")" + std::string(kId) + R"(","name":5,"kind":"local"}]})"},
      {"trailing garbage", R"({"servers":[]} x)"},
      {"not an object", R"([])"},
      {"byte-order mark", "\xEF\xBB\xBF{\"servers\":[]}"},
      {"invalid UTF-8", "{\"servers\":[],\"x\":\"\xFF\"}"},
      {"empty", ""},
  };
  for (const auto& [label, text] : cases) {
    auto read = parse_settings(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << label;
    EXPECT_FALSE(std::get<std::string>(read).empty()) << label;
  }
}

TEST(SettingsReading, AcceptsUuidFormsAndWritesThemCanonical) {
  // The same spelling is used for the server's id and for the selection, so both places must
  // accept every form.
  for (const char* form : {"0B5C3C39-5A5C-4A53-9F38-1F2F3C4D5E6F", "0b5c3c395a5c4a539f381f2f3c4d5e6f",
                           "{0b5c3c39-5a5c-4a53-9f38-1f2f3c4d5e6f}",
                           "URN:UUID:0b5c3c39-5a5c-4a53-9f38-1f2f3c4d5e6f"}) {
    auto read = parse_settings(std::string(R"({"servers":[{"id":")") + form +
                               R"(","name":"A","kind":"local","unknown":{"deep":[1,2]}}],"selectedServerId":")" +
                               form + R"(","future":true})");
    ASSERT_TRUE(std::holds_alternative<Settings>(read)) << form;
    Json written = to_json(std::get<Settings>(read));
    EXPECT_EQ(written["servers"][0]["id"], kId);
    EXPECT_EQ(written["selectedServerId"], kId);
    // Unknown keys are tolerated when reading but not kept, so writing the settings back drops
    // them.
    EXPECT_FALSE(written["servers"][0].contains("unknown"));
    EXPECT_FALSE(written.contains("future"));
  }
  // In turn: no text, the last hyphen one place too far right, braces and then the prefix around
  // digits without hyphens, and a final "g", which is no hex digit. Braces and prefix are accepted
  // only around the hyphenated form.
  for (const char* bad : {"", "0b5c3c39-5a5c-4a53-9f381-f2f3c4d5e6f", "{0b5c3c395a5c4a539f381f2f3c4d5e6f}",
                          "urn:uuid:0b5c3c395a5c4a539f381f2f3c4d5e6f", "0b5c3c39-5a5c-4a53-9f38-1f2f3c4d5e6g"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

TEST(SettingsWriting, FileLayoutAndKeyOrder) {
  Settings s;
  s.servers.push_back(Server{*Uuid::parse(kId), "GPU box", ServerKind::Remote, "gpu1", 2222, "me", "~/.ssh/k", "/m"});
  s.selected_server_id = std::nullopt;
  s.vllm = {"img", "", 8000, 8001, ""};
  s.mlx = {"py", 8080};
  // Comparing the whole text fixes the key order, the two-space indent, the explicit null for a
  // missing selection and the absence of a final line feed.
  EXPECT_EQ(to_file_text(s),
            "{\n"
            "  \"servers\": [\n"
            "    {\n"
            "      \"id\": \"0b5c3c39-5a5c-4a53-9f38-1f2f3c4d5e6f\",\n"
            "      \"name\": \"GPU box\",\n"
            "      \"kind\": \"remote\",\n"
            "      \"hostname\": \"gpu1\",\n"
            "      \"port\": 2222,\n"
            "      \"username\": \"me\",\n"
            "      \"sshKeyPath\": \"~/.ssh/k\",\n"
            "      \"modelsDirectory\": \"/m\"\n"
            "    }\n"
            "  ],\n"
            "  \"selectedServerId\": null,\n"
            "  \"vllm\": {\n"
            "    \"image\": \"img\",\n"
            "    \"extraArgs\": \"\",\n"
            "    \"portRangeStart\": 8000,\n"
            "    \"portRangeEnd\": 8001,\n"
            "    \"gpus\": \"\"\n"
            "  },\n"
            "  \"mlx\": {\n"
            "    \"pythonPath\": \"py\",\n"
            "    \"port\": 8080\n"
            "  }\n"
            "}");
  // An empty list stays on one line. parse_settings takes such a file back, although load_settings
  // replaces it with the defaults.
  s.servers.clear();
  EXPECT_NE(to_file_text(s).find("\"servers\": [],"), std::string::npos);
  auto back = parse_settings(to_file_text(s));
  ASSERT_TRUE(std::holds_alternative<Settings>(back));
  EXPECT_EQ(std::get<Settings>(back), s);
}

TEST(SettingsDefaults, FreshIdEachTime) {
  Settings a = Settings::defaults(), b = Settings::defaults();
  ASSERT_EQ(a.servers.size(), 1u);
  EXPECT_NE(a.servers[0].id, b.servers[0].id);
  // The version is the upper half of byte 6 and the variant the top two bits of byte 8: 0x4A >> 4
  // is 4, and 0x9F >> 6 is 2.
  EXPECT_EQ(a.servers[0].id.bytes[6] >> 4, 4);  // version 4
  EXPECT_EQ(a.servers[0].id.bytes[8] >> 6, 2);  // RFC variant
  EXPECT_EQ(a.selected_server_id, a.servers[0].id);
  // The random id and the selection that names it are the only differences between two sets of
  // defaults, so aligning them must make the sets equal.
  b.servers[0].id = a.servers[0].id;
  b.selected_server_id = a.selected_server_id;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.servers[0].name, "This Computer");
  EXPECT_TRUE(a.servers[0].is_local());
  EXPECT_EQ(a.servers[0].models_directory, "~/models");
}

}  // namespace
}  // namespace vantorel
