// Two properties of the status parser. Whatever a server prints, the reply
// is an error or a well-formed status: a known stage, "ready" only when the
// probe answer lists the served name, an exit code only when "exited", a
// log tail of at most forty lines only when "starting" or "exited". And
// whatever a container writes to its log (the first byte selects this
// mode), the stage and exit code come from Docker's state, not the log.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "models/model_status_report.h"
#include "fuzz_check.h"
#include "util/text.h"

namespace {

using namespace vantorel;

constexpr std::string_view kModel = "Qwen";

void check_any_output(const std::string& output) {
  auto parsed = parse_model_status_output(output, kModel);
  if (std::holds_alternative<std::string>(parsed)) return;
  const StatusOutput& out = std::get<StatusOutput>(parsed);
  auto decided = model_status_from_output(out, kModel, "gpu1");
  if (std::holds_alternative<std::string>(decided)) {
    FUZZ_CHECK(!std::get<std::string>(decided).empty());
    return;
  }
  const ModelStatus& status = std::get<ModelStatus>(decided);
  const std::string& stage = status.stage;
  FUZZ_CHECK(stage == "absent" || stage == "created" || stage == "starting" || stage == "ready" ||
             stage == "exited");
  FUZZ_CHECK((stage == "absent") == !status.container.has_value());
  if (stage == "ready") {
    FUZZ_CHECK(out.probe == ProbeResult::Answered);
    FUZZ_CHECK(contains(out.probe_answer, "\"data\""));
  }
  if (stage != "exited") FUZZ_CHECK(!status.exit_code.has_value());
  if (stage != "absent") FUZZ_CHECK(out.picked == status.container);
  if (stage == "exited") FUZZ_CHECK(status.exit_code == out.states.at(*status.container).exit_code);
  if (stage != "starting" && stage != "exited") FUZZ_CHECK(status.log_tail.empty());
  FUZZ_CHECK(std::count(status.log_tail.begin(), status.log_tail.end(), '\n') < 40);
  if (stage != "starting" && stage != "ready") FUZZ_CHECK(!status.endpoint && !status.up_seconds);
  Json reply = to_json(status);
  FUZZ_CHECK(reply.size() == 7 && reply.begin().key() == "stage");
}

void check_any_log(const std::string& log) {
  const std::string output =
      "__MODEL_STATUS__\nnow 5\nR|exited|1970-01-01T00:00:00Z|42|/qwen|false|img|8001,|/srv/models/Qwen>/model;|"
      "[\"--served-model-name\",\"Qwen\"]|/srv/models/Qwen\npick qwen\n__LOG__\n" +
      log + "\n__END_LOG__\n";
  auto parsed = parse_model_status_output(output, kModel);
  FUZZ_CHECK(std::holds_alternative<StatusOutput>(parsed));
  auto decided = model_status_from_output(std::get<StatusOutput>(parsed), kModel, "gpu1");
  FUZZ_CHECK(std::holds_alternative<ModelStatus>(decided));
  const ModelStatus& status = std::get<ModelStatus>(decided);
  FUZZ_CHECK(status.stage == "exited" && status.exit_code == 42 && status.container == "qwen");
  FUZZ_CHECK(status.log_tail == last_lines(log, kStatusLogLines));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (data[0] & 1) {
    check_any_log(text);
  } else {
    check_any_output(text);
  }
  return 0;
}
