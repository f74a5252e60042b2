/*
 * Checks the model rules and the choice of serving container against literal inputs and results,
 * mostly as tables with one case per row. Containers are built in memory by mounted_container, so
 * no engine or server is needed. Scripts are compared character by character, so a change in
 * spacing or quoting in the builders has to be repeated here.
 */
#include "models/model_rules.h"
#include "models/serving_choice.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace vantorel {
namespace {

// Sets the fields these tests depend on and leaves the rest of ContainerInfo at its defaults; the
// image is a filler value.
ContainerInfo mounted_container(std::string name, bool running, std::vector<std::pair<std::string, std::string>> mounts,
                        std::vector<std::uint16_t> ports = {}) {
  ContainerInfo c;
  c.name = std::move(name);
  c.running = running;
  c.image = "img:1";
  c.mounts = std::move(mounts);
  c.host_ports = std::move(ports);
  return c;
}

TEST(ModelRules, FolderNameRule) {
  // Names that look like options or hold quotes are accepted, because the script builders quote
  // them; the rule refuses what would break a path or a line.
  for (std::string ok : {"Qwen", "-rf", "a b", "it's", "...", ".hidden", "a:b", "\"q\""}) {
    EXPECT_TRUE(is_valid_model_folder_name(ok)) << ok;
  }
  // The last entry passes its length: without it the string would end at the NUL, become "a" and
  // count as valid.
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("../x"), std::string("a\\b"), std::string("a\nb"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_model_folder_name(bad)) << bad;
  }
}

// The rule lets hidden names through (a folder may be named so by hand);
// only the jobs' own folder is refused everywhere, and a new folder may not
// be hidden, since discovery would never list it.
TEST(ModelRules, FolderRefusals) {
  const std::string hidden = "A model folder name cannot start with \".\": the models list skips hidden folders.";
  const std::string own = "The folder .vantorel-downloads holds downloads in progress, not a model.";
  struct Case {
    std::string name;
    std::optional<std::string> existing;
    std::optional<std::string> created;
  };
  // The rows near the downloads folder fix the order and exactness of the checks: with "/x" added
  // the validity rule answers first, while one more letter or a capital V makes it an ordinary
  // hidden name, refused just for new folders.
  const Case cases[] = {
      {"Qwen", std::nullopt, std::nullopt},
      {"-rf", std::nullopt, std::nullopt},
      {".hidden", std::nullopt, hidden},
      {"...", std::nullopt, hidden},
      {".vantorel-downloads", own, own},
      {".vantorel-downloads/x", kSelectModelFirst, kSelectModelFirst},
      {".vantorel-downloadsx", std::nullopt, hidden},
      {".Vantorel-downloads", std::nullopt, hidden},
      {"..", kSelectModelFirst, kSelectModelFirst},
      {"", kSelectModelFirst, kSelectModelFirst},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model_folder_refusal(c.name), c.existing) << c.name;
    EXPECT_EQ(new_model_folder_refusal(c.name), c.created) << c.name;
  }
}

TEST(ModelRules, ModelFolderOfContainer) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> mounts;
    std::optional<std::string> folder;
  };
  // Slashes at the end of the source are ignored, but the target must be exactly "/model", so
  // "/models" and "/model/" give nothing. With two such mounts the first one counts.
  const Case cases[] = {
      {{{"/srv/models/Qwen", "/model"}}, "Qwen"},
      {{{"/srv/models/Qwen/", "/model"}}, "Qwen"},
      {{{"/srv/models/Qwen//", "/model"}}, "Qwen"},
      {{{"Qwen", "/model"}}, "Qwen"},
      {{{"/srv/models/Qwen", "/models"}}, std::nullopt},
      {{{"/srv/models/Qwen", "/model/"}}, std::nullopt},
      {{{"/cache", "/root/.cache"}, {"/m/A", "/model"}, {"/m/B", "/model"}}, "A"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model_folder_of(mounted_container("x", true, c.mounts)), c.folder);
  }
}

TEST(ModelRules, EndpointHostAndApiBase) {
  Server remote;
  remote.hostname = "  gpu1 \t";
  EXPECT_EQ(endpoint_host(remote), "gpu1");
  Server local;
  local.kind = ServerKind::Local;
  // A hostname is set so the test would notice if a local server's stored name were used.
  local.hostname = "ignored";
  EXPECT_EQ(endpoint_host(local), "127.0.0.1");
  EXPECT_EQ(api_base("gpu1", 8001), "http://gpu1:8001/v1");
}

