// model_status on the real test Docker engine, through the local shell and
// through the test sshd, with the stand-in image playing a slow and a
// failing model load (driven through the extra vLLM arguments).
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "commands/model_test_fixture.h"
#include "support/server_reach.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel {
namespace {

using namespace vantorel::testing;
using ::testing::HasSubstr;
namespace fs = std::filesystem;


// Launches and polls real containers, with the parameter choosing between the local shell and SSH.
// SetUp prepares a models directory, a settings home and a port range. A test then makes a folder,
// launches or creates a container for it and reads the JSON reply. Container names gather in
// containers_ and the relay's process id in relay_pid_, and TearDown clears up from these two, so
// a container made outside folder() has to be added by hand.
class ModelStatusOnEngine : public ::testing::TestWithParam<ServerReach> {
 protected:
  // Returns false (and the test has failed or been skipped) without services.
  void SetUp() override {
    // A missing service fails the test where services are required and skips it elsewhere. Both
    // macros return from SetUp, so the lines below can rely on docker_ being set.
    auto docker = test_docker_from_env();
    if (!docker) {
      if (services_required()) FAIL() << missing_service_message("Docker engine");
      GTEST_SKIP() << missing_service_message("Docker engine");
    }
    docker_ = *docker;
    Server server = testing::local_test_server();
    if (GetParam().remote) {
      auto ssh = test_ssh_from_env();
      if (!ssh) {
        if (services_required()) FAIL() << missing_service_message("sshd");
        GTEST_SKIP() << missing_service_message("sshd");
      }
      use_ssh_wrapper(*ssh);
      // Replaces the local server before the models directory is filled in, so both ways of
      // reaching it use the same folder on this machine.
      server = test_ssh_server(*ssh);
    }
    models_ = root_.path() / "models";
    fs::create_directories(models_);
    server.models_directory = models_.string();
    // The server must be complete by now, models directory included, because nothing below changes
    // it.
    f_ = std::make_unique<ModelFixture>(HostProfile::for_os(HostOs::Linux), server);
    // Commands run through the fixture find the test engine by this profile line. The class's own
    // docker() and TearDown set DOCKER_HOST themselves and do not depend on it.
    f_->home().add_profile_line("export DOCKER_HOST=" + shell_quote(docker_.host));
    first_port_ = ports_of_this_test();
    f_->edit_settings([&](Settings& s) {
      s.vllm.image = docker_.image;
      s.vllm.gpus = "";
      s.vllm.port_range_start = first_port_;
      // Counting both ends this is ten ports, for example 23410 to 23419, which matches the step
      // of 10 between slots. The sum is an int, hence the cast back.
      s.vllm.port_range_end = static_cast<std::uint16_t>(first_port_ + 9);
    });
  }
  // ctest runs these tests side by side on one engine: a shared range would
  // let two launches pick the same port.
  std::uint16_t ports_of_this_test() const {
    // The slot hangs on the start of the test's name, so renaming a test can move it into slot 2
    // and into another test's ports. For the SSH case AFailedLoad gets 23440 + 10 * 1 = 23450.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    int slot = name.starts_with("ASlowModel") ? 0 : name.starts_with("AFailedLoad") ? 1 : 2;
    return static_cast<std::uint16_t>(GetParam().first_port + 10 * slot);
  }
  // GoogleTest calls this even when SetUp failed or skipped. The process id is then 0 and the list
  // empty, so nothing is done.
  void TearDown() override {
    if (relay_pid_ > 0) kill_tree(relay_pid_);
    // The result of the removal is ignored, because the list may hold names that a test has
    // removed itself or that were never created.
    for (const auto& name : containers_) {
      shell("DOCKER_HOST=" + shell_quote(docker_.host) + " docker rm -f " + shell_quote(name));
    }
  }

