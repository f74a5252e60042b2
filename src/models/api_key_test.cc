// The key scripts in a real sh, with a home of their own.
#include "models/api_key.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/private_service.h"
#include "support/test_services.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// GoogleTest builds a new fixture for each test, so home_ is constructed anew and a key made by
// one test cannot decide the result of the next.
class ApiKeyScripts : public ::testing::Test {
 protected:
  // A loose umask, as a server's login may have: the scripts must not rely
  // on the caller's.
  testing::CommandResult sh(const std::string& script, const std::string& environment = "") {
    // The caller's XDG_CONFIG_HOME is cleared first, and `environment` comes after it, so a test
    // can set the variable again. `environment` is pasted in unquoted, so its values must already
    // be quoted for the shell. Errors join the output, so a test that expects an exact text also
    // proves that nothing was complained about.
    return testing::run_command("cd / && umask 022 && env -u XDG_CONFIG_HOME HOME=" + shell_quote(home_.path().string()) +
                       " " + environment + " sh -c " + shell_quote(script) + " 2>&1");
  }
  fs::path keys() const { return home_.path() / ".config" / "vantorel" / "keys"; }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static unsigned mode(const fs::path& path) {
    struct stat st{};
    // A failed stat is recorded but does not stop the test; the zeroed struct then makes the
    // result 0.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask keeps the set-id and sticky bits too, so a comparison with 0700 or 0600 fails when
    // one of them is set.
    return st.st_mode & 07777;
  }

  TempDir home_{"vantorel-api-key"};
};

TEST_F(ApiKeyScripts, TheFirstCreateMakesAPrivateKeyThatLaterOnesKeep) {
  // The name holds both kinds of quote, spaces and a dollar sign: a script that failed to quote it
  // would look for a different file or not parse at all.
  const std::string model = "it's a \"model\" $x";
  // The added printf runs in the same shell, which shows that the create script leaves the key
  // file's path in vantorel_key, and prints nothing itself.
  testing::CommandResult made = sh(ensure_api_key_script(model) + "printf '%s' \"$vantorel_key\"");
  ASSERT_EQ(made.status, 0) << made.output;
  const fs::path file = keys() / (model + ".env");
  EXPECT_EQ(made.output, file.string());
  EXPECT_EQ(mode(keys()), 0700u);
  EXPECT_EQ(mode(file), 0600u);
  const std::string line = read(file);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(line, match, std::regex("VLLM_API_KEY=([A-Za-z0-9_-]{43})\n"))) << line;
  // Copied out as a string, because the match only holds iterators into `line`.
  const std::string key = match[1];
  EXPECT_EQ(fs::directory_iterator(keys())->path(), file) << "no temporary file is left";

  ASSERT_EQ(sh(ensure_api_key_script(model)).status, 0);
  EXPECT_EQ(read(file), line) << "a second create keeps the key";

  ApiKeyRead got = parse_api_key_output(sh(read_api_key_script(model)).output, 0);
  EXPECT_EQ(got.key, key);
  EXPECT_EQ(got.problem, "");
  EXPECT_EQ(sh(bearer_config_script(model)).output, "header = \"Authorization: Bearer " + key + "\"\n");

  testing::CommandResult renewed = sh(new_api_key_script(model));
  EXPECT_EQ(renewed.status, 0);
  EXPECT_TRUE(contains(renewed.output, kNewApiKeyMarker)) << renewed.output;
  ApiKeyRead fresh = parse_api_key_output(sh(read_api_key_script(model)).output, 0);
  // The checks below dereference the key, so the test has to stop here without one.
  ASSERT_TRUE(fresh.key);
  EXPECT_NE(*fresh.key, key);
  EXPECT_EQ(fresh.key->size(), 43u);
  EXPECT_EQ(mode(file), 0600u);
}

