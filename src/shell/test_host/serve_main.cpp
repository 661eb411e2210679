// mossgrove-serve [--port PORT]
//
// A test host for the page in a stock browser: the real program, permission
// check, page files and bridge, served over HTTP on 127.0.0.1. Requests and
// events go through the same page protocol as in the window; this file only
// moves their bytes.
// The page lives at http://127.0.0.1:PORT/index.html under the same policy
// header as in the window; the browser maps ipc.localhost to this port, so
// commands arrive as POST http://ipc.localhost/<command> and events leave as
// a server-sent event stream from http://ipc.localhost/events. The desktop is
// stood in for under http://127.0.0.1:PORT/__test/:
//   POST /__test/dialog    queues the answer of the next open/ask/confirm dialog
//   GET  /__test/messages  the texts of the message boxes shown so far
//   POST /__test/emit      {"event": NAME, "payload": VALUE}, emitted by the core
//   POST /__test/encrypted-backup  {"jobId": ID, "password": TEXT}: a backup run of
//                          the job that stores its files encrypted with the
//                          password (the window has no way to ask for one);
//                          answers {"outcome": KIND, "filesCopied": N} or
//                          {"error": TEXT}
// Prints "ready PORT" once listening; ends on SIGTERM or SIGINT.

#include <httplib.h>

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "commands/command_support.h"
#include "run/backup.h"
#include "shell/assets.h"
#include "shell/command_router.h"
#include "shell/page_protocol.h"
#include "store/config.h"
#include "store/outcome_words.h"
#include "support/json_text.h"

namespace mossgrove {
namespace {

// Every event goes to every open stream; the page's bridge picks its own.
class EventStreamHub final : public EventSink {
 public:
  struct Client {
    std::deque<std::string> queue;
  };

  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    const std::string frame = event_stream_frame(name, payload);
    std::lock_guard lock(mutex_);
    for (auto& c : clients_) c->queue.push_back(frame);
    cv_.notify_all();
  }

  std::shared_ptr<Client> subscribe() {
    std::lock_guard lock(mutex_);
    return clients_.emplace_back(std::make_shared<Client>());
  }

  void unsubscribe(const std::shared_ptr<Client>& client) {
    std::lock_guard lock(mutex_);
    clients_.remove(client);
  }

  // The frames waiting for `client`, after at most a second.
  std::vector<std::string> take(const std::shared_ptr<Client>& client) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(1), [&] { return !client->queue.empty(); });
    std::vector<std::string> out(client->queue.begin(), client->queue.end());
    client->queue.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Client>> clients_;
};

// Dialogs answer from a queue the test fills; message boxes are recorded.
class StandInDesktop final : public DesktopServices {
 public:
  void file_dialog(FileDialogOptions, Answer done) override { done(next_answer(nullptr)); }

  void message_dialog(MessageKind kind, std::string, std::string message, Answer done) override {
    if (kind == MessageKind::Message) {
      {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
      }
      return done(nlohmann::ordered_json(nullptr));
    }
    auto answer = next_answer(false);
    if (answer && !answer->is_boolean()) answer = nlohmann::ordered_json(false);
    done(std::move(answer));
  }

  void notify(std::string, std::string) override {}

  void queue_answer(nlohmann::ordered_json v) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(v));
  }

  nlohmann::ordered_json messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  CommandResult next_answer(nlohmann::ordered_json fallback) {
    std::lock_guard lock(mutex_);
    if (answers_.empty()) return fallback;
    auto v = std::move(answers_.front());
    answers_.pop_front();
    return v;
  }

  std::mutex mutex_;
  std::deque<nlohmann::ordered_json> answers_;
  std::vector<std::string> messages_;
};

const char* outcome_name(BackupOutcome::Kind kind) {
  switch (kind) {
    case BackupOutcome::Kind::NothingToBackUp: return kOutcomeNothingToBackUp;
    case BackupOutcome::Kind::Cancelled: return kOutcomeCancelled;
    case BackupOutcome::Kind::Completed: return kOutcomeCompleted;
    case BackupOutcome::Kind::Failed: return kOutcomeFailed;
  }
  return kOutcomeFailed;
}