  // A folder of this case, its container name remembered for clean-up.
  std::string folder(const std::string& base) {
    // The tag keeps the local and the SSH run apart on their shared engine: "Slow" becomes
    // "Slow-L" or "Slow-R".
    std::string name = base + "-" + GetParam().tag;
    fs::create_directories(models_ / name);
    // The lower-case form is the container name the tests expect from start_model. It is noted
    // before any launch, so a launch that fails halfway is cleaned up as well.
    containers_.push_back(to_lower_ascii(name));
    return name;
  }
  // The extra arguments are a stored setting and not part of the call, so they are written first.
  // They replace those of the previous start and stay until the next one.
  Outcome start(const std::string& model, const std::string& extra_args) {
    f_->edit_settings([&](Settings& s) { s.vllm.extra_args = extra_args; });
    return f_->run(start_model(f_->state(), f_->server_id(), model));
  }
  // An error is returned as a JSON string starting with "ERROR: ", a status as an object. Callers
  // can tell them apart with is_object() or compare the dump of either.
  Json status(const std::string& model) {
    Outcome outcome = f_->run(model_status(f_->state(), f_->server_id(), model));
    if (!outcome.ok()) return "ERROR: " + outcome.error();
    return outcome.value();
  }
  // Polls until the stage is `stage` or `within` passed; the last reply.
  Json wait_for(const std::string& model, const std::string& stage, std::chrono::seconds within) {
    // The steady clock keeps the limit unaffected by changes to the system time. The loop polls at
    // least once, and running out of time is not reported, so callers must check the stage of the
    // reply themselves.
    auto deadline = std::chrono::steady_clock::now() + within;
    Json reply;
    do {
      reply = status(model);
      // An error reply is a string without keys, so it is tested for being an object first.
      // Polling goes on after an error, which allows for a passing one.
      if (reply.is_object() && reply["stage"] == stage) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } while (std::chrono::steady_clock::now() < deadline);
    return reply;
  }
  // Published ports live in the engine's network namespace: a relay makes
  // `port` answer on this machine's loopback, where the server's own probe
  // (local or through the test sshd) looks, as on a real server. Started
  // once the port is taken, so the launch's port scan does not see it.
  void relay(std::uint16_t port) {
    // The relay runs in the background and "echo $!" prints its process id. Its own input and
    // output go to /dev/null, so the captured text holds just that number and the relay does not
    // keep the output stream open.
    ShellResult run = shell("python3 " + shell_quote(std::string(VANTOREL_SOURCE_DIR) + "/tests/support/netns_relay.py") +
                            " " + shell_quote(docker_.netns) + " " + std::to_string(port) +
                            " >/dev/null 2>&1 </dev/null & echo $!");
    // Text that is not a number gives 0, and TearDown then kills nothing. There is room for one
    // relay per test: a second call would overwrite the first id and leave that process running.
    relay_pid_ = std::atoi(run.output.c_str());
  }
  // Talks to the engine directly, past the code under test. The arguments go into a shell line as
  // they are, so callers quote names and paths. The exit status is dropped, and a failed command
  // shows up in the status check that follows.
  std::string docker(const std::string& args) {
    return shell("DOCKER_HOST=" + shell_quote(docker_.host) + " docker " + args).output;
  }

