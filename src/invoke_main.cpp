// mossgrove-invoke COMMAND [JSON-ARGUMENTS] [--stay SECONDS]
//
// A developer tool for tests and benchmarks: builds the same shared state and
// dispatcher as the program, loads the configuration as start-up does, runs
// one command, prints every event as {"event":NAME,"payload":PAYLOAD} on
// standard error and the answer as {"ok":RESULT} or {"error":TEXT} on
// standard output.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "shell/program.h"
#include "support/json_text.h"

namespace {

class PrintingSink final : public mossgrove::EventSink {
 public:
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    const std::string line = mossgrove::event_message_text(name, payload);
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }

 private:
  std::mutex mutex_;
};

int usage() {
  std::fprintf(stderr, "usage: mossgrove-invoke COMMAND [JSON-ARGUMENTS] [--stay SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command;
  std::string arguments = "{}";
  double stay = 0;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--stay") {
      if (i + 1 >= argc) return usage();
      stay = std::atof(argv[++i]);
    } else if (positional == 0) {
      command = a;
      ++positional;
    } else if (positional == 1) {
      arguments = a;
      ++positional;
    } else {
      return usage();
    }
  }
  if (command.empty()) return usage();

  nlohmann::json args;
  try {
    args = nlohmann::json::parse(arguments);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mossgrove-invoke: the arguments are not JSON: %s\n", e.what());
    return 2;
  }

  mossgrove::Program program(std::make_shared<PrintingSink>());
  program.start();
  // With --stay the background work of start-up runs too, so it can be
  // watched from outside.
  if (stay > 0) program.start_background();
  auto result = program.dispatcher().invoke(command, std::move(args));
  nlohmann::ordered_json out;
  if (result) {
    out["ok"] = *result;
  } else {
    out["error"] = result.error();
  }
  std::printf("%s\n", mossgrove::json_text(out).c_str());
  std::fflush(stdout);
  if (stay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(stay));
  program.stop();
  return result ? 0 : 1;
}
