// vantorel-headless: the product's core behind a JSON-lines pipe, for tests,
// benchmarks and scripting. It runs the same setup step and dispatcher as
// the window: inline commands on this (the reading) thread in arrival order,
// every other command on the worker pool, replies written as they finish.
//
//   vantorel-headless [--config-dir DIR] [--host linux|windows|macos]
//   (without --config-dir: the user's configuration folder, as the window)
//   stdin:  {"id": ANY, "command": "name", "args": {...}}   one per line
//   stdout: {"id": SAME, "ok": RESULT} or {"id": SAME, "error": "text"};
//           a streaming command first writes {"id": SAME, "event": OBJECT}
//           lines, in order, all before its final line
// At the end of input the tool asks every streaming call to stop, waits
// for every reply and exits.
#include "headless_tool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "lib/core.h"
#include "platform/termination_signals.h"
#include "settings/settings.h"

namespace {

using vantorel::Json;

int usage(const std::string& problem) {
  std::cerr << "vantorel-headless: " << problem << "\n"
            << "usage: vantorel-headless [--config-dir DIR] [--host linux|windows|macos]"
               " [--mlx-attempts N] [--mlx-interval-ms N] [--time-limit-cap-s N]\n";
  return 2;
}

bool parse_count(const std::string& text, long max, long& out) {
  try {
    size_t used = 0;
    long value = std::stol(text, &used);
    if (used != text.size() || value < 0 || value > max) return false;
    out = value;
    return true;
  } catch (...) {
    return false;
  }
}

// Writes whole lines; replies and events come from many threads.
class ReplyWriter {
 public:
  void write(const Json& id, const vantorel::Outcome& outcome) {
    Json line = Json::object();
    line["id"] = id;
    if (outcome.ok()) {
      line["ok"] = outcome.value();
    } else {
      line["error"] = outcome.error();
    }
    put(line);
  }
  void write_event(const Json& id, Json event) {
    Json line = Json::object();
    line["id"] = id;
    line["event"] = std::move(event);
    put(line);
  }

 private:
  void put(const Json& line) {
    std::string text = vantorel::to_compact_json(line);
    text += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  std::mutex mutex_;
};

// Counts requests in flight so end of input can wait for all of them.
class InFlight {
 public:
  void start() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void finish() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  long count_ = 0;
};

}  // namespace

namespace vantorel {

int run_headless_tool(int argc, char** argv, std::span<const CommandRow> extra_rows) {
  std::string config_dir;
  vantorel::HostProfile profile = vantorel::HostProfile::build_host();
  vantorel::MlxTiming mlx_timing;
  std::optional<std::chrono::seconds> time_limit_cap;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--config-dir") {
      auto v = value();
      if (!v || v->empty()) return usage("--config-dir needs a directory");
      config_dir = *v;
    } else if (arg == "--host") {
      auto v = value();
      auto os = v ? vantorel::parse_host_os(*v) : std::nullopt;
      if (!os) return usage("--host takes linux, windows or macos");
      profile = vantorel::HostProfile::for_os(*os);
    } else if (arg == "--mlx-attempts") {
      auto v = value();
      long n = 0;
      if (!v || !parse_count(*v, 100000, n) || n < 1) return usage("--mlx-attempts takes a positive count");
      mlx_timing.attempts = static_cast<int>(n);
    } else if (arg == "--time-limit-cap-s") {
      auto v = value();
      long n = 0;
      if (!v || !parse_count(*v, 86400, n) || n < 1) return usage("--time-limit-cap-s takes a positive count of seconds");
      time_limit_cap = std::chrono::seconds(n);
    } else if (arg == "--mlx-interval-ms") {
      auto v = value();
      long n = 0;
      if (!v || !parse_count(*v, 600000, n)) return usage("--mlx-interval-ms takes milliseconds");
      mlx_timing.interval = std::chrono::milliseconds(n);
    } else {
      return usage("unknown option " + arg);
    }
  }
  // Before the core starts its threads, so all of them leave these signals
  // to the one thread that waits for them.
  vantorel::TerminationSignals signals;
  std::unique_ptr<vantorel::Core> owned;
  if (config_dir.empty()) {
    if (!extra_rows.empty()) return usage("--config-dir is needed");
    auto made = vantorel::Core::for_this_user(profile);
    if (auto* error = std::get_if<std::string>(&made)) return usage(*error);
    owned = std::move(std::get<std::unique_ptr<vantorel::Core>>(made));
  } else {
    owned = std::make_unique<vantorel::Core>(config_dir, profile, extra_rows);
  }
  vantorel::Core& core = *owned;
  // Shared SSH masters are processes of their own: end them before a signal
  // ends this process.
  signals.on_signal([&core] { core.state().ssh_connections().close(); });
  core.state().mlx_timing = mlx_timing;
  core.state().time_limit_cap = time_limit_cap;
  ReplyWriter writer;
  InFlight in_flight;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = vantorel::parse_json_strict(line);
    if (auto* error = std::get_if<std::string>(&parsed)) {
      writer.write(nullptr, vantorel::Outcome::failure("Malformed request: " + *error));
      continue;
    }
    const Json& request = std::get<Json>(parsed);
    if (!request.is_object()) {
      writer.write(nullptr, vantorel::Outcome::failure("Malformed request: expected a JSON object."));
      continue;
    }
    Json id = request.contains("id") ? request["id"] : Json(nullptr);
    in_flight.start();
    vantorel::CallOrigin origin{id, [&writer, id](Json event) { writer.write_event(id, std::move(event)); }};
    core.call(std::move(origin), request, [&writer, &in_flight, id](vantorel::Outcome outcome) {
      writer.write(id, outcome);
      in_flight.finish();
    });
  }
  core.stop_all_calls();
  in_flight.wait_idle();
  signals.disarm();
  return 0;
}

}  // namespace vantorel