  TestDocker docker_;
  // Declared before f_, and members are destroyed in reverse order, so the fixture goes while its
  // models directory still exists.
  TempDir root_{"vantorel-status"};
  fs::path models_;
  std::unique_ptr<ModelFixture> f_;
  // Names for TearDown to remove, whether or not such a container exists by then.
  std::vector<std::string> containers_;
  std::uint16_t first_port_ = 0;
  // 0 means that no relay was started.
  int relay_pid_ = 0;
};

// Follows one launch from absent through starting to ready. The order of the steps matters: the
// relay must wait until the container holds the port, and ready cannot be seen until the relay
// runs.
TEST_P(ModelStatusOnEngine, ASlowModelIsStartingWithGrowingUpTimeThenReady) {
  const std::string model = folder("Slow");
  // The folder exists but has no container yet, which is absent and not an error.
  EXPECT_EQ(status(model)["stage"], "absent");
  Outcome started = start(model, "--standin-load-seconds 6");
  ASSERT_TRUE(started.ok()) << started.error();

  // Taken right after the launch, well inside the 6 seconds of loading. The reply is kept for the
  // up-time comparison further down.
  Json first = status(model);
  ASSERT_EQ(first["stage"], "starting") << first.dump();
  // The launch is expected to take the first port of the range. The host is the loopback address
  // for the SSH server too.
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(first_port_) + "/v1";
  EXPECT_EQ(first["container"], to_lower_ascii(model));
  EXPECT_EQ(first["endpoint"], endpoint);
  relay(first_port_);
  EXPECT_EQ(first["exitCode"], nullptr);
  EXPECT_THAT(first["logTail"].get<std::string>(), HasSubstr("loading weights"));
  // Up time is counted in whole seconds, so a pause of more than two of them guarantees a visible
  // increase. It is also short enough to leave the 6-second load unfinished.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  Json later = status(model);
  ASSERT_EQ(later["stage"], "starting") << later.dump();
  EXPECT_GT(later["upSeconds"].get<std::int64_t>(), first["upSeconds"].get<std::int64_t>());

  // The limit is far above the load time to allow for a busy machine. The wait ends as soon as the
  // stage is reached.
  Json ready = wait_for(model, "ready", std::chrono::seconds(30));
  // Comparing the whole text pins the keys and their order. The up time varies from run to run, so
  // the reply's own value is put in here and checked separately below.
  EXPECT_EQ(ready.dump(), R"({"stage":"ready","container":")" + to_lower_ascii(model) + R"(","endpoint":")" +
                              endpoint + R"(","upSeconds":)" + ready["upSeconds"].dump() +
                              R"(,"exitCode":null,"diagnosis":null,"logTail":""})");
  // A second below the load time, as slack.
  EXPECT_GE(ready["upSeconds"].get<std::int64_t>(), 5);
  // A login environment that sends web requests through a proxy, without
  // exempting the loopback address (here one where nothing listens), leaves
  // the probe of the server's own port alone.
  f_->home().add_profile_line("export http_proxy=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 no_proxy=");
  EXPECT_EQ(status(model)["stage"], "ready");

  // Local case only, because the search path built here consists of links to this machine's
  // programs.
  if (!GetParam().remote) {
    // A server without wget is probed with curl; one with neither says so.
    TempDir bin{"vantorel-status-bin"};
    // wget is left out on purpose. The other programs the status script calls have to be listed,
    // or the poll would fail for a reason that has nothing to do with the probe.
    for (const char* tool : {"sh", "docker", "date", "tr", "sort", "head", "tail", "curl"}) {
      // "command -v" ends its answer with a newline, which would become part of the link's target
      // without trim.
      fs::create_symlink(trim(shell(std::string("command -v ") + tool).output), bin.path() / tool);
    }
    // Replaces the search path instead of extending it, otherwise the system's wget would still be
    // found.
    f_->home().add_profile_line("export PATH=" + shell_quote(bin.path().string()));
    EXPECT_EQ(status(model)["stage"], "ready");
    // The profile already points at this directory, so deleting the link is enough to leave the
    // server without a web client.
    fs::remove(bin.path() / "curl");
    // The dump of a JSON string includes its quotation marks, hence the escaped ones at both ends.
    EXPECT_EQ(status(model).dump(), "\"ERROR: Cannot tell whether " + model +
                                        " is ready: the server has neither curl nor wget.\"");
  }
}

