/*
 * Tests shell quoting in two ways: against two fixed spellings, and by a round trip through the
 * system's `sh`. The round trip turns fixed and seeded random samples into one script of printf
 * lines, runs it once, and compares the whole output with the samples joined by NUL bytes.
 */
#include "util/shell_quote.h"

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantorel {
namespace {

TEST(ShellQuote, KnownForms) {
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
}

// Runs one `sh` that prints every quoted word back, NUL-separated, and checks
// each comes back byte for byte.
TEST(ShellQuote, RealShellReadsBackThousandsOfGeneratedStrings) {
  // The fixed seed repeats the same samples on the next run, so a failure can be reproduced.
  std::mt19937 random(12345);
  const std::string alphabet[] = {"'", "\"", "\\", "$", "`", "\n", " ", "\t", "!", "*", "?", "~", "#", "&",
                                  ";", "|", "(", ")", "{", "}", "<", ">", "a", "Z", "0", "-", "%", "$(x)",
                                  "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80", "''", "\\'", "${HOME}"};
  std::vector<std::string> samples = {"", "'", "''", "a'b", "-n", "-e", "--", "\\"};
  while (samples.size() < 3000) {
    std::string text;
    int length = std::uniform_int_distribution<int>(0, 12)(random);
    for (int i = 0; i < length; ++i) {
      text += alphabet[std::uniform_int_distribution<size_t>(0, std::size(alphabet) - 1)(random)];
    }
    samples.push_back(text);
  }
  std::string script;
  std::string expected;
  for (const auto& text : samples) {
    // The shell gets `\0` inside the format, which printf turns into a NUL byte. No sample
    // contains a NUL, so the separators cannot be confused with text.
    script += "printf '%s\\0' " + shell_quote(text) + "\n";
    expected += text;
    expected += '\0';
  }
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
  // Sizes come first: a lost or doubled byte shows up as two numbers.
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

}  // namespace
}  // namespace vantorel
