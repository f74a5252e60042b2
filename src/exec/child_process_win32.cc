// Windows launcher. CreateProcessW with a command line quoted so the child
// parses back our exact arguments, no console window, standard input on
// NUL, the outputs on overlapped named pipes (anonymous pipes cannot be
// read asynchronously), and only the child's three handles inherited, so
// concurrent runs never hold each other's pipes open.
//
// Every child starts suspended inside a job object that kills the whole
// tree when the job is terminated or its last handle closes: a time-out, a
// stop or an abandoned run ends every process the child started. Closing a
// job needs no reaping, so no thread ever waits for a dying process.
//
// Asio's wait on a process handle ignores per-operation cancellation, so a
// run is never raced against its timer with `||`: the timer ends the tree
// itself and cancels the pipe reads, and every wait then completes on its own.
#include "exec/child_process.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include "exec/windows_command_line.h"
#include "platform/windows_text.h"

namespace vantorel {

namespace asio = boost::asio;

namespace {

// Closes a handle on scope exit unless released.
struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : h(std::exchange(other.h, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      h = std::exchange(other.h, nullptr);
    }
    return *this;
  }
  ~OwnedHandle() { reset(); }
  void reset() {
    if (h) ::CloseHandle(std::exchange(h, nullptr));
  }
  HANDLE release() { return std::exchange(h, nullptr); }
  explicit operator bool() const { return h != nullptr; }
};

std::string last_error() { return system_error_text(::GetLastError()); }

// A pipe whose read end is overlapped (ours) and whose write end is
// inheritable (the child's).
struct Pipe {
  OwnedHandle read, write;
};

std::variant<Pipe, std::string> make_pipe() {
  static std::atomic<unsigned long> counter{0};
  std::wstring name = L"\\\\.\\pipe\\vantorel-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter.fetch_add(1));
  Pipe pipe;
  pipe.read = OwnedHandle(::CreateNamedPipeW(name.c_str(),
                                             PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr));
  if (!pipe.read) return last_error();
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipe.write = OwnedHandle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.write) return last_error();
  return pipe;
}

OwnedHandle open_null(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return OwnedHandle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
}

OwnedHandle make_kill_on_close_job() {
  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) job.reset();
  return job;
}

struct Spawned {
  OwnedHandle process, job, out, err;
  DWORD id = 0;
};

std::variant<std::unique_ptr<Spawned>, std::string> spawn_process(const CommandLine& command, bool pipes) {
  auto line = windows_command_line(command);
  if (line.index() == 1) return std::get<1>(line);
  std::wstring wide_line = widen(std::get<0>(line));
  // Longer lines are cut by the system, which would change the arguments.
  if (wide_line.size() >= 32767) return std::string("the command line is longer than Windows allows (32767 characters)");

  auto spawned = std::make_unique<Spawned>();
  OwnedHandle in = open_null(GENERIC_READ);
  if (!in) return "cannot open NUL: " + last_error();
  OwnedHandle out_write, err_write;
  if (pipes) {
    auto out = make_pipe();
    if (auto* error = std::get_if<std::string>(&out)) return "cannot create a pipe: " + *error;
    auto err = make_pipe();
    if (auto* error = std::get_if<std::string>(&err)) return "cannot create a pipe: " + *error;
    spawned->out = std::move(std::get<Pipe>(out).read);
    out_write = std::move(std::get<Pipe>(out).write);
    spawned->err = std::move(std::get<Pipe>(err).read);
    err_write = std::move(std::get<Pipe>(err).write);
  } else {
    out_write = open_null(GENERIC_WRITE);
    err_write = open_null(GENERIC_WRITE);
    if (!out_write || !err_write) return "cannot open NUL: " + last_error();
  }

  spawned->job = make_kill_on_close_job();
  if (!spawned->job) return "cannot create a job object: " + last_error();

  HANDLE inherited[3] = {in.h, out_write.h, err_write.h};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attribute_storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return last_error();
  bool listed = ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                            sizeof(inherited), nullptr, nullptr);
  if (!listed) {
    std::string error = last_error();
    ::DeleteProcThreadAttributeList(attributes);
    return error;
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.h;
  startup.StartupInfo.hStdOutput = out_write.h;
  startup.StartupInfo.hStdError = err_write.h;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so not even its first child escapes.
  BOOL created = ::CreateProcessW(nullptr, wide_line.data(), nullptr, nullptr, TRUE,
                                  CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                      EXTENDED_STARTUPINFO_PRESENT,
                                  nullptr, nullptr, &startup.StartupInfo, &info);
  std::string create_error = created ? std::string() : last_error();
  ::DeleteProcThreadAttributeList(attributes);
  if (!created) return create_error;
  OwnedHandle thread(info.hThread);
  spawned->process = OwnedHandle(info.hProcess);
  spawned->id = info.dwProcessId;
  if (!::AssignProcessToJobObject(spawned->job.h, info.hProcess)) {
    std::string error = last_error();
    ::TerminateProcess(info.hProcess, 1);
    return "cannot place the process in a job: " + error;
  }
  ::ResumeThread(thread.h);
  return spawned;
}

CommandRun failed(CommandRun run, std::string error) {
  run.ending = CommandRun::Ending::Failed;
  run.error = std::move(error);
  return run;
}

}  // namespace

/// A started process and the job holding its tree. Destroying it ends the
/// tree (closing the last job handle kills every process in it).
struct ChildProcess::Handle {
  OwnedHandle process, job;
  DWORD id = 0;
  bool done = false;
  std::optional<ExitInfo> exit;

  void kill_tree() {
    if (done) return;
    if (job) ::TerminateJobObject(job.h, 1);
    if (process) ::TerminateProcess(process.h, 1);
  }

