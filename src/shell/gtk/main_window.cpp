#include "shell/gtk/main_window.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "shell/assets.h"
#include "shell/gtk/main_thread.h"

namespace mossgrove {

namespace {

const std::string kPagePrefix = std::string(kPageOrigin) + "/";

void finish(WebKitURISchemeRequest* request, int status, std::string body, std::string_view mime,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  const std::string content_type(mime);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", content_type.c_str());
  soup_message_headers_append(h, "Cache-Control", "no-store");
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::string read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  std::string body;
  if (!stream) return body;
  char buf[16384];
  for (;;) {
    gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

bool is_zoom_key(guint keyval) {
  switch (keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
    case GDK_KEY_KP_Insert:
      return true;
    default:
      return false;
  }
}

}  // namespace

void choose_page_rendering(const std::filesystem::path& devices) {
  static constexpr const char* kCpuRendering = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
  static constexpr const char* kGdkGl = "GDK_GL";
  static constexpr const char* kDmabufRenderer = "WEBKIT_DISABLE_DMABUF_RENDERER";
  if (std::getenv(kCpuRendering)) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(devices, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return;
  }
  setenv(kCpuRendering, "1", 0);
  // With the page drawn on the CPU nothing in the window draws with GL, and
  // GTK would otherwise load the software GL driver as the display opens.
  setenv(kGdkGl, "disable", 0);
  // Nor is there a device to share the page's frames from: the engine's
  // renderer for that would load the software GL driver in this process
  // while it creates the view, and only then start the page's processes.
  setenv(kDmabufRenderer, "1", 0);
}

struct MainWindow::Impl {
  const GeneratedContext& context;
  PageProtocol protocol;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool tray_present = false;
  MainWindow* owner = nullptr;
  std::function<void()> page_loaded;
  guint page_loaded_timeout = 0;

  void run_page_loaded() {
    if (page_loaded_timeout) g_source_remove(page_loaded_timeout);
    page_loaded_timeout = 0;
    auto then = std::move(page_loaded);
    page_loaded = nullptr;
    if (then) then();
  }
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<Impl*>(data)->run_page_loaded();
  }
  static gboolean on_page_load_timeout(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->page_loaded_timeout = 0;
    self->run_page_loaded();
    return G_SOURCE_REMOVE;
  }

  Impl(const GeneratedContext& c, CommandRouter& r)
      : context(c), protocol(r, std::string(kPageOrigin), AbsentOrigin::Admitted) {}

  // The page's own files, under the policy with their script hashes.
  static void on_page_request(WebKitURISchemeRequest* request, gpointer) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string key = webkit_uri_scheme_request_get_path(request);
    std::optional<std::string> bytes;
    if (uri.starts_with(kPagePrefix)) bytes = asset_bytes(key);
    if (!bytes) return finish(request, 404, "Not found", "text/plain", {});
    finish(request, 200, std::move(*bytes), asset_mime_type(key),
           {{"Content-Security-Policy", content_security_policy_for(key)}});
  }

  // One command call: POST ipc://localhost/<command> with the JSON arguments.
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto reply = [request](ChannelResponse r) {
      finish(request, r.status, std::move(r.body), r.content_type, r.headers);
    };
    // Only the program's own page, in its own view, may call; WebKit vouches
    // for the view, so a request it sends without an Origin header is the page's.
    WebKitWebView* caller = webkit_uri_scheme_request_get_web_view(request);
    const char* caller_uri = caller ? webkit_web_view_get_uri(caller) : nullptr;
    if (caller != self->view || !caller_uri || !std::string_view(caller_uri).starts_with(kPagePrefix))
      return reply(self->protocol.forbidden());
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    ChannelRequest call{method ? method : "", path ? path : "",
                        origin ? std::optional<std::string_view>(origin) : std::nullopt, read_body(request)};
    g_object_ref(request);
    self->protocol.handle(std::move(call), [request](ChannelResponse r) {
      // The answer's text was written on the command's own thread (a large
      // one, the whole history, would otherwise hold up the window); WebKit
      // is only handed it on the main thread.
      run_on_main_thread([request, r = std::move(r)]() mutable {
        finish(request, r.status, std::move(r.body), r.content_type, r.headers);
        g_object_unref(request);
      });
    });
  }

