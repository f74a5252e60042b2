#include "models/api_key.h"

#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel {

namespace {

constexpr std::size_t kShortestKey = 16;
constexpr std::size_t kLongestKey = 512;

// The same rule as is_api_key, for grep and sed on the server.
constexpr std::string_view kKeyPattern = "[A-Za-z0-9_-]\\{16,512\\}";

// 32 bytes of /dev/urandom as the key file's line, in URL-safe base64
// without padding. od and awk are in every POSIX system (base64 is not);
// awk fails when the read came up short, so no weak key is ever kept. No
// "^": BusyBox's awk may be built without its maths.
constexpr std::string_view kMakeKeyLine =
    "od -An -v -tu1 -N32 /dev/urandom | awk "
    "'BEGIN { a = \"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_\"; split(\"262144 4096 64 1\", d, \" \") }\n"
    "{ for (i = 1; i <= NF; i++) b[n++] = $i }\n"
    "END {\n"
    "  if (n != 32) exit 1\n"
    "  s = \"\"\n"
    "  for (i = 0; i < n; i += 3) {\n"
    "    v = b[i] * 65536 + (i + 1 < n ? b[i + 1] * 256 : 0) + (i + 2 < n ? b[i + 2] : 0)\n"
    "    c = i + 2 < n ? 4 : (i + 1 < n ? 3 : 2)\n"
    "    for (j = 1; j <= c; j++) s = s substr(a, int(v / d[j]) % 64 + 1, 1)\n"
    "  }\n"
    "  print \"VLLM_API_KEY=\" s\n"
    "}'";

// Sets $vantorel_key; the folder is made and closed to others under a umask
// that keeps every file made after it unreadable to them from the start.
std::string key_file_line(std::string_view model) { return "vantorel_key=" + api_key_file_word(model) + "\n"; }

constexpr std::string_view kPrivateFolder =
    "umask 077 && mkdir -p \"${vantorel_key%/*}\" && chmod 700 \"${vantorel_key%/*}\"";

}  // namespace

bool is_api_key(std::string_view text) {
  if (text.size() < kShortestKey || text.size() > kLongestKey) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string api_key_file_word(std::string_view model) {
  return "\"${XDG_CONFIG_HOME:-$HOME/.config}/vantorel/keys/\"" + shell_quote(std::string(model) + ".env");
}

// A new key goes in by a hard link, which fails when another create made
// the file first: both containers then get that one key.
std::string ensure_api_key_script(std::string_view model) {
  return key_file_line(model) + "if [ ! -e \"$vantorel_key\" ]; then\n  (" + std::string(kPrivateFolder) + " && " +
         std::string(kMakeKeyLine) +
         " > \"$vantorel_key.$$\" && { ln \"$vantorel_key.$$\" \"$vantorel_key\" 2>/dev/null || "
         "[ -e \"$vantorel_key\" ] || mv \"$vantorel_key.$$\" \"$vantorel_key\"; })\n"
         "  rm -f \"$vantorel_key.$$\"\n"
         "fi\n"
         "grep -q '^VLLM_API_KEY=" +
         std::string(kKeyPattern) +
         "$' \"$vantorel_key\" 2>/dev/null || { echo \"The key file $vantorel_key holds no usable API key: make a new "
         "key in the model's launch settings.\"; exit 1; }\n";
}

std::string new_api_key_script(std::string_view model) {
  return key_file_line(model) + "(" + std::string(kPrivateFolder) + " && " + std::string(kMakeKeyLine) +
         " > \"$vantorel_key.$$\" && mv -f \"$vantorel_key.$$\" \"$vantorel_key\") && { echo " +
         std::string(kNewApiKeyMarker) + "; exit 0; }\nrm -f \"$vantorel_key.$$\"\nexit 1";
}

std::string read_api_key_script(std::string_view model) {
  return key_file_line(model) + "if [ -e \"$vantorel_key\" ]; then\n  printf '%s ' " + std::string(kApiKeyMarker) +
         "\n  sed -n 's/^VLLM_API_KEY=//p' \"$vantorel_key\"\nelse\n  echo " + std::string(kNoApiKeyMarker) + "\nfi";
}

std::string bearer_config_script(std::string_view model) { return bearer_config_script_of(api_key_file_word(model)); }

std::string bearer_config_script_of(std::string_view file_word) {
  std::string file(file_word);
  return "{ [ ! -f " + file + " ] || sed -n 's/^VLLM_API_KEY=\\(" + std::string(kKeyPattern) +
         "\\)$/header = \"Authorization: Bearer \\1\"/p' " + file + "; }";
}

ApiKeyRead parse_api_key_output(std::string_view output, int exit_status) {
  ApiKeyRead read;
  for (std::string_view line : split_lines(output)) {
    line = trim(line);
    if (line == kNoApiKeyMarker) return read;
    if (line.substr(0, kApiKeyMarker.size()) != kApiKeyMarker) continue;
    std::string_view key = trim(line.substr(kApiKeyMarker.size()));
    if (is_api_key(key)) {
      read.key = std::string(key);
    } else {
      // Whatever the file holds is not repeated: it may be a key all the same.
      read.problem = "its key file on the server holds no usable key";
    }
    return read;
  }
  std::string text(trim(output));
  if (text.empty()) text = "the server gave no answer (exit code " + std::to_string(exit_status) + ")";
  read.problem = text;
  return read;
}

boost::asio::awaitable<ApiKeyRead> fetch_api_key(const RunnerEnvironment& env, const Server& server,
                                                 std::string_view model, std::chrono::seconds limit) {
  RunResult run = co_await run_script(env, server, read_api_key_script(model), limit);
  co_return parse_api_key_output(run.output, run.exit_status);
}

std::string bearer_value(std::string_view key) { return "Bearer " + std::string(key); }

}  // namespace vantorel