TEST(ModelRules, ScriptsAreExact) {
  std::string scan = folder_scan_script("'/srv/models'");
  EXPECT_EQ(scan,
            "d='/srv/models'; [ -d \"$d\" ] || { echo \"__NO_DIR__\"; exit 4; }; find \"$d\" -mindepth 1 "
            "-maxdepth 1 \\( -type d -o -type l \\) ! -name huggingface ! -name '.*' -print");
  // Subtracts the directory assignment, so the count covers the fixed part of the script and does
  // not depend on the path.
  EXPECT_EQ(scan.size() - std::string("d='/srv/models'").size(), 147u);
  EXPECT_EQ(kPortScanScript.size(), 74u);
  // "-rf" as a folder name shows that it reaches rm inside a path and after "--", and so is not
  // read as an option. The "~" stays outside the quotes to let the shell expand it.
  EXPECT_EQ(removal_script("~/'m'", "-rf"),
            "d=~/'m'; [ -d \"$d\"/'-rf' ] || { echo 'Model folder not found.'; exit 2; }; rm -rf -- \"$d\"/'-rf'");
  // A single quote cannot be escaped inside single quotes, so the quoted text is closed, an
  // escaped quote added and the text reopened.
  EXPECT_EQ(docker_start_script("it's"), "docker start 'it'\\''s'");
  EXPECT_EQ(kImageListingScript, "docker images --format '{{.Repository}}:{{.Tag}}'");
}

TEST(ModelRules, FolderNamesFromScan) {
  struct Case {
    std::string output;
    std::vector<std::string> names;
  };
  // In the row with mixed input, "/m/x/.." shortens to "..", which the name rule drops, and
  // "/m/Qwen/" and "/m/Qwen" both shorten to "Qwen", which is kept once.
  const Case cases[] = {
      {"/m/Qwen\n/m/Llama\n", {"Llama", "Qwen"}},
      // Case-insensitive and stable: alpha and Alpha keep find's order.
      {"/m/Beta\n/m/alpha\n/m/Alpha\n", {"alpha", "Alpha", "Beta"}},
      {"/m/Beta\n/m/Alpha\n/m/alpha\n", {"Alpha", "alpha", "Beta"}},
      // Trailing slashes, CR line ends, duplicates, a huggingface entry, blank lines.
      {"/m/Qwen/\r\n/m/Qwen\n/m/huggingface\n\n/m/x/..\n", {"Qwen"}},
      {"", {}},
      {"justname\n", {"justname"}},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_names_from_scan(c.output), c.names) << c.output;
}

// Discovery and start share this choice: with two stopped containers on one
// folder, the Models view names the container a start will start. The
// choice holds wherever the containers stand in the list.
TEST(ModelRules, TheContainerServingAFolderIsRunningFirstThenByName) {
  // Folder Q has two running containers and a stopped one, S has two stopped ones, so both the
  // running-first rule and the name order are needed to get r1 and s2.
  std::vector<ContainerInfo> list = {
      mounted_container("r1", true, {{"/m/Q", "/model"}}),
      mounted_container("r2", true, {{"/m/Q", "/model"}}),
      mounted_container("s1", false, {{"/m/Q", "/model"}}),
      mounted_container("s2", false, {{"/m/S", "/model"}}),
      mounted_container("s3", false, {{"/m/S", "/model"}}),
  };
  EXPECT_EQ(container_serving(list, "Q")->name, "r1");
  EXPECT_EQ(container_serving(list, "S")->name, "s2");
  // Folder names match with case, so "q" does not find the containers of "Q".
  EXPECT_EQ(container_serving(list, "q"), nullptr);
  EXPECT_EQ(container_serving(list, "none"), nullptr);
  // Reversing puts s3 before s2 and r2 before r1; a choice that took the first match in the list
  // would fail from here on.
  std::reverse(list.begin(), list.end());
  EXPECT_EQ(container_serving(list, "Q")->name, "r1");
  EXPECT_EQ(container_serving(list, "S")->name, "s2");
}

TEST(ModelRules, ImagesFromListing) {
  // The dangling image, the blank line and the line without a colon drop out; the padded one is
  // trimmed and the order stays.
  EXPECT_EQ(images_from_listing("vllm/vllm-openai:latest\n<none>:<none>\n  busybox:1 \n\nnocolon\n"),
            (std::vector<std::string>{"vllm/vllm-openai:latest", "busybox:1"}));
}

