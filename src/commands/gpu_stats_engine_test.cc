// gpu_stats against the test Docker engine: a stand-in container's process
// id is put into a fake nvidia-smi's output, and the sample must name that
// container and the folder it serves, through the local shell and through
// the test sshd. Everything else in the sample is the real script on a real
// shell reading the real /proc.
#include <unistd.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "commands/model_test_fixture.h"
#include "support/commands_by_id.h"
#include "util/shell_quote.h"

namespace vantorel {
namespace {

using testing::ModelFixture;
using testing::shell;

// Prints one GPU, the given process and one that has already exited; any
// other call fails as the real tool does without a driver.
std::string fake_nvidia_smi(long pid) {
  return "case \"$*\" in\n"
         "  *--query-gpu=index,uuid,name,memory.used,memory.total,utilization.gpu,temperature.gpu,power.draw,"
         "power.limit*--format=csv,noheader,nounits*)\n"
         "    echo '0, GPU-7e57-0000, \"Stand-in GPU, 24GB\", 20000, 24564, 63, 58, 211.40, 300.00' ;;\n"
         "  *--query-compute-apps=gpu_uuid,pid,process_name,used_memory*--format=csv,noheader,nounits*)\n"
         "    echo 'GPU-7e57-0000, " + std::to_string(pid) + ", /serve, 19000'\n"
         "    echo 'GPU-7e57-0000, 2147483000, gone, 12' ;;\n"
         "  *) echo 'NVIDIA-SMI has failed because it couldn'\\''t communicate with the NVIDIA driver.'; exit 9 ;;\n"
         "esac\n";
}

class GpuStatsOnRealEngine : public ::testing::TestWithParam<bool> {
 protected:
  bool remote() const { return GetParam(); }
};

TEST_P(GpuStatsOnRealEngine, NamesTheContainerAndItsFolder) {
  VANTOREL_REQUIRE_TEST_DOCKER(engine);
  std::unique_ptr<ModelFixture> fixture;
  std::filesystem::path remote_fake;
  if (remote()) {
    VANTOREL_REQUIRE_TEST_SSH(ssh);
    fixture = std::make_unique<ModelFixture>(HostProfile::for_os(HostOs::Linux), testing::test_ssh_server(ssh));
    // The sshd gives remote commands DIR/remote-bin first on PATH.
    remote_fake = ssh.wrapper_dir.parent_path() / "remote-bin" / "nvidia-smi";
  } else {
    fixture = std::make_unique<ModelFixture>(HostProfile::for_os(HostOs::Linux), testing::local_test_server());
    fixture->home().add_profile_line("export DOCKER_HOST=" + shell_quote(engine.host));
  }

  testing::TempDir models("vantorel-gpu-models");
  std::filesystem::create_directories(models.path() / "Llama-3.1-8B");
  std::mt19937_64 random{std::random_device{}()};
  const std::string name = "vt-gpu-" + std::to_string(::getpid()) + "-" + std::to_string(random() % 1000000);
  const std::string docker = "DOCKER_HOST=" + shell_quote(engine.host) + " docker ";
  struct Cleanup {
    std::string command;
    std::filesystem::path fake;
    ~Cleanup() {
      shell(command);
      if (!fake.empty()) std::filesystem::remove(fake);
    }
  } cleanup{docker + "rm -f " + name, remote_fake};

  auto started = shell(docker + "run -d --name " + name + " -v " + shell_quote((models.path() / "Llama-3.1-8B").string()) +
                       ":/model " + engine.image + " --model /model");
  ASSERT_EQ(started.status, 0) << started.output;
  auto pid_text = shell(docker + "inspect --format '{{.State.Pid}}' " + name);
  const long pid = std::stol(pid_text.output);
  ASSERT_GT(pid, 0) << pid_text.output;

  if (remote()) {
    testing::write_file(remote_fake, "#!/bin/sh\n" + fake_nvidia_smi(pid));
    // Remote commands run as the test sshd's own account, not as this user.
    std::filesystem::permissions(remote_fake, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
  } else {
    fixture->home().add_program("nvidia-smi", fake_nvidia_smi(pid));
  }

  Outcome out = fixture->run(gpu_stats(fixture->state(), fixture->server_id()));
  ASSERT_TRUE(out.ok()) << out.error();
  const Json& reply = out.value();
  EXPECT_EQ(reply["error"], nullptr) << reply.dump();
  EXPECT_TRUE(reply["sampledAt"].is_string() && reply["sampledAt"].get<std::string>().ends_with("Z")) << reply.dump();
  ASSERT_EQ(reply["gpus"].size(), 1u) << reply.dump();
  EXPECT_EQ(reply["gpus"][0]["name"], "Stand-in GPU, 24GB");
  EXPECT_EQ(reply["gpus"][0]["powerW"], 211.4);
  ASSERT_EQ(reply["processes"].size(), 2u) << reply.dump();
  EXPECT_EQ(reply["processes"][0].dump(),
            Json({{"gpuIndex", 0}, {"pid", pid}, {"name", "/serve"}, {"memoryMiB", 19000}, {"container", name},
                  {"model", "Llama-3.1-8B"}})
                .dump());
  EXPECT_EQ(reply["processes"][1]["container"], nullptr);
  EXPECT_EQ(reply["processes"][1]["model"], nullptr);
}

INSTANTIATE_TEST_SUITE_P(LocalAndSsh, GpuStatsOnRealEngine, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ThroughSshd" : "Local"; });

TEST(GpuStatsCommand, WithoutNvidiaSmiGivesTheToolsComplaint) {
  ModelFixture fixture(HostProfile::for_os(HostOs::Linux), testing::local_test_server());
  // PATH holds only the fake folder, so the shell's own "not found" is what comes back.
  fixture.home().add_profile_line("PATH=" + shell_quote(fixture.home().fake_bin().string()) + ":/bin:/usr/bin");
  fixture.home().add_program("nvidia-smi", "echo 'Failed to initialize NVML: Driver/library version mismatch'; exit 18");
  Outcome out = fixture.run(gpu_stats(fixture.state(), fixture.server_id()));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out.value()["error"], "GPU query failed: Failed to initialize NVML: Driver/library version mismatch");
  EXPECT_TRUE(out.value()["sampledAt"].is_string());
  EXPECT_EQ(ModelFixture::text(fixture.run(gpu_stats(fixture.state(), "no-such-id"))).substr(0, 7), "ERROR: ");
}

}  // namespace
}  // namespace vantorel