TEST_P(ModelStatusOnEngine, AFailedLoadIsExitedWithItsCodeAndDiagnosis) {
  struct Case {
    std::string base, line;
    int code;
    std::string diagnosis;
  };
  // The last case has a line for which no advice is expected, so its diagnosis must be null while
  // the exit code and the log still come through. Its 139 is the shell's number for a segmentation
  // fault, 128 + 11.
  const Case cases[] = {
      {"Oom", "torch.OutOfMemoryError: CUDA out of memory. Tried to allocate 2.00 GiB", 1,
       "The GPU ran out of memory while loading the model: lower --gpu-memory-utilization or --max-model-len, or "
       "free the GPU."},
      {"Args", "api_server.py: error: unrecognized arguments: --bogus", 2,
       "vLLM refused an argument: check Extra vLLM arguments in Settings."},
      {"Config", "OSError: /model does not appear to have a file named config.json.", 3,
       "The folder does not hold a complete model (config.json is missing)."},
      {"Odd", "Segmentation fault", 139, ""},
  };
  // The cases run one after another in the same port range. Separate folders give them separate
  // containers, so an earlier exited one cannot be mistaken for the next.
  for (const auto& c : cases) {
    const std::string model = folder(c.base);
    Outcome started = start(model, "--standin-load-seconds 1 --standin-fail-line " + shell_quote(c.line) +
                                       " --standin-exit-code " + std::to_string(c.code));
    // The launch itself must succeed, as the load fails about a second later and is left for the
    // status to report. Being an ASSERT, a failure here also ends the remaining cases.
    ASSERT_TRUE(started.ok()) << c.base << ": " << started.error();
    Json reply = wait_for(model, "exited", std::chrono::seconds(30));
    ASSERT_EQ(reply["stage"], "exited") << reply.dump();
    EXPECT_EQ(reply["exitCode"], c.code) << c.base;
    // The container was up for a while, but an exited one has neither an address nor an up time.
    EXPECT_EQ(reply["endpoint"], nullptr);
    EXPECT_EQ(reply["upSeconds"], nullptr);
    if (c.diagnosis.empty()) {
      EXPECT_EQ(reply["diagnosis"], nullptr) << c.base;
    } else {
      EXPECT_EQ(reply["diagnosis"], c.diagnosis) << c.base;
    }
    // The raw line has to be in the tail for every case, so the user sees the cause even without a
    // diagnosis.
    EXPECT_THAT(reply["logTail"].get<std::string>(), HasSubstr(c.line));
  }
}

// Uses "docker create", which makes a container without starting it, to set up states that a
// launch would not leave behind. The steps build on each other: the containers of one part are
// removed before the next, so that just the intended candidates remain.
TEST_P(ModelStatusOnEngine, NeverStartedIsCreatedAndARemovedContainerIsAbsent) {
  const std::string model = folder("Idle");
  const std::string name = to_lower_ascii(model);
  // Ends with the image name, which Docker expects after the options, so this text must come last
  // in a create command.
  const std::string mount = " -v " + shell_quote((models_ / model).string()) + ":/model " + shell_quote(docker_.image);
  docker("create --name " + shell_quote(name) + mount);
  Json created = status(model);
  EXPECT_EQ(created.dump(), R"({"stage":"created","container":")" + name +
                                R"(","endpoint":null,"upSeconds":null,"exitCode":null,"diagnosis":null,"logTail":""})");
  // Of two containers of the folder, the one start_model would take.
  const std::string first = "0" + name;
  // This name does not come from folder(), so it is registered here for TearDown.
  containers_.push_back(first);
  docker("create --name " + shell_quote(first) + mount);
  // Neither container runs, so the byte order of the names decides: "0idle-l" comes before
  // "idle-l", although it was created later.
  EXPECT_EQ(status(model)["container"], first);
  docker("rm -f " + shell_quote(name) + " " + shell_quote(first));
  // The name start_model would give, on a container of another folder.
  const std::string other = folder("Other");
  const std::string last = "z" + name;
  containers_.push_back(last);
  // Has the name a launch of this model would use but mounts the other folder at /model.
  docker("create --name " + shell_quote(name) + " -v " + shell_quote((models_ / other).string()) + ":/model " +
         shell_quote(docker_.image));
  docker("create --name " + shell_quote(last) + mount);
  // The mounted folder decides, not the name. Going by name, "idle-l" would win, both as the
  // expected name and by sorting before "zidle-l".
  EXPECT_EQ(status(model)["container"], last);
  docker("rm -f " + shell_quote(name) + " " + shell_quote(last));
  // With both removed the model is absent again, although its folder is still there.
  EXPECT_EQ(status(model)["stage"], "absent");
  // ".." is not accepted as a folder name and is answered with the message for a missing
  // selection.
  EXPECT_EQ(status("..").dump(), R"("ERROR: Please select a model first.")");

  if (!GetParam().remote) {
    // An engine that does not answer is reported in its own words.
    f_->home().add_profile_line("export DOCKER_HOST=unix:///nonexistent/engine.sock");
    // Reading the reply as a string also checks its kind, since a status would be an object.
    const std::string said = status(model).get<std::string>();
    EXPECT_THAT(said, ::testing::StartsWith("ERROR: Could not read the status of " + model + ": "));
    EXPECT_THAT(said, HasSubstr("unix:///nonexistent/engine.sock"));
  }
}