// One backup run of the job through the program's own run, with the files
// stored encrypted under `password`.
nlohmann::ordered_json encrypted_backup(AppState& app, const std::string& job_id, const std::string& password) {
  const AppConfig config = load_config();
  const BackupJob* job = find_job(config, job_id);
  if (!job) return {{"error", "no such job"}};
  CancelHandle handle;
  auto registered = app.operations.try_register(job_id, handle);
  if (!registered || !*registered) return {{"error", "the job is busy"}};
  OperationRegistration registration(app.operations, job_id);
  BackupRunOptions options = backup_run_options(*job, "manual", config);
  options.encryption_enabled = true;
  options.encryption_password = password;
  auto outcome = run_backup(app.events, app.ransomware_waits, std::move(options), handle.get_token(), app.backup_env);
  if (!outcome) return {{"error", outcome.error()}};
  return {{"outcome", outcome_name(outcome->kind)}, {"filesCopied", outcome->files_copied}};
}

int usage() {
  std::fprintf(stderr, "usage: mossgrove-serve [--port PORT]\n");
  return 2;
}

// The port asked for (0: any free one); none for arguments that are not
// the host's.
std::optional<int> port_argument(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < 0 || v > 65535) return std::nullopt;
      port = static_cast<int>(v);
    } else {
      return std::nullopt;
    }
  }
  return port;
}

// The stop signals, blocked in every thread started from here on, so that
// only sigwait takes them.
sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// The port the server listens on, or -1 when it cannot.
int bind_server(httplib::Server& server, int port) {
  if (port == 0) return server.bind_to_any_port("127.0.0.1");
  return server.bind_to_port("127.0.0.1", port) ? port : -1;
}

// What the host's handlers share.
struct Host {
  ShellCore& core;
  StandInDesktop& desktop;
  std::shared_ptr<EventStreamHub> hub;
  PageProtocol& protocol;
};

bool is_ipc(const httplib::Request& req) {
  auto host = req.get_header_value("Host");
  return host == "ipc.localhost" || host.starts_with("ipc.localhost:");
}

std::optional<std::string> origin_of(const httplib::Request& req) {
  if (!req.has_header("Origin")) return std::nullopt;
  return req.get_header_value("Origin");
}

void send(httplib::Response& res, const ChannelResponse& r) {
  res.status = r.status;
  for (const auto& [name, value] : r.headers) res.set_header(name, value);
  if (!r.body.empty() || r.status != 204) res.set_content(r.body, r.content_type);
}

// The command channel: every answer comes through the page protocol, waited
// for here on the server's thread.
void serve_channel(Host& host, const httplib::Request& req, httplib::Response& res) {
  // The raw target: the server has already unescaped req.path once.
  const std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  auto promise = std::make_shared<std::promise<ChannelResponse>>();
  auto future = promise->get_future();
  const auto origin = origin_of(req);
  host.protocol.handle(ChannelRequest{req.method, path, origin, req.body},
                       [promise](ChannelResponse r) { promise->set_value(std::move(r)); });
  send(res, future.get());
}

// The core's events as a server-sent event stream, for the page only.
void serve_event_stream(Host& host, const httplib::Request& req, httplib::Response& res) {
  if (!host.protocol.admits(origin_of(req))) return send(res, host.protocol.forbidden());
  for (const auto& [name, value] : host.protocol.cors_headers()) res.set_header(name, value);
  auto hub = host.hub;
  auto client = hub->subscribe();
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream",
      [hub, client, first = true](size_t, httplib::DataSink& sink) mutable {
        if (first) {
          first = false;
          const std::string hello = ": open\n\n";
          return sink.write(hello.data(), hello.size());
        }
        auto frames = hub->take(client);
        if (frames.empty()) frames.push_back(": keep-alive\n\n");
        for (const auto& f : frames)
          if (!sink.write(f.data(), f.size())) return false;
        return true;
      },
      [hub, client](bool) { hub->unsubscribe(client); });
}