  // Only the program's own pages load in the window.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string u = uri ? uri : "";
    if (u.starts_with(kPagePrefix) || u == "about:blank") return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->owner->close_requested();
    return TRUE;
  }

  // The page cannot be zoomed from the keyboard or the wheel.
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
    return (event->state & GDK_CONTROL_MASK) && is_zoom_key(event->keyval) ? TRUE : FALSE;
  }
  static gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
    return (event->state & GDK_CONTROL_MASK) ? TRUE : FALSE;
  }

  static void on_view_close(WebKitWebView*, gpointer data) { static_cast<Impl*>(data)->owner->close_requested(); }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(self->context.product_name).c_str());
    const auto& v = self->context.package.version;
    webkit_application_info_set_version(info, v.major, v.minor, v.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    gtk_widget_show_all(self->window);
    return self->view;
  }
};

MainWindow::MainWindow(const GeneratedContext& context, CommandRouter& router, bool automation, WindowStart start)
    : impl_(std::make_unique<Impl>(context, router)) {
  impl_->owner = this;
  WebKitWebContext* web_context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  for (auto scheme : {kPageScheme, kIpcScheme}) {
    const std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
  webkit_web_context_register_uri_scheme(web_context, std::string(kPageScheme).c_str(), Impl::on_page_request,
                                         impl_.get(), nullptr);
  webkit_web_context_register_uri_scheme(web_context, std::string(kIpcScheme).c_str(), Impl::on_ipc_request,
                                         impl_.get(), nullptr);
  if (automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(Impl::on_automation_started), impl_.get());
  }

  // The bridge and plugin scripts run before the page's own, outside its
  // content security policy.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  impl_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                             content, "settings", settings, "is-controlled-by-automation",
                                             automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  const WindowSettings& w = context.window;
  impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(impl_->window);
  gtk_window_set_title(window, w.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(w.width), static_cast<int>(w.height));
  GdkGeometry geometry{};
  geometry.min_width = static_cast<int>(w.min_width);
  geometry.min_height = static_cast<int>(w.min_height);
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, w.resizable);
  if (w.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl_->view));

  g_signal_connect(impl_->window, "delete-event", G_CALLBACK(Impl::on_delete), impl_.get());
  g_signal_connect(impl_->window, "key-press-event", G_CALLBACK(Impl::on_key), impl_.get());
  g_signal_connect(impl_->view, "scroll-event", G_CALLBACK(Impl::on_scroll), impl_.get());
  g_signal_connect(impl_->view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), impl_.get());
  g_signal_connect(impl_->view, "close", G_CALLBACK(Impl::on_view_close), impl_.get());
  g_signal_connect(impl_->view, "load-changed", G_CALLBACK(Impl::on_load_changed), impl_.get());

  const std::string page = kPagePrefix + w.start_page;
  webkit_web_view_load_uri(impl_->view, page.c_str());
  if (!w.visible || start == WindowStart::Hidden) return;
  if (start == WindowStart::Minimized) gtk_window_iconify(window);
  gtk_widget_show_all(impl_->window);
}

MainWindow::~MainWindow() {
  if (impl_->page_loaded_timeout) g_source_remove(impl_->page_loaded_timeout);
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

void MainWindow::once_page_loaded(std::function<void()> then, std::chrono::milliseconds at_most) {
  if (impl_->page_loaded_timeout) g_source_remove(impl_->page_loaded_timeout);
  impl_->page_loaded = std::move(then);
  impl_->page_loaded_timeout =
      g_timeout_add(static_cast<guint>(at_most.count()), Impl::on_page_load_timeout, impl_.get());
}

void MainWindow::show_and_focus() {
  gtk_widget_show_all(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
}

void MainWindow::hide() { gtk_widget_hide(impl_->window); }

void MainWindow::show_minimized() {
  gtk_window_iconify(GTK_WINDOW(impl_->window));
  gtk_widget_show_all(impl_->window);
}

void MainWindow::set_tray_present(bool present) {
  impl_->tray_present = present;
  if (!present && !visible()) show_minimized();
}

void MainWindow::close_requested() {
  if (impl_->tray_present)
    hide();
  else
    gtk_window_iconify(GTK_WINDOW(impl_->window));
}

bool MainWindow::visible() const { return gtk_widget_get_visible(impl_->window); }

void MainWindow::deliver_event(std::string_view name, const nlohmann::ordered_json& payload) {
  const std::string script = event_script(name, payload);
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

GtkWindow* MainWindow::gtk_window() const { return GTK_WINDOW(impl_->window); }

WebKitWebView* MainWindow::web_view() const { return impl_->view; }

void WindowEventSink::attach(MainWindow* window) { window_.store(window); }

void WindowEventSink::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  run_on_main_thread([this, name = std::string(name), payload] {
    if (auto* w = window_.load()) w->deliver_event(name, payload);
  });
}

}  // namespace mossgrove