// The folder is made with the key and closed to others even when it existed.
TEST_F(ApiKeyScripts, XdgConfigHomeIsHonouredAndAnOpenFolderIsClosed) {
  const fs::path config = home_.path() / "xdg";
  fs::create_directories(config / "vantorel" / "keys");
  // Set explicitly, because the mode create_directories gives depends on the umask of the test
  // process.
  fs::permissions(config / "vantorel" / "keys", fs::perms(0755));
  ASSERT_EQ(sh(new_api_key_script("m"), "XDG_CONFIG_HOME=" + shell_quote(config.string())).status, 0);
  EXPECT_EQ(mode(config / "vantorel" / "keys"), 0700u);
  EXPECT_EQ(mode(config / "vantorel" / "keys" / "m.env"), 0600u);
  EXPECT_FALSE(fs::exists(keys()));
}

// A missing file is no error: key and problem are both empty, which sets it apart from a file that
// holds an unusable key, where the problem is filled in.
TEST_F(ApiKeyScripts, WithoutAKeyFileNothingIsSentAndTheReadSaysNone) {
  EXPECT_EQ(sh(bearer_config_script("m")).output, "");
  ApiKeyRead got = parse_api_key_output(sh(read_api_key_script("m")).output, 0);
  EXPECT_FALSE(got.key);
  EXPECT_EQ(got.problem, "");
}

// A file the user wrote by hand that holds no key is never replaced behind
// their back, and its text is never repeated.
TEST_F(ApiKeyScripts, AFileWithoutAUsableKeyStopsTheCreateAndIsKept) {
  fs::create_directories(keys());
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // script runs. The value is unfit twice over: it has 11 characters, and one of them is a double
  // quote.
  std::ofstream(keys() / "m.env") << "VLLM_API_KEY=short\"quote\n";
  // The script must end the shell itself: had it only reported the problem, "after" would show up
  // in the output compared below.
  testing::CommandResult made = sh(ensure_api_key_script("m") + "echo after");
  EXPECT_EQ(made.status, 1);
  EXPECT_EQ(trim(made.output), "The key file " + (keys() / "m.env").string() +
                                   " holds no usable API key: make a new key in the model's launch settings.");
  EXPECT_EQ(read(keys() / "m.env"), "VLLM_API_KEY=short\"quote\n");
  EXPECT_EQ(sh(bearer_config_script("m")).output, "");
  ApiKeyRead got = parse_api_key_output(sh(read_api_key_script("m")).output, 0);
  EXPECT_FALSE(got.key);
  EXPECT_EQ(got.problem, "its key file on the server holds no usable key");
}

// All cases pass exit code 255, yet it appears only in the problem for empty output; where there
// is text without a marker, that text is the problem.
TEST(ApiKeyOutput, ReadsTheMarkerLineOnly) {
  const std::string key(43, 'a');
  struct Case {
    std::string output;
    std::optional<std::string> key;
    std::string problem;
  };
  // The marker is found below a login banner and its carriage return is dropped. A marker line
  // with no key, or with words after the key, gives the fixed sentence, and sed's own complaint is
  // not passed on.
  const Case cases[] = {
      {"Welcome to gpu1\n__API_KEY__ " + key + "\r\n", key, ""},
      {"__NO_API_KEY__\n", std::nullopt, ""},
      {"__API_KEY__ \nsed: can't read it: Permission denied\n", std::nullopt,
       "its key file on the server holds no usable key"},
      {"__API_KEY__ " + key + " extra\n", std::nullopt, "its key file on the server holds no usable key"},
      {"ssh: connect to host gpu1 port 22: Connection refused\n", std::nullopt,
       "ssh: connect to host gpu1 port 22: Connection refused"},
      {"", std::nullopt, "the server gave no answer (exit code 255)"},
  };
  for (const Case& c : cases) {
    ApiKeyRead read = parse_api_key_output(c.output, 255);
    EXPECT_EQ(read.key, c.key) << c.output;
    EXPECT_EQ(read.problem, c.problem) << c.output;
  }
  EXPECT_EQ(bearer_value(key), "Bearer " + key);
  // The lengths are tested at their edges: 15 is too short, 512 still passes and 513 does not. The
  // last value has 21 characters, a length that is allowed, so it is the plus sign that fails it.
  EXPECT_FALSE(is_api_key(std::string(15, 'a')));
  EXPECT_TRUE(is_api_key(std::string(512, '_')));
  EXPECT_FALSE(is_api_key(std::string(513, '-')));
  EXPECT_FALSE(is_api_key(std::string(20, 'a') + "+"));
}

}  // namespace
}  // namespace vantorel