// The page's own files, the bridge script and the message boxes shown.
void serve_get(Host& host, const httplib::Request& req, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  if (is_ipc(req)) {
    if (req.path != "/events") {
      res.status = 404;
      return;
    }
    return serve_event_stream(host, req, res);
  }
  if (req.path == "/__test/messages") {
    res.set_content(json_text(host.desktop.messages()), "application/json");
    return;
  }
  if (req.path == kBridgeScriptPath) {
    res.set_content(bridge_script(), "text/javascript");
    return;
  }
  const std::string key = req.path == "/" ? "/index.html" : req.path;
  auto bytes = asset_bytes(key);
  if (!bytes) {
    res.status = 404;
    return;
  }
  if (key.ends_with(".html")) *bytes = with_bridge_tag(std::move(*bytes));
  res.set_header("Content-Security-Policy", content_security_policy_for(key));
  res.set_content(*bytes, std::string(asset_mime_type(key)));
}

// Commands, and the stand-in desktop's controls under /__test/.
void serve_post(Host& host, const httplib::Request& req, httplib::Response& res) {
  if (is_ipc(req)) return serve_channel(host, req, res);
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(req.body);
  } catch (const std::exception&) {
    res.status = 400;
    return;
  }
  if (req.path == "/__test/dialog") {
    host.desktop.queue_answer(body);
  } else if (req.path == "/__test/encrypted-backup" && body.is_object() && body.contains("jobId") &&
             body["jobId"].is_string() && body.contains("password") && body["password"].is_string()) {
    res.set_content(json_text(encrypted_backup(host.core.app, body["jobId"].get<std::string>(),
                                               body["password"].get<std::string>())),
                    "application/json");
    return;
  } else if (req.path == "/__test/emit" && body.is_object() && body.contains("event") && body["event"].is_string()) {
    host.hub->emit(body["event"].get<std::string>(), body.value("payload", nlohmann::json(nullptr)));
  } else {
    res.status = 404;
    return;
  }
  res.set_content("null", "application/json");
}

void route(httplib::Server& server, Host& host) {
  server.Options(".*", [&host](const httplib::Request& req, httplib::Response& res) {
    if (is_ipc(req)) serve_channel(host, req, res);
  });
  server.Get(".*", [&host](const httplib::Request& req, httplib::Response& res) { serve_get(host, req, res); });
  server.Post(".*", [&host](const httplib::Request& req, httplib::Response& res) { serve_post(host, req, res); });
}

}  // namespace
}  // namespace mossgrove

int main(int argc, char** argv) {
  using namespace mossgrove;
  const auto port_asked = port_argument(argc, argv);
  if (!port_asked) return usage();
  sigset_t signals = block_stop_signals();

  auto autostart = Autostart::for_this_program();
  if (!autostart) {
    std::fprintf(stderr, "mossgrove-serve: %s\n", autostart.error().c_str());
    return 1;
  }
  auto hub = std::make_shared<EventStreamHub>();
  StandInDesktop desktop;
  ShellCore core(hub, desktop, std::move(*autostart));
  core.program.start();
  core.program.start_background();
  // The page's Quit ends the host as a stop signal does.
  core.app.request_quit = [] { ::kill(::getpid(), SIGTERM); };

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  const int port = bind_server(server, *port_asked);
  if (port <= 0) {
    std::fprintf(stderr, "mossgrove-serve: cannot listen on 127.0.0.1\n");
    return 1;
  }
  PageProtocol protocol(core.router, "http://127.0.0.1:" + std::to_string(port), AbsentOrigin::Refused);
  Host host{core, desktop, hub, protocol};
  route(server, host);

  std::thread listener([&] { server.listen_after_bind(); });
  std::printf("ready %d\n", port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  server.stop();
  listener.join();
  core.program.stop();
  return 0;
}
