// model_facts on a real models directory: run by the local shell, through
// the test sshd, and by busybox alone (the tools a minimal server has),
// all three giving the same facts; and the directory's own failures.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/model_test_fixture.h"
#include "models/folder_facts_script.h"
#include "models/model_facts.h"
#include "models/models_directory_form.h"
#include "support/commands_by_id.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel {
namespace {

using testing::ModelFixture;
namespace fs = std::filesystem;

// Builds a models directory on disk and checks the facts that model_facts reports for its folders.
// ModelsTree writes the files and expect_tree_facts holds the one set of expected values, so the
// local, sshd and busybox runs are judged by the same numbers; a change in one needs a change in
// the other. The first two runs go through the whole command, while the busybox run calls the
// script, the parser and the conversion itself and so has to sort the folders on its own. The last
// test covers a missing, a blank and an empty directory.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A safetensors file: the header's length in 8 little-endian bytes, the
// header, then `data` bytes of weights.
std::string safetensors(const std::string& header, std::size_t data) {
  std::string out;
  std::uint64_t length = header.size();
  // The lowest byte goes first: a header of 300 bytes (0x012c) starts with 2c, 01 and then six
  // zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  return out + header + std::string(data, '\x01');
}

const char* kQwenConfig = R"({
  "architectures": [
    "Qwen2ForCausalLM"
  ],
  "hidden_size": 896,
  "max_position_embeddings": 32768,
  "model_type": "qwen2",
  "rope_scaling": null,
  "sliding_window": 32768,
  "torch_dtype": "bfloat16",
  "vocab_size": 151936
}
)";

// A models directory with one folder of each kind a user has.
struct ModelsTree {
  testing::TempDir dir{"vantorel-facts"};
  // Holds a quote, spaces, a dollar sign and backticks, so a place in the script that leaves the
  // name unquoted would change or split it.
  std::string odd_name = "it's $HOME `x` F";
  std::uintmax_t qwen_weights = 0;

  ModelsTree() {
    const fs::path root = dir.path();
    fs::create_directories(root / "Qwen2.5-0.5B-Instruct");
    write_bytes(root / "Qwen2.5-0.5B-Instruct" / "config.json", kQwenConfig);
    // The shapes give 4 × 8 + 8 = 40 parameters, the count expected later. At two bytes each for
    // BF16 that is 80 bytes, which matches the last offset and the data size passed below.
    const std::string header =
        R"({"__metadata__":{"format":"pt"},"model.embed_tokens.weight":{"dtype":"BF16","shape":[4,8],"data_offsets":[0,64]},)"
        R"("model.norm.weight":{"dtype":"BF16","shape":[8],"data_offsets":[64,80]}}    )";
    write_bytes(root / "Qwen2.5-0.5B-Instruct" / "model.safetensors", safetensors(header, 80));
    // Taken from the disk because weightsBytes counts the whole file: the 8 length bytes and the
    // header as well as the 80 bytes of data.
    qwen_weights = fs::file_size(root / "Qwen2.5-0.5B-Instruct" / "model.safetensors");

    // Sharded, with an index whose head holds the total size; a CRLF config.
    fs::create_directories(root / "Llama-Sharded");
    write_bytes(root / "Llama-Sharded" / "config.json",
                "{\r\n\"architectures\": [\"LlamaForCausalLM\"],\r\n\"max_position_embeddings\": 131072,\r\n"
                "\"rope_scaling\": {\"factor\": 8.0, \"rope_type\": \"llama3\"},\r\n\"torch_dtype\": \"bfloat16\"\r\n}");
    // The size stated here, 16060522496, is what weightsBytes must show, not the 4000 bytes the
    // two shards really take. The 20000 spaces after it make the index long without moving
    // total_size from its start.
    write_bytes(root / "Llama-Sharded" / "model.safetensors.index.json",
                "{\n  \"metadata\": {\n    \"total_size\": 16060522496\n  },\n  \"weight_map\": {\n" +
                    std::string(20000, ' ') + "\"x\": \"y\"\n  }\n}\n");
    // The shards are plain letters with no readable header, so the parameter count has to come
    // from the size.
    write_bytes(root / "Llama-Sharded" / "model-00001-of-00002.safetensors", std::string(3000, 'a'));
    write_bytes(root / "Llama-Sharded" / "model-00002-of-00002.safetensors", std::string(1000, 'b'));

    // Multimodal, its lengths nested.
    fs::create_directories(root / "gemma-3-4b-it");
    write_bytes(root / "gemma-3-4b-it" / "config.json",
                R"({"architectures":["Gemma3ForConditionalGeneration"],"model_type":"gemma3",)"
                R"("text_config":{"max_position_embeddings":131072,"model_type":"gemma3_text"},"torch_dtype":"bfloat16"})");

    // No config.json: only PyTorch weights.
    fs::create_directories(root / "NoConfig");
    write_bytes(root / "NoConfig" / "pytorch_model.bin", std::string(5000, 'w'));

    // A config that is not JSON, and a header that claims 3 MiB.
    fs::create_directories(root / odd_name);
    // The object is never closed, so parsing fails: hasConfig stays true and configProblem carries
    // the message.
    write_bytes(root / odd_name / "config.json", "{\"architectures\": [\"X\"],\n");
    // Read lowest byte first, the length is 0x300000, or 3145728. The explicit count of 8 keeps
    // the zero bytes, at the first of which a plain C string would end. With the ten spaces the
    // file has 18 bytes, the weightsBytes expected later.
    write_bytes(root / odd_name / "model.safetensors", std::string("\0\0\x30\0\0\0\0\0", 8) + std::string(10, ' '));

    // What discovery never lists, and a link to a folder, which it does.
    fs::create_directories(root / ".vantorel-downloads" / "Partial");
    write_bytes(root / ".vantorel-downloads" / "Partial" / "config.json", "{}");
    fs::create_directories(root / "huggingface" / "hub");
    write_bytes(root / "README.md", "not a folder");
    fs::create_directory_symlink(root / "Qwen2.5-0.5B-Instruct", root / "Linked");
  }
};