// A failed load as current vLLM logs it: the engine process prints the root
// cause with its traceback, then the API server's traceback (here 60 lines)
// ends the log with a sentence that names no cause.
constexpr std::string_view kEngineCoreFailure = R"(INFO 05-13 10:20:01 [api_server.py:1043] vLLM API server version 0.9.0
INFO 05-13 10:20:01 [api_server.py:1044] args: Namespace(model='/model', served_model_name=['Qwen3-8B'], max_model_len=131072, gpu_memory_utilization=0.9)
INFO 05-13 10:20:09 [config.py:793] This model supports multiple tasks: {'generate', 'embed', 'reward', 'classify', 'score'}. Defaulting to 'generate'.
INFO 05-13 10:20:09 [config.py:2118] Chunked prefill is enabled with max_num_batched_tokens=2048.
INFO 05-13 10:20:14 [core.py:438] Waiting for init message from front-end.
INFO 05-13 10:20:14 [core.py:65] Initializing a V1 LLM engine (v0.9.0) with config: model='/model', speculative_config=None, tokenizer='/model', skip_tokenizer_init=False, dtype=torch.bfloat16, max_seq_len=131072
INFO 05-13 10:20:16 [parallel_state.py:1064] rank 0 in world size 1 is assigned as DP rank 0, PP rank 0, TP rank 0, EP rank 0
INFO 05-13 10:20:16 [gpu_model_runner.py:1531] Starting to load model /model...
INFO 05-13 10:20:40 [default_loader.py:272] Loading weights took 23.64 seconds
INFO 05-13 10:20:41 [gpu_model_runner.py:1549] Model loading took 15.27 GiB and 24.12 seconds
INFO 05-13 10:21:30 [gpu_worker.py:227] Available KV cache memory: 9.84 GiB
ERROR 05-13 10:21:33 [core.py:500] EngineCore failed to start.
ERROR 05-13 10:21:33 [core.py:500] Traceback (most recent call last):
ERROR 05-13 10:21:33 [core.py:500]   File "/usr/local/lib/python3.12/dist-packages/vllm/v1/engine/core.py", line 491, in run_engine_core
ERROR 05-13 10:21:33 [core.py:500]     engine_core = EngineCoreProc(*args, **kwargs)
ERROR 05-13 10:21:33 [core.py:500]   File "/usr/local/lib/python3.12/dist-packages/vllm/v1/engine/core.py", line 390, in __init__
ERROR 05-13 10:21:33 [core.py:500]     super().__init__(vllm_config, executor_class, log_stats,
ERROR 05-13 10:21:33 [core.py:500]   File "/usr/local/lib/python3.12/dist-packages/vllm/v1/engine/core.py", line 83, in __init__
ERROR 05-13 10:21:33 [core.py:500]     self._initialize_kv_caches(vllm_config)
ERROR 05-13 10:21:33 [core.py:500]   File "/usr/local/lib/python3.12/dist-packages/vllm/v1/engine/core.py", line 141, in _initialize_kv_caches
ERROR 05-13 10:21:33 [core.py:500]     get_kv_cache_config(vllm_config, kv_cache_spec_one_worker,
ERROR 05-13 10:21:33 [core.py:500]   File "/usr/local/lib/python3.12/dist-packages/vllm/v1/core/kv_cache_utils.py", line 699, in get_kv_cache_config
ERROR 05-13 10:21:33 [core.py:500]     check_enough_kv_cache_memory(vllm_config, kv_cache_spec, available_memory)
ERROR 05-13 10:21:33 [core.py:500]   File "/usr/local/lib/python3.12/dist-packages/vllm/v1/core/kv_cache_utils.py", line 556, in check_enough_kv_cache_memory
ERROR 05-13 10:21:33 [core.py:500]     raise ValueError(
ERROR 05-13 10:21:33 [core.py:500] ValueError: To serve at least one request with the models's max seq len (131072), (18.00 GiB KV cache is needed, which is larger than the available KV cache memory (9.84 GiB). Based on the available memory, the estimated maximum model length is 71632. Try increasing `gpu_memory_utilization` or decreasing `max_model_len` when initializing the engine.
Process EngineCore_0:
Traceback (most recent call last):
  File "/usr/lib/python3.12/multiprocessing/process.py", line 314, in _bootstrap
    self.run()
  File "/usr/lib/python3.12/multiprocessing/process.py", line 108, in run
    self._target(*self._args, **self._kwargs)
  File "/usr/local/lib/python3.12/dist-packages/vllm/v1/engine/core.py", line 504, in run_engine_core
    raise e
  File "/usr/local/lib/python3.12/dist-packages/vllm/v1/engine/core.py", line 491, in run_engine_core
    engine_core = EngineCoreProc(*args, **kwargs)
                  ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^
  File "/usr/local/lib/python3.12/dist-packages/vllm/v1/engine/core.py", line 390, in __init__
    super().__init__(vllm_config, executor_class, log_stats,
  File "/usr/local/lib/python3.12/dist-packages/vllm/v1/engine/core.py", line 83, in __init__
    self._initialize_kv_caches(vllm_config)
  File "/usr/local/lib/python3.12/dist-packages/vllm/v1/engine/core.py", line 141, in _initialize_kv_caches
    get_kv_cache_config(vllm_config, kv_cache_spec_one_worker,
  File "/usr/local/lib/python3.12/dist-packages/vllm/v1/core/kv_cache_utils.py", line 699, in get_kv_cache_config
    check_enough_kv_cache_memory(vllm_config, kv_cache_spec, available_memory)
  File "/usr/local/lib/python3.12/dist-packages/vllm/v1/core/kv_cache_utils.py", line 556, in check_enough_kv_cache_memory
    raise ValueError(
ValueError: To serve at least one request with the models's max seq len (131072), (18.00 GiB KV cache is needed, which is larger than the available KV cache memory (9.84 GiB). Based on the available memory, the estimated maximum model length is 71632. Try increasing `gpu_memory_utilization` or decreasing `max_model_len` when initializing the engine.
Traceback (most recent call last):
  File "/usr/local/bin/vllm", line 10, in <module>
    sys.exit(main())
             ^^^^^^
  File "/usr/local/lib/python3.12/dist-packages/vllm/entrypoints/cli/main.py", line 59, in main
    args.dispatch_function(args)
  File "/usr/local/lib/python3.12/dist-packages/vllm/entrypoints/cli/serve.py", line 58, in cmd
    uvloop.run(run_server(args))
  File "/usr/local/lib/python3.12/dist-packages/uvloop/__init__.py", line 109, in run
    return __asyncio.run(
           ^^^^^^^^^^^^^^
  File "/usr/lib/python3.12/asyncio/runners.py", line 195, in run
    return runner.run(main)
           ^^^^^^^^^^^^^^^^
  File "/usr/lib/python3.12/asyncio/runners.py", line 118, in run
    return self._loop.run_until_complete(task)
           ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^
  File "uvloop/loop.pyx", line 1518, in uvloop.loop.Loop.run_until_complete
  File "/usr/local/lib/python3.12/dist-packages/uvloop/__init__.py", line 61, in wrapper
    return await main
           ^^^^^^^^^^
  File "/usr/local/lib/python3.12/dist-packages/vllm/entrypoints/openai/api_server.py", line 1323, in run_server
    await run_server_worker(listen_address, sock, args, **uvicorn_kwargs)
  File "/usr/local/lib/python3.12/dist-packages/vllm/entrypoints/openai/api_server.py", line 1343, in run_server_worker
    async with build_async_engine_client(args, client_config) as engine_client:
               ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^
  File "/usr/lib/python3.12/contextlib.py", line 210, in __aenter__
    return await anext(self.gen)
           ^^^^^^^^^^^^^^^^^^^^^
  File "/usr/local/lib/python3.12/dist-packages/vllm/entrypoints/openai/api_server.py", line 155, in build_async_engine_client
    async with build_async_engine_client_from_engine_args(
               ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^
  File "/usr/lib/python3.12/contextlib.py", line 210, in __aenter__
    return await anext(self.gen)
           ^^^^^^^^^^^^^^^^^^^^^
  File "/usr/local/lib/python3.12/dist-packages/vllm/entrypoints/openai/api_server.py", line 191, in build_async_engine_client_from_engine_args
    async_llm = AsyncLLM.from_vllm_config(
                ^^^^^^^^^^^^^^^^^^^^^^^^^^
  File "/usr/local/lib/python3.12/dist-packages/vllm/v1/engine/async_llm.py", line 162, in from_vllm_config
    return cls(
           ^^^^
  File "/usr/local/lib/python3.12/dist-packages/vllm/v1/engine/async_llm.py", line 124, in __init__
    self.engine_core = EngineCoreClient.make_async_mp_client(
                       ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^
  File "/usr/local/lib/python3.12/dist-packages/vllm/v1/engine/core_client.py", line 93, in make_async_mp_client
    return AsyncMPClient(vllm_config, executor_class, log_stats)
           ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^
  File "/usr/local/lib/python3.12/dist-packages/vllm/v1/engine/core_client.py", line 716, in __init__
    super().__init__(
  File "/usr/local/lib/python3.12/dist-packages/vllm/v1/engine/core_client.py", line 422, in __init__
    self._init_engines_direct(vllm_config, local_only,
  File "/usr/local/lib/python3.12/dist-packages/vllm/v1/engine/core_client.py", line 491, in _init_engines_direct
    self._wait_for_engine_startup(handshake_socket, input_address,
  File "/usr/local/lib/python3.12/dist-packages/vllm/v1/engine/core_client.py", line 511, in _wait_for_engine_startup
    wait_for_engine_startup(
  File "/usr/local/lib/python3.12/dist-packages/vllm/v1/utils.py", line 494, in wait_for_engine_startup
    raise RuntimeError("Engine core initialization failed. "
RuntimeError: Engine core initialization failed. See root cause above. Failed core proc(s): {}
)";

// The log above has its cause far from the end, followed by a long traceback that names none. The
// test expects the diagnosis to come from that cause while logTail keeps to its usual length.
TEST_P(ModelStatusOnEngine, ARootCauseAboveALongTracebackIsDiagnosed) {
  // Ports: this test starts models in the third range of ten, beside one that starts none.
  const std::string model = folder("Traceback");
  {
    // The stream is a temporary, destroyed at the end of this statement, so the file is written
    // out and closed before the container starts.
    std::ofstream(models_ / model / "vllm.log") << kEngineCoreFailure;
  }
  // This is the path inside the container, where the model's folder is mounted at /model.
  Outcome started = start(model, "--standin-load-seconds 1 --standin-fail-log /model/vllm.log");
  ASSERT_TRUE(started.ok()) << started.error();
  Json reply = wait_for(model, "exited", std::chrono::seconds(30));
  ASSERT_EQ(reply["stage"], "exited") << reply.dump();
  EXPECT_EQ(reply["exitCode"], 1);
  // The advice belongs to the ValueError about the KV cache, not to the closing RuntimeError,
  // which merely points to a cause above it.
  EXPECT_EQ(reply["diagnosis"],
            "The context length does not fit in the KV cache: lower --max-model-len or raise --gpu-memory-utilization.");
  // The tail stays the last 40 lines, which no longer hold the cause.
  const std::string tail = reply["logTail"].get<std::string>();
  // Forty lines have 39 newlines between them, as the last one carries none.
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 39) << tail;
  EXPECT_THAT(tail, ::testing::EndsWith("Failed core proc(s): {}"));
  // Shows that the cause really lies outside the tail. Without this check a shorter sample log
  // could pass while proving nothing about where the diagnosis was found.
  EXPECT_THAT(tail, ::testing::Not(HasSubstr("KV cache is needed")));
}

// The values are the remote flag, the name tag and the first port. The local case uses three
// ranges of ten, 23410 to 23439, so the SSH case can start at 23440. A fourth slot would need
// these numbers moved further apart.
INSTANTIATE_TEST_SUITE_P(Servers, ModelStatusOnEngine,
                         ::testing::Values(ServerReach{false, "L", 23410}, ServerReach{true, "R", 23440}),
                         [](const auto& info) { return info.param.remote ? "ThroughSsh" : "Local"; });

}  // namespace
}  // namespace vantorel
