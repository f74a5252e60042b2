/*
 * Feeds canned script output to the GPU report readers and compares the name, memory and raw text
 * they return, so no GPU, driver or shell is needed. query_output wraps three pieces of tool
 * output in the section markers, and the table-driven tests pass such strings, or deliberately
 * broken ones, through read_gpu_query and read_unified_memory. The expected memory texts also
 * depend on the rounding that the format_rounded test checks directly. The remaining tests fix the
 * query script's exact text and the JSON key order.
 */
#include "gpu/gpu_report.h"

#include <string>

#include <gtest/gtest.h>

namespace vantorel {
namespace {

// What the query script prints, given what each nvidia-smi call printed.
std::string query_output(std::string_view gpu, std::string_view apps, std::string_view smi) {
  // An empty argument still leaves a blank line between its two markers, so the readers must treat
  // a section holding just a newline as empty.
  return "===GPU===\n" + std::string(gpu) + "\n===END GPU===\n===APPS===\n" + std::string(apps) +
         "\n===END APPS===\n===SMI===\n" + std::string(smi) + "\n===END SMI===\n";
}

constexpr std::string_view kTable = R"(+-----------------------------------------------------------------------------+
| NVIDIA-SMI 580.00       Driver Version: 580.00       CUDA Version: 13.0     |
|   0  NVIDIA GB10         On   | 0000000F:01:00.0 Off |                  N/A |
| N/A   40C    P0    20W / N/A  |   4096MiB / 8192MiB   |      0%      Default |
+-----------------------------------------------------------------------------+
| Processes:                                                                  |
|  GPU   GI   CI        PID   Type   Process name                  GPU Memory |
|=============================================================================|
|    0   N/A  N/A      1234      C   python3                          2048MiB |
+-----------------------------------------------------------------------------+)";

TEST(GpuQueryScript, IsTheExactNineLineText) {
  EXPECT_EQ(kGpuQueryScript.size(), 322u);
  // The raw string closes straight after the last echo, so the script has no trailing newline. An
  // edit to the script has to be repeated here and in the byte count above.
  EXPECT_EQ(kGpuQueryScript, R"(echo "===GPU==="
nvidia-smi --query-gpu=name,memory.used,memory.total --format=csv,noheader,nounits 2>&1
echo "===END GPU==="
echo "===APPS==="
nvidia-smi --query-compute-apps=pid,process_name,used_memory --format=csv,noheader,nounits 2>/dev/null
echo "===END APPS==="
echo "===SMI==="
nvidia-smi 2>&1
echo "===END SMI===")");
}

TEST(ReadGpuQuery, NamesAndMemoryLine) {
  struct Case {
    const char* what;
    std::string output;
    std::string name;
    std::string memory;
  };
  // This text has no comma, just like "No devices were found", yet it must give "Unknown" where
  // that note is kept as a name. The two cases together fix where the line between failure and
  // name runs.
  const std::string driver_failure =
      "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. Make sure that the latest "
      "NVIDIA driver is installed and running.";
  // Figures are MiB summed over the rows and divided by 1024: 1024 + 2048 = 3072 gives 3.0, and
  // 40960 + 1024 = 41984 gives the 41.0 process total. In the vLLM table case 10240.5 + 1024 =
  // 11264.5 gives 11.0; the row with text after its 512MiB must not count, or the total would be
  // 11.5. In the odd-lines case A and B keep their names although their memory is unreadable, the
  // line with a blank name is dropped, and C alone supplies 512 / 1024 = 0.5 of 1.0.
  const std::vector<Case> cases = {
      {"one GPU", query_output("NVIDIA A100-SXM4-80GB, 1024, 81920", "", ""), "NVIDIA A100-SXM4-80GB",
       "1.0 / 80.0 GiB used"},
      {"two identical GPUs", query_output("NVIDIA A100-SXM4-80GB, 1024, 81920\nNVIDIA A100-SXM4-80GB, 2048, 81920", "", ""),
       "NVIDIA A100-SXM4-80GB, NVIDIA A100-SXM4-80GB", "3.0 / 160.0 GiB used"},
      {"N/A memory, vLLM process", query_output("NVIDIA GB10, [N/A], [N/A]", "1234, VLLM::EngineCore, 40960\n5678, trainer, 1024", ""),
       "NVIDIA GB10", "40.0 GiB vLLM / 41.0 GiB process total"},
      {"N/A memory, other processes only", query_output("NVIDIA GB10, [N/A], [N/A]", "5678, trainer, 1536\n1, x, [N/A]\nshort, line", ""),
       "NVIDIA GB10", "1.5 GiB process total"},
      {"table fallback", query_output("NVIDIA GB10, [N/A], [N/A]", "", kTable), "NVIDIA GB10", "2.0 GiB process total"},
      {"table fallback, vLLM", query_output("NVIDIA GB10, [N/A], [N/A]", "",
                                            "| Processes: |\n|  0  77  C  /usr/bin/vllm-serve   10240.5MiB |\n|  0  78  C  VLLM::Worker  1024MiB|  \n"
                                            "|  0  79  C  python 512MiB trailing |"),
       "NVIDIA GB10", "11.0 GiB vLLM / 11.0 GiB process total"},
      {"no process anywhere", query_output("NVIDIA GB10, [N/A], [N/A]", "", "| Processes: |\n|  No running processes found |"),
       "NVIDIA GB10", "0.0 GiB used by processes"},
      {"total of zero", query_output("GPU X, 0, 0", "", ""), "GPU X", "0.0 GiB used by processes"},
      {"driver failure", query_output(driver_failure, "", driver_failure), "Unknown", "GPU query failed"},
      {"nvidia-smi missing", query_output("sh: 2: nvidia-smi: not found", "", "sh: 1: nvidia-smi: not found"), "Unknown",
       "GPU query failed"},
      {"other nvidia-smi notes count as names", query_output("No devices were found", "", ""), "No devices were found",
       "0.0 GiB used by processes"},
      {"blank and odd GPU lines", query_output("\n , 1, 2\nA, 1,\nB, x, 5\nC, 512, 1024", "", ""), "A, B, C",
       "0.5 / 1.0 GiB used"},
      {"no markers", "Local command timed out", "Unknown", "GPU query failed"},
      {"end marker missing", "===GPU===\nNVIDIA A100, 1024, 2048\n===APPS===", "Unknown", "GPU query failed"},
  };
  // The label is printed on a mismatch because the loop gives each case the same source line.
  for (const auto& c : cases) {
    GpuReport report = read_gpu_query(c.output);
    EXPECT_EQ(report.name, c.name) << c.what;
    EXPECT_EQ(report.memory, c.memory) << c.what;
  }
}

TEST(ReadGpuQuery, RawIsTheTableOrTheWholeOutput) {
  EXPECT_EQ(read_gpu_query(query_output("NVIDIA GB10, 1, 2", "", kTable)).raw, kTable);
  // Without markers the whole text is kept, trimmed, so a connection message still reaches the
  // user.
  EXPECT_EQ(read_gpu_query("  SSH command timed out \n").raw, "SSH command timed out");
  std::string no_table = query_output("NVIDIA GB10, 1, 2", "", "");
  // An empty table section falls back to the whole output; trimming takes off just the final
  // newline that query_output adds.
  EXPECT_EQ(read_gpu_query(no_table).raw, no_table.substr(0, no_table.size() - 1));
  // Per-GPU MiB figures above "Processes:" are not process memory.
  EXPECT_EQ(read_gpu_query(query_output("G, [N/A], [N/A]", "", "| 4096MiB / 8192MiB |\n| 100MiB |")).memory,
            "0.0 GiB used by processes");
}

TEST(ReadGpuQuery, GarbageNeverFails) {
  // Covers empty input, markers sharing one line, bytes that are not valid UTF-8, and a memory
  // figure too large for a 64-bit integer.
  for (std::string_view output :
       {std::string_view(""), std::string_view("===GPU======END GPU==="), std::string_view("\xff\xfe===SMI===\x80"),
        std::string_view("===APPS===\n1, vllm, 99999999999999999999999999999999999999999\n===END APPS===")}) {
    GpuReport report = read_gpu_query(output);
    EXPECT_FALSE(report.memory.empty());
  }
  // A 1 followed by 400 zeros is past the largest double, about 1.8e308, so this checks that no
  // infinity leaks into the memory text.
  std::string huge = "===APPS===\n1, vllm, 1" + std::string(400, '0') + "\n===END APPS===";
  EXPECT_EQ(read_gpu_query(huge).memory, "GPU query failed");
}

TEST(FormatRounded, HalvesGoToTheEvenDigit) {
  struct Case {
    double value;
    int digits;
    const char* text;
  };
  // 0.25, 0.75, 2.5 and 3.5 are exact in binary and so are true ties, which go to 0.2, 0.8, 2 and
  // 4. 1.05078125 lies just above the tie at 1.05 and must round up to 1.1.
  for (const Case& c : std::vector<Case>{{0.25, 1, "0.2"},
                                         {0.75, 1, "0.8"},
                                         {1.05078125, 1, "1.1"},
                                         {80.0, 1, "80.0"},
                                         {0.0, 1, "0.0"},
                                         {2.5, 0, "2"},
                                         {3.5, 0, "4"}}) {
    EXPECT_EQ(format_rounded(c.value, c.digits), c.text) << c.value;
  }
  // 1e300 written out in full has 301 digits, so the formatter cannot rely on a short fixed
  // buffer.
  EXPECT_EQ(format_rounded(1e300, 0).size(), 301u);
  // 128 / 1024 = 0.125 and 384 / 1024 = 0.375 are not ties at one decimal, so they round normally
  // to 0.1 and 0.4.
  EXPECT_EQ(read_gpu_query(query_output("G, 128, 384", "", "")).memory, "0.1 / 0.4 GiB used");
}

TEST(ReadUnifiedMemory, ChipsetAndMemorySize) {
  struct Case {
    std::string output;
    std::string name;
    std::string memory;
  };
  // Bytes are divided by 2^30 and rounded half to even, so 2684354560 (2.5) gives 2 and 3758096384
  // (3.5) gives 4. The largest 64-bit value is accepted, while one more must be reported as
  // unreadable instead of wrapping to 0. A chipset line with a blank value gives an empty name;
  // "Apple GPU" stands in when there is no such line at all, and the first of two lines wins.
  const std::vector<Case> cases = {
      {"Graphics/Displays:\n\n    Apple M2 Max:\n\n      Chipset Model: Apple M2 Max\n      Type: GPU\n===MEM===\n17179869184\n",
       "Apple M2 Max", "16 GiB unified memory"},
      {"      Chipset Model:    \n===MEM===\n 68719476736 ", "", "64 GiB unified memory"},
      {"Type: GPU\n===MEM===\n", "Apple GPU", "Unable to query unified memory"},
      {"Chipset Model: A\nChipset Model: B\n===MEM===\nsysctl: unknown oid 'hw.memsize'", "A",
       "Unable to query unified memory"},
      {"sh: system_profiler: not found\n===MEM===\n2684354560", "Apple GPU", "2 GiB unified memory"},      // 2.5 → 2
      {"===MEM===\n3758096384", "Apple GPU", "4 GiB unified memory"},                                      // 3.5 → 4
      {"===MEM===\n3758096385", "Apple GPU", "4 GiB unified memory"},
      {"===MEM===\n18446744073709551615", "Apple GPU", "17179869184 GiB unified memory"},
      {"===MEM===\n18446744073709551616", "Apple GPU", "Unable to query unified memory"},
      {"Chipset Model: X\n17179869184", "X", "Unable to query unified memory"},                            // no marker
      {"Local command timed out", "Apple GPU", "Unable to query unified memory"},
  };
  for (const auto& c : cases) {
    GpuReport report = read_unified_memory(c.output);
    EXPECT_EQ(report.name, c.name) << c.output;
    EXPECT_EQ(report.memory, c.memory) << c.output;
  }
  EXPECT_EQ(read_unified_memory("  a\n===MEM===\n1\n").raw, "a\n===MEM===\n1");
}

TEST(GpuReportJson, KeyOrder) {
  // Compares the serialized text, since comparing parsed objects might not notice a change of key
  // order.
  EXPECT_EQ(to_compact_json(to_json(GpuReport{"n", "m", "r"})), R"({"name":"n","memory":"m","raw":"r"})");
}

}  // namespace
}  // namespace vantorel