// Gives JSON null when no folder has the name. expect_tree_facts compares the full list of names
// first, so an absent folder shows up there.
Json facts_of(const Json& reply, const std::string& name) {
  for (const auto& folder : reply["folders"]) {
    if (folder["name"] == name) return folder;
  }
  return nullptr;
}

// What every run of the script over ModelsTree must find.
void expect_tree_facts(const Json& reply, const ModelsTree& tree) {
  std::vector<std::string> names;
  for (const auto& folder : reply["folders"]) names.push_back(folder["name"].get<std::string>());
  // The order ignores case; by plain bytes the capitalised names would come before
  // "gemma-3-4b-it". The hidden folder, huggingface and README.md must not appear.
  EXPECT_EQ(names, (std::vector<std::string>{"gemma-3-4b-it", tree.odd_name, "Linked", "Llama-Sharded", "NoConfig",
                                             "Qwen2.5-0.5B-Instruct"}));

  Json qwen = facts_of(reply, "Qwen2.5-0.5B-Instruct");
  EXPECT_EQ(qwen["architecture"], "Qwen2ForCausalLM");
  EXPECT_EQ(qwen["parameters"], 40);
  EXPECT_EQ(qwen["parametersFrom"], "headers");
  EXPECT_EQ(qwen["dtype"], "bfloat16");
  EXPECT_EQ(qwen["contextLength"], 32768);
  EXPECT_EQ(qwen["weightsBytes"], tree.qwen_weights) << qwen.dump();
  // Disk use depends on the file system's block size, so only a positive number is required.
  EXPECT_TRUE(qwen["diskBytes"].is_number() && qwen["diskBytes"].get<std::uint64_t>() > 0) << qwen.dump();

  Json linked = facts_of(reply, "Linked");
  // The name is the one field that may differ, so it is made equal before the two entries are
  // compared as whole text.
  linked["name"] = "Qwen2.5-0.5B-Instruct";
  EXPECT_EQ(linked.dump(), qwen.dump()) << "a link reads as the folder it reaches";

  Json llama = facts_of(reply, "Llama-Sharded");
  EXPECT_EQ(llama["architecture"], "LlamaForCausalLM");
  EXPECT_EQ(llama["contextLength"], 131072);
  // Half of 16060522496, since a bfloat16 parameter takes two bytes.
  EXPECT_EQ(llama["parameters"], 8030261248u);
  EXPECT_EQ(llama["parametersFrom"], "size");
  EXPECT_EQ(llama["weightsBytes"], 16060522496u);

  EXPECT_EQ(facts_of(reply, "gemma-3-4b-it")["contextLength"], 131072);

  Json bare = facts_of(reply, "NoConfig");
  EXPECT_EQ(bare["hasConfig"], false);
  // A missing config.json is not a problem in itself; only one that cannot be parsed is reported.
  EXPECT_EQ(bare["configProblem"], nullptr);
  EXPECT_EQ(bare["weightsBytes"], 5000);
  EXPECT_EQ(bare["contextLength"], nullptr);

  Json odd = facts_of(reply, tree.odd_name);
  EXPECT_EQ(odd["hasConfig"], true);
  EXPECT_THAT(odd["configProblem"].get<std::string>(), ::testing::StartsWith("config.json is not valid JSON: "));
  EXPECT_EQ(odd["parameters"], nullptr) << "its header was not shipped";
  EXPECT_EQ(odd["weightsBytes"], 18);
}

