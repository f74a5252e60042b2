/*
 * Checks the engine choice, the notice filter and the Podman GPU options. Both tests run a table
 * of inputs in one loop and print the input of a failing case.
 */
#include "docker/container_engine.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

TEST(EngineAnswer, PodmanOnlyWhenTheAnswerSaysSo) {
  const std::string notice(kPodmanDockerNotice);
  struct Case {
    std::string output;
    ContainerEngine engine;
  };
  // The first non-blank line left after the notice is removed decides alone. The notice may
  // therefore stand before or after the answer, while a shell error on the first line gives Docker
  // even though podman follows it.
  const std::vector<Case> cases = {
      {"docker\n", ContainerEngine::docker},
      {"podman\n", ContainerEngine::podman},
      {"Docker version 27.3.1, build ce12230\n", ContainerEngine::docker},
      {"podman version 4.3.1\n" + notice + "\n", ContainerEngine::podman},
      {notice + "\npodman version 5.2.2\n", ContainerEngine::podman},
      {"\n  Podman Version 4.9\r\n", ContainerEngine::podman},
      {"", ContainerEngine::docker},
      {notice + "\n", ContainerEngine::docker},
      {"bash: docker: command not found\npodman\n", ContainerEngine::docker},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_from_answer(c.output), c.engine) << c.output;
  // The notice is dropped even as an unterminated last line, and the newline after b stays because
  // it belongs to the line of b.
  EXPECT_EQ(without_podman_notice("a\n" + notice + "\nb\n" + notice), "a\nb\n");
  EXPECT_EQ(without_podman_notice("x " + notice + "\n"), "x " + notice + "\n");
}

TEST(PodmanGpuOptions, DockerGpuValuesInDeviceForm) {
  struct Case {
    std::string gpus;
    std::optional<std::string> options;
  };
  // An empty string means success with no options, while nullopt means the value was refused. The
  // order of a device list is kept, so 2,0 stays 2 then 0.
  const std::vector<Case> cases = {
      {"", ""},
      {"  ", ""},
      {"all", " --device 'nvidia.com/gpu=all'"},
      {" all ", " --device 'nvidia.com/gpu=all'"},
      {"2", " --device 'nvidia.com/gpu=0' --device 'nvidia.com/gpu=1'"},
      {"1", " --device 'nvidia.com/gpu=0'"},
      {"device=1", " --device 'nvidia.com/gpu=1'"},
      {"device=2,0", " --device 'nvidia.com/gpu=2' --device 'nvidia.com/gpu=0'"},
      {"\"device=0,1\"", " --device 'nvidia.com/gpu=0' --device 'nvidia.com/gpu=1'"},
      {"device=GPU-8f0e6a2c-1b1e-4f3a-9c3e-0a1b2c3d4e5f",
       " --device 'nvidia.com/gpu=GPU-8f0e6a2c-1b1e-4f3a-9c3e-0a1b2c3d4e5f'"},
      {"0", std::nullopt},
      {"65", std::nullopt},
      {"device=", std::nullopt},
      {"device=0,,1", std::nullopt},
      {"device=0;reboot", std::nullopt},
      {"device=$(id)", std::nullopt},
      {"count=2", std::nullopt},
      {"\"device=0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(podman_gpu_options(c.gpus), c.options) << c.gpus;
}

}  // namespace
}  // namespace vantorel
