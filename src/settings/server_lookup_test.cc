/*
 * Checks that a lookup accepts several spellings of one id, prefers the first of two equal ids and
 * tells a malformed id from an unknown one.
 */
#include "settings/server_lookup.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

TEST(ServerLookup, FindsTheFirstServerWhateverTheIdForm) {
  Settings s;
  Server a;
  a.id = *Uuid::parse("0b5c3c39-5a5c-4a53-9f38-1f2f3c4d5e6f");
  a.name = "first";
  // Copies the id too, so only the name shows which server was found.
  Server b = a;
  b.name = "second";
  s.servers = {a, b};
  SettingsStore store(s);
  for (const char* form : {"0b5c3c39-5a5c-4a53-9f38-1f2f3c4d5e6f", "0B5C3C395A5C4A539F381F2F3C4D5E6F",
                           "{0b5c3c39-5a5c-4a53-9f38-1f2f3c4d5e6f}",
                           "Urn:Uuid:0b5c3c39-5a5c-4a53-9f38-1f2f3c4d5e6f"}) {
    auto found = lookup_server(store, form);
    ASSERT_TRUE(std::holds_alternative<Server>(found)) << form;
    EXPECT_EQ(std::get<Server>(found).name, "first");
  }
  EXPECT_EQ(std::get<std::string>(lookup_server(store, "")), "Invalid server id.");
  // The last hyphen sits one place too late, though the digits are the same.
  EXPECT_EQ(std::get<std::string>(lookup_server(store, "0b5c3c39-5a5c-4a53-9f381-f2f3c4d5e6f")),
            "Invalid server id.");
  EXPECT_EQ(std::get<std::string>(lookup_server(store, "11111111-2222-4333-8444-555555555555")),
            "Server not found. Add one in Settings.");
}

}  // namespace
}  // namespace vantorel
