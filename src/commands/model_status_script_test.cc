#include "commands/model_status_script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docker/container_listing.h"

namespace vantorel {
namespace {

using ::testing::HasSubstr;

TEST(ModelStatusScript, TheFolderNameAndTemplateAreQuoted) {
  std::string script = model_status_script("it's $(reboot)");
  EXPECT_THAT(script, HasSubstr("\nm='it'\\''s $(reboot)'\n"));
  EXPECT_THAT(script, HasSubstr("\nt='{{.State.Status}}|"));
}

TEST(ModelStatusScript, RecordsCarryTheListingsOwnRecord) {
  // The parser reads the middle of a record by the container listing's
  // rule, so the template must print exactly the listing's fields.
  const std::string_view tmpl = kModelStatusRecordTemplate;
  const size_t from = tmpl.find("{{.Name}}");
  const std::string_view last = "{{json .Config.Cmd}}";
  const size_t to = tmpl.find(last) + last.size();
  ASSERT_NE(from, std::string_view::npos);
  EXPECT_THAT(std::string(kContainerListingScript), HasSubstr("'" + std::string(tmpl.substr(from, to - from)) + "'"));
}

}  // namespace
}  // namespace vantorel
