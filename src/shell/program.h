#pragma once

// The running program, whichever host shows it (the window, the test host,
// the command-line tool): it owns the event sink, the task group every task
// runs in, the shared state of running work (operations, triggers) and the
// dispatcher, and it is started and stopped by one sequence, so a step added
// there reaches every host alike.

#include <functional>
#include <memory>

#include "commands/app_state.h"
#include "commands/dispatcher.h"
#include "support/events.h"
#include "support/runtime.h"

namespace mossgrove {

class Program {
 public:
  explicit Program(std::shared_ptr<EventSink> events);
  // Borrows `events`, which the caller keeps alive longer than the program
  // (a test with its recorder on the stack).
  explicit Program(EventSink& events);
  // Stops the program if the host has not.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The start, in its fixed order: the log (everything after it is logged; a
  // log that cannot be opened is reported on standard error and the start
  // goes on), then `admit`, the host's own gate (the window claims its one
  // instance there), then `admitted`, what the host starts before the data is
  // read (the window opens there), then the configuration load, whose outcome
  // the start-up warnings report. With `DataRead::Later` that load waits for
  // start_background (or the first command that reports it): the window's
  // page then loads while nothing else competes with it. False when `admit`
  // said no: the start ends before the data folder is read, and nothing needs
  // stopping.
  enum class DataRead { Now, Later };
  bool start(const std::function<bool()>& admit = {}, const std::function<void()>& admitted = {},
             DataRead read = DataRead::Now);

  // The background work of start-up: the configuration load if start left it,
  // desktop notifications, the credential migration, the folder watchers, the
  // schedulers and the drive monitor.
  void start_background();

  // The orderly stop: running operations are cancelled, a backup waiting for
  // a ransomware answer sees its channel closed, the triggers get their stop,
  // every task is joined, desktop notifications stop and the log is put on
  // disk. Once only; later calls do nothing.
  void stop();

  AppState& app() { return app_; }
  Dispatcher& dispatcher() { return dispatcher_; }

 private:
  // Declared first, destroyed last: every task is joined before the state
  // the tasks use goes away.
  TaskGroup tasks_;
  ProgramTasksScope tasks_scope_{tasks_};
  AppState app_;
  Dispatcher dispatcher_;
  bool stopped_ = false;
};

}  // namespace mossgrove