  bool has_exited() const { return done || ::WaitForSingleObject(process.h, 0) == WAIT_OBJECT_0; }

  std::optional<ExitInfo> collect() {
    if (done) return exit;
    if (!has_exited()) return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.h, &code)) return std::nullopt;
    // What the child left running ends with it.
    ::TerminateJobObject(job.h, 1);
    done = true;
    exit = ExitInfo{false, static_cast<int>(code), 0};
    return exit;
  }

  void abandon() {
    kill_tree();
    done = true;
  }

  ~Handle() { abandon(); }
};

namespace {

// What a run's timer may touch from another thread: the job and the raw
// pipe handles, only while the run has not finished with them.
struct RunGuard {
  std::mutex mutex;
  bool finished = false;
  bool timed_out = false;
  HANDLE job = nullptr, out = nullptr, err = nullptr;

  void expire() {
    std::lock_guard lock(mutex);
    if (finished) return;
    timed_out = true;
    ::TerminateJobObject(job, 1);
    ::CancelIoEx(out, nullptr);
    ::CancelIoEx(err, nullptr);
  }
  bool finish() {
    std::lock_guard lock(mutex);
    finished = true;
    return timed_out;
  }
};

asio::awaitable<boost::system::error_code> drain(asio::windows::stream_handle& pipe, std::string& into) {
  char buffer[65536];
  while (true) {
    boost::system::error_code ec;
    size_t n = co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    into.append(buffer, n);
    if (ec == asio::error::eof || ec == asio::error::broken_pipe) co_return boost::system::error_code{};
    if (ec) co_return ec;
  }
}

asio::awaitable<boost::system::error_code> exited(asio::windows::object_handle& process) {
  boost::system::error_code ec;
  co_await process.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace

std::string ExitInfo::describe() const {
  if (!signaled) return "exit code " + std::to_string(code);
  return "signal " + std::to_string(signal);
}

asio::awaitable<CommandRun> run_command(CommandLine command, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  CommandRun run;
  auto spawned = spawn_process(command, true);
  if (auto* error = std::get_if<std::string>(&spawned)) {
    run.ending = CommandRun::Ending::StartFailed;
    run.error = *error;
    co_return run;
  }
  auto& started = *std::get<std::unique_ptr<Spawned>>(spawned);
  ChildProcess::Handle child;
  child.process = std::move(started.process);
  child.job = std::move(started.job);
  child.id = started.id;

  auto executor = co_await asio::this_coro::executor;
  auto guard = std::make_shared<RunGuard>();
  guard->job = child.job.h;
  guard->out = started.out.h;
  guard->err = started.err.h;
  asio::windows::stream_handle out(executor, started.out.release());
  asio::windows::stream_handle err(executor, started.err.release());
  HANDLE process_copy = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), child.process.h, ::GetCurrentProcess(), &process_copy, SYNCHRONIZE, FALSE, 0);
  if (!process_copy) {
    guard->finish();
    co_return failed(std::move(run), "cannot wait for " + command.program + ": " + last_error());
  }
  asio::windows::object_handle process(executor, process_copy);

  constexpr std::chrono::milliseconds kLongestLimit = std::chrono::hours(24 * 365 * 100);
  asio::steady_timer timer(executor, std::min(limit, kLongestLimit));
  timer.async_wait([guard](boost::system::error_code ec) {
    if (!ec) guard->expire();
  });
  try {
    auto [out_error, err_error, exit_error] = co_await (drain(out, run.out) && drain(err, run.err) && exited(process));
    bool timed_out = guard->finish();
    timer.cancel();
    if (timed_out) {
      child.abandon();
      run.out.clear();
      run.err.clear();
      run.ending = CommandRun::Ending::TimedOut;
      co_return run;
    }
    if (out_error || err_error || exit_error) {
      child.abandon();
      co_return failed(std::move(run), (out_error ? out_error : err_error ? err_error : exit_error).message());
    }
  } catch (const std::exception& e) {
    guard->finish();
    timer.cancel();
    child.abandon();
    co_return failed(std::move(run), e.what());
  }
  auto exit = child.collect();
  if (!exit) co_return failed(std::move(run), "cannot collect the exit status of " + command.program);
  run.ending = CommandRun::Ending::Exited;
  run.exit = *exit;
  co_return run;
}

ChildProcess::ChildProcess(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::variant<ChildProcess, std::string> ChildProcess::spawn(const CommandLine& command) {
  auto spawned = spawn_process(command, false);
  if (auto* error = std::get_if<std::string>(&spawned)) return *error;
  auto& started = *std::get<std::unique_ptr<Spawned>>(spawned);
  auto handle = std::make_unique<Handle>();
  handle->process = std::move(started.process);
  handle->job = std::move(started.job);
  handle->id = started.id;
  return ChildProcess(std::move(handle));
}

std::variant<ChildProcess, std::string> ChildProcess::spawn_with_lifeline(const CommandLine& command) {
  // The job object kills the tree when our last handle to it closes, which
  // the system does however this process ends.
  return spawn(command);
}

std::int64_t ChildProcess::id() const { return handle_ ? static_cast<std::int64_t>(handle_->id) : -1; }

std::optional<ExitInfo> ChildProcess::poll() { return handle_ ? handle_->collect() : std::nullopt; }

asio::awaitable<std::optional<ExitInfo>> ChildProcess::stop(std::chrono::milliseconds grace) {
  if (!handle_) co_return std::nullopt;
  if (handle_->done) co_return handle_->exit;
  handle_->kill_tree();
  // Polled with a plain timer: it honours cancellation, a process wait does not.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (true) {
    if (auto exit = handle_->collect()) co_return exit;
    if (std::chrono::steady_clock::now() >= deadline) break;
    timer.expires_after(std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  handle_->abandon();
  co_return std::nullopt;
}

}  // namespace vantorel
