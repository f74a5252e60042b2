/*
 * Checks argument quoting against a table of exact strings, then whole command lines, including an
 * empty program name and one holding a quote, which must both be refused.
 */
#include "exec/windows_command_line.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

TEST(WindowsCommandLine, QuotesOnlyWhatTheParserWouldSplitOrUnescape) {
  struct Case {
    std::string argument, quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},                   // bare: backslashes stay literal
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},        // doubled before the closing quote
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},            // two backslashes then a quote
      {"%PATH%^&|<>", "%PATH%^&|<>"},               // not the parser's business
  };
  // EXPECT lets the remaining cases run after a mismatch; the streamed argument shows which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.argument), c.quoted) << c.argument;
}

TEST(WindowsCommandLine, ProgramIsQuotedAndMayNotHoldAQuote) {
  auto line = windows_command_line({"C:\\Program Files\\x.exe", {"-e", ""}});
  // ASSERT ends the test here if an error text came back, since std::get<0> would throw on it.
  ASSERT_EQ(line.index(), 0u);
  EXPECT_EQ(std::get<0>(line), "\"C:\\Program Files\\x.exe\" -e \"\"");
  EXPECT_EQ(windows_command_line({"a\"b.exe", {}}).index(), 1u);
  EXPECT_EQ(windows_command_line({"", {}}).index(), 1u);
}

}  // namespace
}  // namespace vantorel
