/*
 * Pins the name rule at its edges: lengths 1 and 128 pass, 0 and 129 fail, and so does a wrong
 * first or later byte.
 */
#include "docker/container_name_rule.h"

#include <string>

#include <gtest/gtest.h>

namespace vantorel {
namespace {

TEST(ContainerNameRule, AcceptsOnlyDockerLikeNames) {
  EXPECT_TRUE(is_valid_container_name("a"));
  EXPECT_TRUE(is_valid_container_name(std::string(128, 'x')));
  EXPECT_TRUE(is_valid_container_name("vllm-qwen_2.5"));
  // The explicit length 3 keeps the NUL inside the last string; without it the string would end at
  // "a", a valid name.
  for (const std::string& bad : {std::string(), std::string(129, 'x'), std::string("-a"), std::string("_a"),
                                std::string(".a"), std::string("a b"), std::string("a\n"), std::string("a;b"),
                                std::string("a'b"), std::string("\xC3\xA9t\xC3\xA9"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_container_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace vantorel
