#include "models/launch_arguments.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

const std::vector<std::string_view> kAll = {"--tensor-parallel-size", "--max-model-len", "--gpu-memory-utilization"};

TEST(LaunchArguments, WithoutFlagsTakesOutEachFormAndKeepsTheRestAsWritten) {
  struct Case {
    const char* extra;
    const char* expected;
  };
  const Case cases[] = {
      // The default global extra arguments hold all three.
      {"--max-model-len 32768 --gpu-memory-utilization 0.9 --tensor-parallel-size 1", ""},
      {"--dtype auto --max-model-len=4096 --trust-remote-code", "--dtype auto --trust-remote-code"},
      {"--max-model-len 4096\n  --enforce-eager", "\n  --enforce-eager"},
      // A quoted value is one word, whatever it holds.
      {"--chat-template '{{ --max-model-len 1 }}' --max-model-len 8", "--chat-template '{{ --max-model-len 1 }}'"},
      {"--served-x \"a b\\\" --max-model-len\" -q", "--served-x \"a b\\\" --max-model-len\" -q"},
      // A flag with no value before the next flag: only the flag goes.
      {"--max-model-len --enforce-eager", " --enforce-eager"},
      {"--max-model-len", ""},
      // Only the same flag: a longer one that begins alike stays.
      {"--max-model-len-x 3 --max-model-length 2", "--max-model-len-x 3 --max-model-length 2"},
      {"", ""},
      {"  --enforce-eager  ", "  --enforce-eager  "},
      {"--x 'unclosed --max-model-len 3", "--x 'unclosed --max-model-len 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_flags(c.extra, kAll), c.expected) << c.extra;
}

TEST(LaunchArguments, FieldArgumentsInOrderAndTheFlagSetTwice) {
  ModelLaunchSettings s;
  EXPECT_EQ(field_arguments(s), "");
  s.gpu_memory_utilization = 0.85;
  s.tensor_parallel_size = 2;
  s.max_model_len = 8192;
  EXPECT_EQ(field_arguments(s), " --tensor-parallel-size 2 --max-model-len 8192 --gpu-memory-utilization 0.85");
  EXPECT_EQ(flag_set_twice(s), std::nullopt);
  s.extra_args = "--dtype half --gpu-memory-utilization=0.5";
  EXPECT_EQ(flag_set_twice(s), "--gpu-memory-utilization");
  s.gpu_memory_utilization.reset();
  EXPECT_EQ(flag_set_twice(s), std::nullopt) << "a flag the record leaves to its extra arguments is fine";
}

}  // namespace
}  // namespace vantorel
