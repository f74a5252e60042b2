/*
 * Checks the text of the generated status script without running it, comparing substrings for both
 * engines. The tests cover the quoting of a folder name, the separation of the two engines'
 * commands, and the agreement between the status record and the container listing, whose shared
 * fields one parser reads.
 */
#include "models/model_status_script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docker/container_listing.h"

namespace vantorel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ModelStatusScript, TheFolderNameIsQuotedAsGiven) {
  for (auto engine : {ContainerEngine::docker, ContainerEngine::podman}) {
    // The name mixes a single quote, a command substitution and a word shaped like a template
    // placeholder; all three must reach the script unchanged inside single quotes. In `b` the
    // letters are lowercased, each run of other characters becomes one dash and the trailing one
    // is dropped, giving it-s-reboot-engine.
    std::string script = model_status_script("it's $(reboot) @ENGINE@", engine);
    EXPECT_THAT(script, HasSubstr("\nm='it'\\''s $(reboot) @ENGINE@'\nb='it-s-reboot-engine'\n"));
    EXPECT_THAT(script, HasSubstr("\nt='{{.State.Status}}|"));
    // The directory part stands in double quotes so the server's shell expands it, while the
    // folder name follows in single quotes so that `$(reboot)` stays text.
    EXPECT_THAT(script, HasSubstr("\nkf=\"${XDG_CONFIG_HOME:-$HOME/.config}/vantorel/keys/\"'it'\\''s $(reboot) @ENGINE@.env'\n"));
  }
}

TEST(ModelStatusScript, EachEngineIsAskedByItsOwnCommand) {
  const std::string docker = model_status_script("Qwen", ContainerEngine::docker);
  const std::string podman = model_status_script("Qwen", ContainerEngine::podman);
  EXPECT_THAT(docker, Not(HasSubstr("podman")));
  EXPECT_THAT(podman, Not(HasSubstr("docker")));
  EXPECT_THAT(podman, HasSubstr("podman inspect --type container"));
  EXPECT_THAT(podman, HasSubstr("{{.State.StartedAt.UTC.Format"));
}

TEST(ModelStatusScript, RecordsCarryTheListingsOwnRecord) {
  // The parser reads the middle of a record by the container listing's
  // rule, so each engine's template must print exactly its listing's fields.
  for (auto engine : {ContainerEngine::docker, ContainerEngine::podman}) {
    const std::string record = model_status_record_template(engine);
    // Podman's listing record begins one literal character before the name field, so the cut
    // starts one earlier there. If the name field were absent, `from` would lie past the end and
    // substr would throw.
    const size_t from = record.find("{{.Name}}") - (engine == ContainerEngine::podman ? 1 : 0);
    const std::string_view last = "{{json .Config.Cmd}}";
    const size_t to = record.find(last) + last.size();
    // The single quotes on both sides make this an exact match of a whole quoted template: an
    // extra field at either end of the listing's record fails too.
    EXPECT_THAT(container_listing_script(engine), HasSubstr("'" + record.substr(from, to - from) + "'"));
  }
}

}  // namespace
}  // namespace vantorel
