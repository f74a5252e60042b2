/*
 * Runs a table of directory settings through models_directory_form and compares each result
 * exactly, with std::nullopt standing for a blank setting.
 */
#include "models/models_directory_form.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vantorel {
namespace {

TEST(ModelsDirectoryForm, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" /srv/models/ ", "'/srv/models'"}, {"~", "~"},           {"~/", "~"},
      {"~/my models/", "~/'my models'"},   {"~data", "'~data'"}, {"/", "''"},
      {"~//", "~"},                        {"   ", std::nullopt}, {"", std::nullopt},
      {"it's", "'it'\\''s'"},
  };
  // One loop serves the whole table, so the input is printed to tell which row failed.
  for (const auto& [input, expected] : cases) EXPECT_EQ(models_directory_form(input), expected) << input;
}

}  // namespace
}  // namespace vantorel