TEST(ModelRules, UsedPortsFromScanAndContainers) {
  // The heading and the ESTAB line lack "LISTEN", so port 8001 must not show up. In the first
  // LISTEN line the address part ".53" is followed by "%" and rejected, and the later ":53" gives
  // the port.
  const std::string ss =
      "State  Recv-Q Send-Q Local Address:Port  Peer Address:Port Process\n"
      "LISTEN 0      4096   127.0.0.53%lo:53        0.0.0.0:*\n"
      "LISTEN 0      128          0.0.0.0:22        0.0.0.0:*\n"
      "LISTEN 0      511             [::]:8080         [::]:*\n"
      "LISTEN 0      5              *:9\n"               // one digit: no match
      "LISTEN 0      5      0.0.0.0:123456 0.0.0.0:*\n"  // six digits: no match
      "LISTEN 0      5      0.0.0.0:99999 0.0.0.0:*\n"   // matches, too big for a port
      "LISTEN 0      5      0.0.0.0:4000\n"              // nothing after the blanks
      "ESTAB  0      0      10.0.0.1:8001 10.0.0.2:5555\n";
  // Covers the netstat forms: a dot before the port in the first line, and a run of colons in the
  // second, where the first two have no digits after them.
  const std::string netstat =
      "tcp        0      0 127.0.0.1.8002         *.*                    LISTEN\n"
      "tcp6       0      0 :::8003                 :::*                    LISTEN\n";
  // Port 8004 belongs to both containers and appears once in the set; 8005 comes from a stopped
  // container and still counts.
  std::vector<ContainerInfo> list = {mounted_container("a", false, {}, {8004, 8005}), mounted_container("b", true, {}, {8004})};
  EXPECT_EQ(used_ports(ss, {}), (std::set<std::uint16_t>{53, 22, 8080}));
  EXPECT_EQ(used_ports(netstat, list), (std::set<std::uint16_t>{8002, 8003, 8004, 8005}));
}

TEST(ModelRules, FirstFreePort) {
  struct Case {
    std::set<std::uint16_t> used;
    std::uint16_t start, end;
    std::optional<std::uint16_t> port;
  };
  // Besides full and partly used ranges, the rows cover a start above the end, which is an empty
  // range, and ranges ending at 65535, where a 16-bit counter would wrap and not finish.
  const Case cases[] = {
      {{8000, 8001}, 8000, 8002, 8002},
      {{8000, 8001, 8002}, 8000, 8002, std::nullopt},
      {{}, 8005, 8005, 8005},
      {{}, 8005, 8004, std::nullopt},
      {{65534}, 65534, 65535, 65535},
      {{65535}, 65535, 65535, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_free_port(c.used, c.start, c.end), c.port);
}

TEST(ModelRules, ContainerNames) {
  struct Case {
    std::string folder;
    std::string base;
  };
  // The accented letters are several bytes outside a-z: the leading ones vanish and the inner ones
  // merge into a single dash, giving "n-code". Names with nothing left fall back to "model".
  const Case cases[] = {
      {"Qwen2.5-7B-Instruct", "qwen2-5-7b-instruct"},
      {"___", "model"},
      {"", "model"},
      {"--Llama 3__", "llama-3"},
      {"Ünïcode", "n-code"},
      {"a..b", "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(container_base_name(c.folder), c.base) << c.folder;

  std::vector<ContainerInfo> list = {mounted_container("qwen2-5-7b-instruct", false, {})};
  // Different spellings of a folder reduce to the same base, so the clash is found on the reduced
  // name: "-2" is given first and, once that is listed too, "-3".
  EXPECT_EQ(choose_container_name("qwen2_5-7b-instruct", list), "qwen2-5-7b-instruct-2");
  list.push_back(mounted_container("qwen2-5-7b-instruct-2", true, {}));
  EXPECT_EQ(choose_container_name("Qwen2.5 7B Instruct", list), "qwen2-5-7b-instruct-3");
  EXPECT_EQ(choose_container_name("other", list), "other");
}

TEST(ModelRules, CreateCommand) {
  // The values fill the members in declaration order; the options, publish address and prelude
  // stay empty. Empty extra arguments leave two spaces before "--served-model-name", which the
  // expected text includes.
  CreateParameters p{"'/srv/models'", "qwen", "", 8001, "Qwen", " vllm/vllm-openai:latest ", ""};
  EXPECT_EQ(create_command(p),
            "d='/srv/models'; docker create --name 'qwen' -p 8001:8000 -v \"$d\"/'Qwen':/model "
            "'vllm/vllm-openai:latest' --model /model  --served-model-name 'Qwen'");
  p.gpus = " all ";
  p.extra_args = "  --max-model-len 4096   --dtype half ";
  p.model = "it's";
  p.container_name = "it-s";
  p.directory_form = "~";
  // Outer blanks of the extra arguments are trimmed but inner runs stay as stored. The model name
  // is quoted in both the mount and the served name, separately from the container name.
  EXPECT_EQ(create_command(p),
            "d=~; docker create --name 'it-s' --gpus 'all' -p 8001:8000 -v \"$d\"/'it'\\''s':/model "
            "'vllm/vllm-openai:latest' --model /model --max-model-len 4096   --dtype half "
            "--served-model-name 'it'\\''s'");
}

}  // namespace
}  // namespace vantorel
