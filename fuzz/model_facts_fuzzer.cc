// Two properties of the model facts reader. Whatever a server prints, the
// reader gives nothing or folders that pass the folder rule, and each
// folder's facts are a reply with every key, whose numbers are never 0.
// And whatever a folder's files hold (the first byte selects this mode;
// the rest is shipped as config.json, as the index's head and as a
// safetensors header at once), the same holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "models/folder_facts_script.h"
#include "models/model_facts.h"
#include "models/model_rules.h"
#include "util/text.h"

namespace {

using namespace vantorel;

void check_facts(const FolderFiles& files) {
  ModelFacts facts = facts_from_files(files);
  FUZZ_CHECK(facts.name == files.name);
  for (const auto& number : {facts.parameters, facts.context_length, facts.weights_bytes, facts.quantization_bits}) {
    FUZZ_CHECK(!number || *number > 0);
  }
  FUZZ_CHECK(facts.parameters.has_value() == facts.parameters_from.has_value());
  FUZZ_CHECK(!facts.config_problem || facts.has_config);
  Json reply = to_json(facts);
  FUZZ_CHECK(reply.size() == 13 && reply.begin().key() == "name");
  // The reply must serialise: every text in it is valid UTF-8.
  FUZZ_CHECK(!reply.dump(-1, ' ', false, Json::error_handler_t::strict).empty());
}

void check_any_output(const std::string& output) {
  auto folders = read_folder_facts_output(output);
  if (!folders) return;
  for (const auto& files : *folders) {
    FUZZ_CHECK(is_valid_model_folder_name(files.name));
    check_facts(files);
  }
}

void check_any_files(const std::string& text) {
  FolderFiles files;
  files.name = "m";
  files.config = {ShippedFile::State::shipped, text};
  files.index_head = {ShippedFile::State::shipped, text};
  files.safetensors_count = 1;
  files.headers = {text};
  check_facts(files);
  files.index_head = {};
  check_facts(files);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The runner hands readers valid UTF-8 only.
  std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (data[0] & 1) {
    check_any_files(text);
  } else {
    check_any_output(text);
  }
  return 0;
}
