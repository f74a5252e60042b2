/*
 * Runs the CSV splitter and the field readers over tables of ordinary and awkward input. Most
 * weight lies on what must be refused: a note or malformed figure has to give nothing, because a 0
 * would look like a real reading.
 */
#include "gpu/smi_csv.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

using Fields = std::vector<std::string>;

TEST(SmiCsvFields, SplitsQuotesAndLineEnds) {
  struct Case {
    const char* line;
    Fields fields;
  };
  // The last comma in "a,,b, " opens a fourth, empty field, and the empty line still yields one
  // field, so callers can tell rows apart by field count.
  const std::vector<Case> cases = {
      {"0, GPU-1, NVIDIA A100, 1024, 81920", {"0", "GPU-1", "NVIDIA A100", "1024", "81920"}},
      {"0, GPU-1, NVIDIA A100, 1024\r", {"0", "GPU-1", "NVIDIA A100", "1024"}},
      {R"(0, "NVIDIA RTX 6000, Ada Generation", 5)", {"0", "NVIDIA RTX 6000, Ada Generation", "5"}},
      {R"("say ""hi"", then", 1)", {"say \"hi\", then", "1"}},
      {R"(a, "unclosed, rest)", {"a", "unclosed, rest"}},
      {R"(a, "x" y, b)", {"a", "xy", "b"}},
      {"a,,b, ", {"a", "", "b", ""}},
      {"", {""}},
      {"[N/A], [Not Supported]", {"[N/A]", "[Not Supported]"}},
  };
  for (const auto& c : cases) EXPECT_EQ(smi_csv_fields(c.line), c.fields) << c.line;
}

TEST(SmiNumber, FiguresOnlyNeverZeroForNotes) {
  EXPECT_EQ(smi_number("81920"), 81920.0);
  EXPECT_EQ(smi_number(" 72.35 "), 72.35);
  for (const char* note : {"[N/A]", "[Not Supported]", "", " ", "N/A", "-5", "1e3", "1.", ".5", "1.2.3", "12 MiB",
                           "0x10", "inf", "nan", "[Unknown Error]"}) {
    EXPECT_EQ(smi_number(note), std::nullopt) << note;
  }
  EXPECT_EQ(smi_whole_number("4242"), 4242);
  EXPECT_EQ(smi_whole_number("42.5"), std::nullopt);
  // This passes smi_number as about 1e20 and is refused only by the 2^53 limit.
  EXPECT_EQ(smi_whole_number("99999999999999999999"), std::nullopt);
  EXPECT_EQ(smi_text(" NVIDIA L4 "), "NVIDIA L4");
  EXPECT_EQ(smi_text("[N/A]"), std::nullopt);
  EXPECT_EQ(smi_text(""), std::nullopt);
}

}  // namespace
}  // namespace vantorel