// Shares its name with the command but starts it by the string "model_facts" and a serverId, not
// by a direct call.
Outcome model_facts(ModelFixture& fixture) {
  return fixture.run(run_named_command(fixture.state(), "model_facts", Json{{"serverId", fixture.server_id()}}));
}

// The parameter is false for the local shell and true for the run through sshd.
class ModelFactsOnRealShell : public ::testing::TestWithParam<bool> {};

TEST_P(ModelFactsOnRealShell, ReadsEveryKindOfFolder) {
  ModelsTree tree;
  Server server = testing::local_test_server();
  if (GetParam()) {
    VANTOREL_REQUIRE_TEST_SSH(ssh);
    server = testing::test_ssh_server(ssh);
    testing::hand_to_ssh_account(ssh, tree.dir.path());
  }
  // The trailing slash is there only in this test; the busybox test passes the path without one,
  // so both spellings must lead to the same facts.
  server.models_directory = tree.dir.path().string() + "/";
  ModelFixture fixture(HostProfile::for_os(HostOs::Linux), server);
  Outcome outcome = model_facts(fixture);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  expect_tree_facts(outcome.value(), tree);
}

INSTANTIATE_TEST_SUITE_P(LocalAndSsh, ModelFactsOnRealShell, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ThroughSshd" : "Local"; });

// A minimal server (a container image, an embedded board) may have nothing
// but busybox: its shell and its tools read the same facts.
TEST(ModelFactsScript, BusyboxAloneReadsTheSameFacts) {
  if (testing::shell("command -v busybox").status != 0) {
    // Where the services are required a missing busybox fails the test; elsewhere the test is
    // skipped.
    if (testing::services_required()) FAIL() << "busybox is missing";
    GTEST_SKIP() << "busybox is missing";
  }
  ModelsTree tree;
  testing::TempDir bin("vantorel-busybox");
  // The output of command -v ends in a newline, which would otherwise become part of the link
  // target.
  const std::string busybox(trim(testing::shell("command -v busybox").output));
  // busybox chooses its tool by the name it is called by, so one link per tool is enough. PATH
  // below holds only this directory, so the script finds no other tools through it.
  for (const char* tool : {"du", "ls", "awk", "od", "head", "tail", "sed"}) fs::create_symlink(busybox, bin.path() / tool);
  auto form = models_directory_form(tree.dir.path().string());
  ASSERT_TRUE(form.has_value());
  // busybox is started by the path found above, as the new PATH has no link of that name. Error
  // output is dropped so that only the script's standard output reaches the parser.
  auto run = testing::shell("PATH=" + shell_quote(bin.path().string()) + " " + shell_quote(busybox) + " sh -c " +
                            shell_quote(folder_facts_script(*form)) + " 2>/dev/null");
  ASSERT_EQ(run.status, 0) << run.output;
  auto folders = read_folder_facts_output(run.output);
  ASSERT_TRUE(folders.has_value()) << run.output;
  Json reply = Json::object();
  reply["folders"] = Json::array();
  // The parser's order is not the reply's order, so the command's sort is repeated here. An
  // unstable sort will do because no two names in the tree differ only in case.
  std::sort(folders->begin(), folders->end(),
            [](const FolderFiles& a, const FolderFiles& b) { return to_lower_ascii(a.name) < to_lower_ascii(b.name); });
  for (const auto& files : *folders) reply["folders"].push_back(to_json(facts_from_files(files)));
  expect_tree_facts(reply, tree);
}

TEST(ModelFactsCommand, TheDirectorysOwnFailures) {
  testing::TempDir parent("vantorel-facts-missing");
  Server server = testing::local_test_server();
  server.models_directory = (parent.path() / "not-there").string();
  {
    ModelFixture fixture(HostProfile::for_os(HostOs::Linux), server);
    EXPECT_EQ(ModelFixture::text(model_facts(fixture)),
              "ERROR: Model directory not found: " + server.models_directory);
  }
  // Two spaces instead of an empty string: a blank setting must count as not configured.
  server.models_directory = "  ";
  {
    ModelFixture fixture(HostProfile::for_os(HostOs::Linux), server);
    EXPECT_EQ(ModelFixture::text(model_facts(fixture)), "ERROR: Model Directory is not configured. Set it in Settings.");
  }
  // An empty directory has no folders, which is no failure.
  server.models_directory = parent.path().string();
  // The folder "not-there" was never created, so parent is still empty at this point.
  ModelFixture fixture(HostProfile::for_os(HostOs::Linux), server);
  EXPECT_EQ(ModelFixture::text(model_facts(fixture)), R"({"folders":[]})");
}

}  // namespace
}  // namespace vantorel
