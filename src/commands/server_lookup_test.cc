/*
 * Checks the lookup and quoting rules, first with tables of known inputs and then against a real
 * shell. The tables pin exact results and error sentences. The last test quotes thousands of
 * generated strings, lets one sh process print them back and compares the bytes, which covers
 * combinations the tables do not list.
 */
#include "commands/server_lookup.h"

#include <cstdio>
#include <random>

#include <gtest/gtest.h>

namespace vantorel {
namespace {

TEST(ServerLookup, FindsTheFirstServerWhateverTheIdForm) {
  Settings s;
  Server a;
  a.id = *Uuid::parse("0b5c3c39-5a5c-4a53-9f38-1f2f3c4d5e6f");
  a.name = "first";
  // b copies a, id included, so only the order in the list decides which one is found.
  Server b = a;
  b.name = "second";
  s.servers = {a, b};
  SettingsStore store(s);
  // Hyphenated, bare upper-case hex, braced and URN forms all parse to the same id.
  for (const char* form : {"0b5c3c39-5a5c-4a53-9f38-1f2f3c4d5e6f", "0B5C3C395A5C4A539F381F2F3C4D5E6F",
                           "{0b5c3c39-5a5c-4a53-9f38-1f2f3c4d5e6f}",
                           "Urn:Uuid:0b5c3c39-5a5c-4a53-9f38-1f2f3c4d5e6f"}) {
    auto found = lookup_server(store, form);
    ASSERT_TRUE(std::holds_alternative<Server>(found)) << form;
    EXPECT_EQ(std::get<Server>(found).name, "first");
  }
  EXPECT_EQ(std::get<std::string>(lookup_server(store, "")), "Invalid server id.");
  // Still 32 hex digits, but the last hyphen is one place too far right, so parsing fails. The
  // next case parses and fails only at the lookup.
  EXPECT_EQ(std::get<std::string>(lookup_server(store, "0b5c3c39-5a5c-4a53-9f381-f2f3c4d5e6f")),
            "Invalid server id.");
  EXPECT_EQ(std::get<std::string>(lookup_server(store, "11111111-2222-4333-8444-555555555555")),
            "Server not found. Add one in Settings.");
}

TEST(ContainerNameRule, AcceptsOnlyDockerLikeNames) {
  EXPECT_TRUE(is_valid_container_name("a"));
  EXPECT_TRUE(is_valid_container_name(std::string(128, 'x')));
  EXPECT_TRUE(is_valid_container_name("vllm-qwen_2.5"));
  // 129 characters is one over the limit. The last entry needs its explicit length of 3: without
  // it the string would end at the NUL and be just "a", a valid name.
  for (const std::string& bad : {std::string(), std::string(129, 'x'), std::string("-a"), std::string("_a"),
                                std::string(".a"), std::string("a b"), std::string("a\n"), std::string("a;b"),
                                std::string("a'b"), std::string("\xC3\xA9t\xC3\xA9"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_container_name(bad)) << bad;
  }
}

TEST(ShellQuote, KnownForms) {
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
}

TEST(ModelsDirectoryForm, Table) {
  // Trailing slashes go before the ~ checks, so "~/" and "~//" both end as "~". "/" loses its only
  // character and becomes ''. "~data" does not start with "~/", so it is quoted whole.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" /srv/models/ ", "'/srv/models'"}, {"~", "~"},           {"~/", "~"},
      {"~/my models/", "~/'my models'"},   {"~data", "'~data'"}, {"/", "''"},
      {"~//", "~"},                        {"   ", std::nullopt}, {"", std::nullopt},
      {"it's", "'it'\\''s'"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(models_directory_form(input), expected) << input;
}

// Runs one `sh` that prints every quoted word back, NUL-separated, and checks
// each comes back byte for byte.
TEST(ShellQuote, RealShellReadsBackThousandsOfGeneratedStrings) {
  // A fixed seed repeats the same samples on every run of one build, so a failure can be
  // reproduced.
  std::mt19937 random(12345);
  const std::string alphabet[] = {"'", "\"", "\\", "$", "`", "\n", " ", "\t", "!", "*", "?", "~", "#", "&",
                                  ";", "|", "(", ")", "{", "}", "<", ">", "a", "Z", "0", "-", "%", "$(x)",
                                  "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80", "''", "\\'", "${HOME}"};
  std::vector<std::string> samples = {"", "'", "''", "a'b", "-n", "-e", "--", "\\"};
  while (samples.size() < 3000) {
    std::string text;
    int length = std::uniform_int_distribution<int>(0, 12)(random);
    for (int i = 0; i < length; ++i) {
      // Some entries are several bytes long, so length counts pieces, not bytes.
      text += alphabet[std::uniform_int_distribution<size_t>(0, std::size(alphabet) - 1)(random)];
    }
    samples.push_back(text);
  }
  std::string script;
  std::string expected;
  for (const auto& text : samples) {
    // The sample is an argument, not the format, so printf leaves its % and backslashes alone. NUL
    // is a usable separator because no sample contains one.
    script += "printf '%s\\0' " + shell_quote(text) + "\n";
    expected += text;
    expected += '\0';
  }
  // mkstemp writes the final name over the X's, so this must be a writable array.
  char path[] = "/tmp/vantorel-quote-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  ::close(fd);
  FILE* pipe = ::popen((std::string("sh ") + path).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string got;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) got.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0);
  ::unlink(path);
  ASSERT_EQ(got.size(), expected.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print both long strings.
  EXPECT_TRUE(got == expected);
}

}  // namespace
}  // namespace vantorel
