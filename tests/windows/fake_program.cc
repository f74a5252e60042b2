// A stand-in for wsl.exe and ssh.exe, told what to do by its environment:
//   FAKE_RECORD=FILE      write the argument vector it received (as the
//                         system parses its command line) to FILE, JSON
//   FAKE_PID_FILE=FILE    start a sleeping copy of itself and write both
//                         process ids to FILE (a tree to end)
//   FAKE_STDOUT=TEXT      print TEXT;  FAKE_STDOUT_BYTES=N  print N bytes
//   FAKE_STDERR=TEXT      print TEXT on standard error
//   FAKE_SLEEP_MS=N       sleep N ms before exiting
//   FAKE_DONE=FILE        create FILE after sleeping (it was not killed)
//   FAKE_EXIT=N           exit with code N
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::string narrow(const wchar_t* text) {
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

const wchar_t* env(const wchar_t* name) {
  const wchar_t* value = ::_wgetenv(name);
  return value && value[0] ? value : nullptr;
}

void write_all(HANDLE to, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 16));
    if (!::WriteFile(to, data.data() + done, chunk, &n, nullptr)) return;
    done += n;
  }
}

}  // namespace

int wmain() {
  if (const wchar_t* record = env(L"FAKE_RECORD")) {
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    nlohmann::json args = nlohmann::json::array();
    for (int i = 1; i < count; ++i) args.push_back(narrow(argv[i]));
    std::ofstream(record, std::ios::binary) << args.dump();
  }
  if (const wchar_t* pid_file = env(L"FAKE_PID_FILE")) {
    ::SetEnvironmentVariableW(L"FAKE_PID_FILE", nullptr);
    ::SetEnvironmentVariableW(L"FAKE_RECORD", nullptr);
    ::SetEnvironmentVariableW(L"FAKE_STDOUT", nullptr);
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                         &info)) {
      std::ofstream(pid_file) << ::GetCurrentProcessId() << " " << info.dwProcessId;
    }
  }
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (const wchar_t* text = env(L"FAKE_STDOUT")) write_all(out, narrow(text));
  if (const wchar_t* bytes = env(L"FAKE_STDOUT_BYTES")) {
    size_t left = std::wcstoull(bytes, nullptr, 10);
    std::string block(1 << 16, 'x');
    for (size_t i = 0; i < block.size(); i += 64) block[i] = static_cast<char>('a' + (i / 64) % 26);
    while (left > 0) {
      size_t n = std::min(left, block.size());
      write_all(out, block.substr(0, n));
      left -= n;
    }
  }
  if (const wchar_t* text = env(L"FAKE_STDERR")) write_all(::GetStdHandle(STD_ERROR_HANDLE), narrow(text));
  if (const wchar_t* sleep = env(L"FAKE_SLEEP_MS")) ::Sleep(static_cast<DWORD>(std::wcstoul(sleep, nullptr, 10)));
  if (const wchar_t* done = env(L"FAKE_DONE")) std::ofstream(done) << "done";
  const wchar_t* code = env(L"FAKE_EXIT");
  return code ? static_cast<int>(std::wcstol(code, nullptr, 10)) : 0;
}
