#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/agent_log.h"
#include "core/data_dir.h"
#include "core/failure_hooks.h"
#include "core/secure_random.h"
#include "shell/gtk/layer_surface.h"
#include "shell/gtk/focus_on_click.h"
#include "shell/gtk/login_item.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/motion_layer.h"
#include "shell/gtk/page_bridge.h"
#include "shell/gtk/tray.h"
#include "shell/gtk/url_opener.h"
#include "shell/update/desktop_updater.h"

namespace vantrel::gtk {
namespace {

constexpr const char* kScheme = "vantrel";
constexpr const char* kOrigin = "vantrel://localhost";

// The windows whose pages the bridge answers.
bool bridge_window(const std::string& label) { return label == "main" || label == "mini"; }

// True for "vantrel://localhost" and anything below it.
bool own_origin(const char* uri) {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* host = g_uri_get_host(parsed);
  const bool own = g_strcmp0(g_uri_get_scheme(parsed), kScheme) == 0 && g_strcmp0(host, "localhost") == 0 &&
                   g_uri_get_port(parsed) == -1 && !g_uri_get_userinfo(parsed);
  g_uri_unref(parsed);
  return own;
}

std::string new_secret() {
  auto secret = secure_random_hex(16);
  if (!secret) fatal("no randomness for the page bridge: " + secret.error());
  return *secret;
}

std::string json_text(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

struct Window {
  std::string label;
  std::string secret;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool have_position = false;
  int x = 0, y = 0;
  // A window the user can't resize: its size is the program's alone.
  bool fixed_size = false;
  bool allow_foreign_once = false;  // tests only
  // The widget's looping motions, above its view ("mini" only).
  std::unique_ptr<MotionLayer> motions;
  // The widget as a layer surface, where the compositor offers them.
  std::unique_ptr<LayerSurface> layer;
  // Until its page has loaded, a window asked to show is shown only then
  // (see show_once_loaded below).
  bool page_loading = true;
  bool show_asked = false, present_asked = false;
  // The size the program last gave it and the size of the last configure
  // event; a move asked for while the window manager has not yet given the
  // window its new size waits for it (see move_window below).
  int asked_width = 0, asked_height = 0;
  int configured_width = 0, configured_height = 0;
  std::optional<std::pair<int, int>> move_once_sized;
  guint move_deadline = 0;
  // On X11, the place the window is to have (the program's last
  // placement, or where the user last moved it) and whether a placement of
  // the program's still waits for a configure showing the window there, or
  // its mapping for the window manager to frame it there: a configure that
  // differs meanwhile is the window manager on its way (framing it at a
  // place of its own first), one at the asked size after them a move the
  // window manager made for the user.
  enum class Framing { framed, mapping, framed_elsewhere };
  int placed_x = 0, placed_y = 0;
  bool placing = false;
  Framing framing = Framing::framed;
  // A drag the page began, watched until the window manager has ended it
  // (see watch_drag below).
  GtkShell::State* shell = nullptr;
  guint drag_watch = 0;
  int drag_released_ticks = 0;

  ~Window() {
    if (move_deadline) g_source_remove(move_deadline);
    if (drag_watch) g_source_remove(drag_watch);
  }
};

namespace {

void move_now(Window& w, int x, int y) {
  w.move_once_sized.reset();
  if (w.move_deadline) g_source_remove(w.move_deadline);
  w.move_deadline = 0;
  if (w.layer) return w.layer->move(x, y);
  gtk_window_move(GTK_WINDOW(w.window), x, y);
  // GTK sends a hidden window's place only when it differs from the last
  // one it sent itself, which a move of the shown window doesn't count: the
  // X window goes there now, so it is mapped there. It goes there with the
  // size it is to have: a window manager that has not yet withdrawn the
  // window just hidden (openbox under load) still keeps it on the screen,
  // and at the panel's size it would push it up from the dot's place and
  // leave it there.
  if (!gtk_widget_get_mapped(w.window)) {
    if (GdkWindow* own = gtk_widget_get_window(w.window)) {
      if (w.fixed_size && w.asked_width > 0) {
        gdk_window_move_resize(own, x, y, w.asked_width, w.asked_height);
      } else {
        gdk_window_move(own, x, y);
      }
    }
  }
}

// The window manager takes a shown window's move at its current size and
// keeps the window on the screen. A fixed-size window whose new size it
// has not given yet is moved once it has, so that a panel folding to the
// bar is not first moved to the bar's place at the panel's size and pushed
// back up from there (mutter does so, and leaves the bar where it pushed
// it). Should the size never come, the move is made after a short while.
void move_window(Window& w, int x, int y) {
  // (A window asked to stay where it is hears nothing of it.)
  if (!w.layer && (x != w.placed_x || y != w.placed_y)) {
    w.placed_x = x;
    w.placed_y = y;
    w.placing = true;
  }
  const bool sizing = w.fixed_size && w.asked_width > 0 &&
                      (w.asked_width != w.configured_width || w.asked_height != w.configured_height);
  if (!gtk_widget_get_mapped(w.window) || !sizing || w.layer) return move_now(w, x, y);
  w.move_once_sized = std::make_pair(x, y);
  if (!w.move_deadline) {
    w.move_deadline = g_timeout_add(
        500,
        [](gpointer data) -> gboolean {
          Window& late = *static_cast<Window*>(data);
          late.move_deadline = 0;
          if (late.move_once_sized) move_now(late, late.move_once_sized->first, late.move_once_sized->second);
          return G_SOURCE_REMOVE;
        },
        &w);
  }
}

// A window is first shown once its page has loaded. GTK's first draw of a
// view whose new size WebKit has not taken yet waits for the web process
// (half a second at most), and while the page is still loading the web
// process can't answer: its resources come from our URI scheme, served on
// this very thread. Shown earlier, the widget appeared half a second late
// in some starts.
void show_once_loaded(Window& w, bool present) {
  if (w.page_loading && !gtk_widget_get_visible(w.window)) {
    w.show_asked = true;
    w.present_asked = w.present_asked || present;
    return;
  }
  // A window the program presents takes the focus, also the widget that
  // was shown without it.
  if (present) allow_focus(w.window);
  if (!gtk_widget_get_visible(w.window)) w.framing = Window::Framing::mapping;
  gtk_widget_show(w.window);
  if (present) gtk_window_present(GTK_WINDOW(w.window));
}

void hide(Window& w) {
  w.show_asked = w.present_asked = false;
  gtk_widget_hide(w.window);
  if (w.move_once_sized) move_now(w, w.move_once_sized->first, w.move_once_sized->second);
}

// Shown, or to be shown once its page has loaded.
bool window_visible(const Window& w) { return w.show_asked || gtk_widget_get_visible(w.window); }

// The page has loaded (or failed to, or its process is gone): a show asked
// for meanwhile is made now.
void page_settled(Window& w) {
  w.page_loading = false;
  if (!w.show_asked) return;
  const bool present = w.present_asked;
  w.show_asked = w.present_asked = false;
  show_once_loaded(w, present);
}

void on_page_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  Window& w = *static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_STARTED) w.page_loading = true;
  if (event == WEBKIT_LOAD_FINISHED) page_settled(w);
}

void on_page_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  page_settled(*static_cast<Window*>(data));
}

// GTK never shrinks a window made non-resizable (it only grows it to its
// content's request), so a fixed-size window stays resizable to GTK and is
// held at its size by the window manager hints instead: minimum and maximum
// are the size the program gave it.
//
// The new hints of a shown window reach the window manager at once, ahead
// of the move and resize that GTK sends at its next layout: a window manager that read that
// request while the old hints still held (mutter does) would give the
// window its old size at the new place, push it back onto the screen from
// there, and leave it at the pushed place once the hints arrive.
void hold_size(GtkWidget* window, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  const auto mask = static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE);
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, mask);
  // (A hidden window gets them from GTK as it is shown, together with the
  // place it asked for.)
  GdkWindow* own = gtk_widget_get_window(window);
  if (own && gtk_widget_get_mapped(window)) gdk_window_set_geometry_hints(own, &hints, mask);
}

}  // namespace

class Handle;

struct GtkShell::State {
  std::shared_ptr<const AppManifest> manifest;
  std::filesystem::path web_data_dir;
  std::unique_ptr<SingleInstanceGuard> single_instance;
  std::unique_ptr<LoginItems> login_items;
  std::function<void()> restart_now;
  ShellParts parts;
  AppContext context;
  std::shared_ptr<Handle> handle;
  bool built = false;

  // Main thread only.
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows;
  WindowEventFn on_window_event;
  TrayIcon tray;
  TrayIconFiles tray_icons;
  RunEventFn on_run_event;
  std::optional<int> exit_code;
  bool loop_running = false;
  guint monitors_idle = 0;
  // The monitors' work areas as last told (X11): the window manager sets
  // them after a change of the monitors, which GDK tells before.
  std::vector<GdkRectangle> work_areas;
  guint work_areas_idle = 0;

  Window* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  Status create_window(const WindowSpec& spec);
  void request_exit(int code);
  void handle_call(Window& w, const BridgeCall& call, WebKitScriptMessageReply* reply, JSCContext* js);
  bool run_shell_operation(Window& w, const std::string& op);
};

// ---- the handle ----

class Handle : public AppHandle, public ShellWindows, public ShellTray {
 public:
  explicit Handle(GtkShell::State* state) : s_(state) {}

  // AppHandle
  // The widget appears above everything without taking the keyboard focus
  // from what the user is doing, then or later (a click on it focuses it).
  void show_widget() override {
    run_on_main([s = s_] {
      if (Window* w = s->find("mini")) {
        gtk_window_set_focus_on_map(GTK_WINDOW(w->window), FALSE);
        if (w->layer)
          w->layer->show_without_focus();
        else
          hold_off_focus(w->window, GTK_WIDGET(w->view));
        show_once_loaded(*w, false);
      }
    });
  }
  LoginItems& login_items() override { return *s_->login_items; }
  void request_exit(int exit_code) override {
    run_on_main([s = s_, exit_code] { s->request_exit(exit_code); });
  }
  void request_restart() override {
    // The queue closes only after the exit event: the exit handling has run.
    if (!run_on_main([s = s_] { s->request_exit(kRestartExitCode); }) && s_->restart_now) s_->restart_now();
  }
  Status open_url(const std::string& url) override { return open_url_in_browser(url); }
  Result<std::shared_ptr<Updater>> updater() override { return make_desktop_updater(s_->context); }
  void emit_all(const std::string& event, const std::string& payload_json) override {
    const std::string script = bridge_emit_script(event, payload_json);
    run_on_main([s = s_, script] {
      for (auto& [label, w] : s->windows) {
        if (!bridge_window(label) || !own_origin(webkit_web_view_get_uri(w->view))) continue;
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
      }
    });
  }

  // ShellWindows
  Status create_window(const WindowSpec& spec) override {
    return on_main<Status>([&] { return s_->create_window(spec); }).value_or(fail("the shell has ended"));
  }
  bool has_window(const std::string& label) override {
    return on_main<bool>([&] { return s_->find(label) != nullptr; }).value_or(false);
  }
  bool show_window(const std::string& label) override {
    return with_window(label, [](Window& w) { show_once_loaded(w, true); });
  }
  bool hide_window(const std::string& label) override {
    return with_window(label, [](Window& w) { hide(w); });
  }
  bool is_visible(const std::string& label) override {
    return on_main<bool>([&] {
             Window* w = s_->find(label);
             return w && window_visible(*w);
           })
        .value_or(false);
  }
  std::optional<Rect> window_geometry(const std::string& label) override {
    return on_main<std::optional<Rect>>([&]() -> std::optional<Rect> {
             Window* w = s_->find(label);
             if (!w) return std::nullopt;
             Rect r;
             gtk_window_get_position(GTK_WINDOW(w->window), &r.x, &r.y);
             if (w->layer) std::tie(r.x, r.y) = w->layer->position();
             gtk_window_get_size(GTK_WINDOW(w->window), &r.width, &r.height);
             return r;
           })
        .value_or(std::nullopt);
  }
  bool set_window_position(const std::string& label, int x, int y) override {
    return with_window(label, [x, y](Window& w) { move_window(w, x, y); });
  }
  bool set_window_size(const std::string& label, int width, int height) override {
    return with_window(label, [width, height](Window& w) {
      if (!w.layer && (width != w.asked_width || height != w.asked_height)) w.placing = true;
      w.asked_width = width;
      w.asked_height = height;
      if (w.fixed_size) {
        hold_size(w.window, width, height);
      } else {
        gtk_widget_set_size_request(GTK_WIDGET(w.view), width, height);
      }
      gtk_window_resize(GTK_WINDOW(w.window), width, height);
      if (w.layer) w.layer->resize(width, height);
    });
  }
  std::vector<MonitorInfo> monitors() override {
    return on_main<std::vector<MonitorInfo>>([] {
             std::vector<MonitorInfo> out;
             GdkDisplay* display = gdk_display_get_default();
             for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
               GdkMonitor* m = gdk_display_get_monitor(display, i);
               GdkRectangle r;
               gdk_monitor_get_workarea(m, &r);
               out.push_back(MonitorInfo{Rect{r.x, r.y, r.width, r.height},
                                         static_cast<double>(gdk_monitor_get_scale_factor(m)),
                                         gdk_monitor_is_primary(m) == TRUE});
             }
             return out;
           })
        .value_or(std::vector<MonitorInfo>{});
  }
  bool places_windows() override {
    return on_main<bool>([s = s_] {
             const Window* mini = s->find("mini");
             return on_x11_display() || (mini && mini->layer);
           })
        .value_or(false);
  }
  void on_window_event(WindowEventFn handler) override {
    on_main<bool>([&] {
      s_->on_window_event = std::move(handler);
      return true;
    });
  }

  // ShellTray
  Status create_tray(const std::string& tray_id, const std::vector<TrayItem>& items, TrayClickFn on_click) override {
    return on_main<Status>([&] { return s_->tray.create(tray_id, s_->tray_icons, items, std::move(on_click)); })
        .value_or(fail("the shell has ended"));
  }
  bool set_item_text(const std::string& item_id, const std::string& text) override {
    return on_main<bool>([&] { return s_->tray.set_text(item_id, text); }).value_or(false);
  }
  bool set_item_enabled(const std::string& item_id, bool enabled) override {
    return on_main<bool>([&] { return s_->tray.set_enabled(item_id, enabled); }).value_or(false);
  }
  bool insert_item(size_t index, const TrayItem& item) override {
    return on_main<bool>([&] { return s_->tray.insert(index, item); }).value_or(false);
  }
  std::vector<TrayItem> tray_items() override {
    return on_main<std::vector<TrayItem>>([&] { return s_->tray.items(); }).value_or(std::vector<TrayItem>{});
  }
  bool set_tooltip(const std::string& text) override {
    return on_main<bool>([&] { return s_->tray.set_tooltip(text); }).value_or(false);
  }

 private:
  template <class T>
  std::optional<T> on_main(std::function<T()> task) {
    return run_on_main_sync<T>(std::move(task));
  }
  bool with_window(const std::string& label, const std::function<void(Window&)>& action) {
    return on_main<bool>([&] {
             Window* w = s_->find(label);
             if (w) action(*w);
             return w != nullptr;
           })
        .value_or(false);
  }

  GtkShell::State* s_;  // lives as long as the shell, which outlives the loop
};

// ---- serving the application's pages ----

namespace {

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* s = static_cast<GtkShell::State*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<ServedAsset> served;
  if (own_origin(uri) && s->manifest->assets) {
    served = serve_asset(*s->manifest->assets, s->manifest->content_security_policy,
                         webkit_uri_scheme_request_get_path(request));
  }
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = served->body.size();
  GBytes* bytes = g_bytes_new(served->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (served->policy) soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Pages stay on the application's origin; a link the user follows to a web
// page opens in the browser instead.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (own_origin(uri) || w->allow_foreign_once)) {
    w->allow_foreign_once = false;
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (uri && webkit_navigation_action_is_user_gesture(action) && check_openable_url(uri)) {
    if (Status opened = open_url_in_browser(uri); !opened) agent_log(opened.error());
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Whether a configure of an X11 window of the program's own size tells a
// move the window manager made for the user: the window is shown and
// framed, no placement of the program's waits for its configure, and it is
// elsewhere than it was put. A configure showing the window where it was
// put ends the wait of a placement, and that of a mapping the window
// manager framed elsewhere first (one from before the mapping is no
// answer to it).
bool moved_for_user(Window& w, int x, int y, int width, int height) {
  if (w.layer || !w.fixed_size || w.asked_width <= 0 || !on_x11_display()) return false;
  const bool sized = width == w.asked_width && height == w.asked_height;
  const bool there = x == w.placed_x && y == w.placed_y;
  if (sized && there) {
    w.placing = false;
    if (w.framing == Window::Framing::framed_elsewhere) w.framing = Window::Framing::framed;
  }
  if (w.placing || w.framing != Window::Framing::framed) return false;
  if (!sized || there || !gtk_widget_get_mapped(w.window)) return false;
  w.placed_x = x;
  w.placed_y = y;
  return true;
}

// The window is mapped: a window manager that framed it where it was put
// says so with no configure of its own (openbox), so the server is asked
// where it is now. One that has framed it elsewhere first is still on its
// way there.
gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  Window& w = *static_cast<std::pair<GtkShell::State*, Window*>*>(data)->second;
  GdkWindow* own = gtk_widget_get_window(w.window);
  if (w.framing != Window::Framing::mapping || w.layer || !own || !on_x11_display()) return FALSE;
  int x = 0, y = 0;
  gdk_window_get_origin(own, &x, &y);  // asks the X server
  w.framing = x == w.placed_x && y == w.placed_y ? Window::Framing::framed : Window::Framing::framed_elsewhere;
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* pair = static_cast<std::pair<GtkShell::State*, Window*>*>(data);
  Window* w = pair->second;
  w->configured_width = event->width;
  w->configured_height = event->height;
  if (w->move_once_sized && w->configured_width == w->asked_width && w->configured_height == w->asked_height)
    move_now(*w, w->move_once_sized->first, w->move_once_sized->second);
  int x = event->x, y = event->y;
  // A layer surface is where its own margins put it.
  if (w->layer) std::tie(x, y) = w->layer->position();
  const bool by_user = moved_for_user(*w, x, y, event->width, event->height);
  WindowEventFn& report = pair->first->on_window_event;
  if (!w->have_position || w->x != x || w->y != y) {
    w->have_position = true;
    w->x = x;
    w->y = y;
    if (report) report(WindowEvent{WindowEventKind::moved, w->label, x, y, event->width, event->height});
  }
  if (by_user && report)
    report(WindowEvent{WindowEventKind::user_moved, w->label, x, y, event->width, event->height});
  return FALSE;
}

// How often a drag is looked at, and how long the window manager may keep
// the pointer after the button is up before the place is read anyway.
constexpr guint kDragTickMs = 25;
constexpr int kDragReleasedTicks = 40;

// The web view saw the press that began the drag but never its release
// (the window manager had the pointer): it still holds the button down, and
// would take the user's next press for none (no pointerdown, so the page's
// click after it is taken for the end of the drag). It is given the release
// it missed, where the pointer is now; the page knows that release ends a
// drag and clicks nothing.
void release_missed_button(Window& w, GdkDevice* pointer) {
  GdkWindow* view_window = gtk_widget_get_window(GTK_WIDGET(w.view));
  if (!view_window) return;
  GdkEvent* release = gdk_event_new(GDK_BUTTON_RELEASE);
  release->button.window = GDK_WINDOW(g_object_ref(view_window));
  release->button.send_event = TRUE;
  release->button.time = GDK_CURRENT_TIME;
  release->button.button = 1;
  release->button.state = GDK_BUTTON1_MASK;
  double x = 0, y = 0;
  gdk_window_get_device_position_double(view_window, pointer, &x, &y, nullptr);
  release->button.x = x;
  release->button.y = y;
  gdk_device_get_position_double(pointer, nullptr, &release->button.x_root, &release->button.y_root);
  gdk_event_set_device(release, pointer);
  gtk_widget_event(GTK_WIDGET(w.view), release);
  gdk_event_free(release);
}

void end_drag(Window& w, GdkWindow* own) {
  GdkRectangle frame{};
  gdk_window_get_frame_extents(own, &frame);  // asks the X server
  if (w.shell->on_window_event)
    w.shell->on_window_event(
        WindowEvent{WindowEventKind::drag_ended, w.label, frame.x, frame.y, frame.width, frame.height});
}

// The window manager carries out a drag the page began with the pointer
// grabbed, and moves the window until the button is let go. The drag has
// ended once the button is up and the window manager has let go of the
// pointer too (it does so after its last move): then the window's place is
// read from the X server. The configure events on the way are no measure:
// GDK reads their position when it handles them, and under load that may
// be a later or an earlier one than the event's.
gboolean watch_drag(gpointer data) {
  Window& w = *static_cast<Window*>(data);
  GdkWindow* own = gtk_widget_get_window(w.window);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!own || !pointer || !gtk_widget_get_mapped(w.window)) {
    w.drag_watch = 0;
    return G_SOURCE_REMOVE;
  }
  GdkModifierType buttons{};
  gdk_window_get_device_position(gdk_screen_get_root_window(gtk_widget_get_screen(w.window)), pointer, nullptr,
                                 nullptr, &buttons);
  if (buttons & GDK_BUTTON1_MASK) return G_SOURCE_CONTINUE;
  if (w.drag_released_ticks++ < kDragReleasedTicks) {
    const GdkGrabStatus grab =
        gdk_seat_grab(seat, own, GDK_SEAT_CAPABILITY_POINTER, FALSE, nullptr, nullptr, nullptr, nullptr);
    if (grab == GDK_GRAB_ALREADY_GRABBED) return G_SOURCE_CONTINUE;
    if (grab == GDK_GRAB_SUCCESS) gdk_seat_ungrab(seat);
  }
  w.drag_watch = 0;
  release_missed_button(w, pointer);
  end_drag(w, own);
  return G_SOURCE_REMOVE;
}

// The end of a drag of a layer surface, with the place its own margins
// give it (a compositor tells a client nothing of its position), once the
// event that ended it has been handled.
void report_layer_drag_end(GtkShell::State* s, const std::string& label, int x, int y) {
  struct Report {
    GtkShell::State* s;
    std::string label;
    int x, y;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const auto* r = static_cast<Report*>(data);
        Window* w = r->s->find(r->label);
        if (!w || !w->layer || !r->s->on_window_event) return G_SOURCE_REMOVE;
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
        r->s->on_window_event(WindowEvent{WindowEventKind::drag_ended, w->label, r->x, r->y, width, height});
        return G_SOURCE_REMOVE;
      },
      new Report{s, label, x, y}, [](gpointer data) { delete static_cast<Report*>(data); });
}

// A layer surface's new place, told as its configure would tell it, once
// the call that placed it has returned.
void report_layer_place(GtkShell::State* s, const std::string& label) {
  struct Report {
    GtkShell::State* s;
    std::string label;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const auto* r = static_cast<Report*>(data);
        Window* w = r->s->find(r->label);
        if (!w || !w->layer) return G_SOURCE_REMOVE;
        const auto [x, y] = w->layer->position();
        if (w->have_position && w->x == x && w->y == y) return G_SOURCE_REMOVE;
        w->have_position = true;
        w->x = x;
        w->y = y;
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
        if (r->s->on_window_event)
          r->s->on_window_event(WindowEvent{WindowEventKind::moved, w->label, x, y, width, height});
        return G_SOURCE_REMOVE;
      },
      new Report{s, label}, [](gpointer data) { delete static_cast<Report*>(data); });
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* pair = static_cast<std::pair<GtkShell::State*, Window*>*>(data);
  if (!pair->first->on_window_event) return FALSE;
  return pair->first->on_window_event(WindowEvent{WindowEventKind::close_requested, pair->second->label, 0, 0})
             ? TRUE
             : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* pair = static_cast<std::pair<GtkShell::State*, Window*>*>(data);
  GtkShell::State* s = pair->first;
  const std::string label = pair->second->label;
  s->windows.erase(label);
}

void free_pair(gpointer data, GClosure*) { delete static_cast<std::pair<GtkShell::State*, Window*>*>(data); }

// The one reply to one page call: from any thread, at most once; a reply
// dropped unanswered still answers.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  ~PendingReply() {
    if (!answered_.exchange(true)) send(false, "\"the command gave no answer\"");
    run_on_main([reply = reply_, js = js_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }
  void answer(bool ok, std::string json) {
    if (answered_.exchange(true)) return;
    send(ok, std::move(json));
  }

 private:
  void send(bool ok, std::string json) {
    const std::string text = bridge_answer(ok, json);
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
    JSCContext* js = JSC_CONTEXT(g_object_ref(js_));
    run_on_main([reply, js, text] {
      JSCValue* value = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  std::atomic<bool> answered_{false};
};

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* pair = static_cast<std::pair<GtkShell::State*, Window*>*>(data);
  Window& w = *pair->second;
  std::optional<BridgeCall> call;
  // Only the application's own pages in its own windows, with the secret
  // that only the injected script holds.
  if (jsc_value_is_string(value) && bridge_window(w.label) && own_origin(webkit_web_view_get_uri(w.view))) {
    char* text = jsc_value_to_string(value);
    call = read_bridge_call(text, w.secret);
    g_free(text);
  }
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, "the page bridge answers only the application's pages");
    return TRUE;
  }
  pair->first->handle_call(w, *call, reply, jsc_value_get_context(value));
  return TRUE;
}

// The widget page's layout watcher: only the application's own page, and
// only a height a window can have.
void on_layout_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* pair = static_cast<std::pair<GtkShell::State*, Window*>*>(data);
  Window& w = *pair->second;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_number(value) || !own_origin(webkit_web_view_get_uri(w.view))) return;
  const double height = jsc_value_to_double(value);
  if (!(height >= 0 && height <= 100000) || !pair->first->on_window_event) return;
  pair->first->on_window_event(
      WindowEvent{WindowEventKind::content_resized, w.label, 0, 0, 0, static_cast<int>(height)});
}

// A motion of the widget as its page describes it; a description that
// can't be read changes nothing.
void on_motion_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  Window& w = *static_cast<std::pair<GtkShell::State*, Window*>*>(data)->second;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!w.motions || !jsc_value_is_string(value) || !own_origin(webkit_web_view_get_uri(w.view))) return;
  gchar* text = jsc_value_to_string(value);
  auto message = read_motion_message(text);
  g_free(text);
  if (!message) {
    agent_log("a motion of the widget can't be drawn: " + message.error());
    return;
  }
  w.motions->set(message->name, std::move(message->motion));
}

// The widget's page took something away from its transparent parts (0),
// or has been laid out at a new width (the width).
void on_repaint_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  Window& w = *static_cast<std::pair<GtkShell::State*, Window*>*>(data)->second;
  if (!w.motions || !own_origin(webkit_web_view_get_uri(w.view))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_number(value)) return;
  const int32_t width = jsc_value_to_int32(value);
  if (width == 0) {
    w.motions->repaint_afresh();
  } else {
    w.motions->page_has_width(width);
  }
}

// A new document, or none: what the page had the shell draw is gone with it.
void on_widget_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<MotionLayer*>(data)->clear();
}
void on_widget_page_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<MotionLayer*>(data)->clear();
}

}  // namespace

void GtkShell::State::handle_call(Window& w, const BridgeCall& call, WebKitScriptMessageReply* reply, JSCContext* js) {
  auto pending = std::make_shared<PendingReply>(reply, js);
  if (call.shell_operation) {
    if (Status judged = judge_shell_operation(manifest->permissions, w.label, true, call.name); !judged) {
      pending->answer(false, json_text(judged.error()));
      return;
    }
    if (!run_shell_operation(w, call.name)) {
      pending->answer(false, json_text(call.name + " failed"));
      return;
    }
    pending->answer(true, "null");
    return;
  }
  if (!parts.invoke) {
    pending->answer(false, "\"command not found\"");
    return;
  }
  parts.invoke(w.label, call.name, call.args_json,
               [pending](bool ok, std::string json) { pending->answer(ok, std::move(json)); });
}

bool GtkShell::State::run_shell_operation(Window& w, const std::string& op) {
  if (op == kOpListen || op == kOpUnlisten) return true;  // the page keeps its listeners
  if (op == kOpHide) {
    hide(w);
    return true;
  }
  if (op == kOpStartDragging) {
    if (w.layer) return w.layer->begin_drag() || gtk_widget_get_visible(w.window);
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer || !gtk_widget_get_visible(w.window)) return false;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, GDK_CURRENT_TIME);
    w.drag_released_ticks = 0;
    if (!w.drag_watch) w.drag_watch = g_timeout_add(kDragTickMs, watch_drag, &w);
    return true;
  }
  return false;
}

Status GtkShell::State::create_window(const WindowSpec& spec) {
  if (find(spec.label)) return fail("a window \"" + spec.label + "\" exists already");
  auto w = std::make_unique<Window>();
  w->label = spec.label;
  w->secret = new_secret();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Each script runs at document start in the top frame of the own pages.
  const auto inject = [content](const std::string& source) {
    const char* allow[] = {"vantrel://localhost/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  inject(bridge_script(spec.label, w->secret));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr);
  if (spec.label == "mini") {
    inject(widget_layout_script());
    webkit_user_content_manager_register_script_message_handler(content, kLayoutHandler);
    inject(widget_motion_script());
    webkit_user_content_manager_register_script_message_handler(content, kMotionHandler);
    inject(widget_repaint_script());
    webkit_user_content_manager_register_script_message_handler(content, kRepaintHandler);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  if (!spec.resizable) hold_size(window, spec.width, spec.height);
  gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window), spec.always_on_top);
  // A tray application: no taskbar or pager entry for its windows.
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), spec.skip_taskbar);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), spec.focus_on_show);
  if (!spec.shadow) gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_NORMAL);
  if (spec.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }

  WebKitWebView* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Pages are painted on the CPU into shared memory, only where they
  // changed: without a GPU, WebKit's compositor composites every frame whole
  // through a software GL, some ten times the cost of the running clock's
  // change, the web process holds no GL context, and start-up is shorter.
  // Painted so, WebKit lays each change of a transparent page over what the
  // view held before; the widget's repaint watcher has its view painted
  // afresh after such a change (page_bridge.h).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (spec.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  // A resizable window is never smaller than its first size.
  if (spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), spec.width, spec.height);
  // A file dropped on a page never navigates it.
  gtk_drag_dest_unset(GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  if (spec.label == "mini") {
    w->motions = std::make_unique<MotionLayer>(window, GTK_WIDGET(view));
    gtk_container_add(GTK_CONTAINER(window), w->motions->overlay());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_widget_load), w->motions.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_widget_page_gone), w->motions.get());
  } else {
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  }

  w->window = window;
  w->view = view;
  w->shell = this;
  w->fixed_size = !spec.resizable;
  Window* raw = w.get();
  const auto connect = [&](gpointer instance, const char* signal, GCallback callback) {
    g_signal_connect_data(instance, signal, callback, new std::pair<State*, Window*>(this, raw), free_pair,
                          GConnectFlags(0));
  };
  connect(content, "script-message-with-reply-received::vantrelShell", G_CALLBACK(on_bridge_message));
  if (spec.label == "mini") {
    connect(content, "script-message-received::vantrelLayout", G_CALLBACK(on_layout_message));
    connect(content, "script-message-received::vantrelMotion", G_CALLBACK(on_motion_message));
    connect(content, "script-message-received::vantrelRepaint", G_CALLBACK(on_repaint_message));
  }
  connect(window, "configure-event", G_CALLBACK(on_configure));
  connect(window, "map-event", G_CALLBACK(on_map));
  connect(window, "delete-event", G_CALLBACK(on_delete));
  connect(window, "destroy", G_CALLBACK(on_destroy));
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), raw);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_page_load), raw);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_page_process_gone), raw);
  if (spec.label == "mini" && LayerSurface::supported()) {
    raw->layer = std::make_unique<LayerSurface>(
        GTK_WINDOW(window), [this, label = spec.label](int, int) { report_layer_place(this, label); },
        [this, label = spec.label](int x, int y) { report_layer_drag_end(this, label, x, y); });
  }
  windows[spec.label] = std::move(w);

  // Made at once (an X window exists), shown only when asked.
  gtk_widget_realize(window);
  webkit_web_view_load_uri(view, (std::string(kOrigin) + "/" + spec.page).c_str());
  if (spec.visible) show_once_loaded(*raw, false);
  return {};
}

void GtkShell::State::request_exit(int code) {
  if (exit_code) return;
  exit_code = code;
  if (on_run_event) on_run_event(*handle, RunEvent{RunEventKind::exit_requested, code});
  if (loop_running) gtk_main_quit();
}

// ---- the shell ----

namespace {

// A change of the monitors comes as several signals (a monitor added,
// another removed, the screen's list and size changed): the windows hear of
// it once, when the list is whole again, and before the next event is
// handled, as the window manager's own reaction to it may be next.
void monitors_changed(GtkShell::State* s) {
  if (s->monitors_idle) return;
  s->monitors_idle = g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* state = static_cast<GtkShell::State*>(data);
        state->monitors_idle = 0;
        if (state->on_window_event) state->on_window_event(WindowEvent{WindowEventKind::monitors_changed, "", 0, 0});
        return G_SOURCE_REMOVE;
      },
      s, nullptr);
}

std::vector<GdkRectangle> read_work_areas() {
  std::vector<GdkRectangle> out;
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle r;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &r);
    out.push_back(r);
  }
  return out;
}

// Something on the root window changed (a property, its size): once the
// events at hand are handled, the work areas are read again, and a change
// of them is one of the monitors.
GdkFilterReturn on_root_event(GdkXEvent*, GdkEvent*, gpointer data) {
  auto* s = static_cast<GtkShell::State*>(data);
  if (s->work_areas_idle) return GDK_FILTER_CONTINUE;
  s->work_areas_idle = g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* state = static_cast<GtkShell::State*>(data);
        state->work_areas_idle = 0;
        std::vector<GdkRectangle> now = read_work_areas();
        const bool same = now.size() == state->work_areas.size() &&
                          std::equal(now.begin(), now.end(), state->work_areas.begin(),
                                     [](const GdkRectangle& a, const GdkRectangle& b) {
                                       return gdk_rectangle_equal(&a, &b);
                                     });
        state->work_areas = std::move(now);
        if (!same) monitors_changed(state);
        return G_SOURCE_REMOVE;
      },
      s, nullptr);
  return GDK_FILTER_CONTINUE;
}

void watch_monitors(GtkShell::State& s) {
  const auto screen_changed = +[](GdkScreen*, gpointer data) { monitors_changed(static_cast<GtkShell::State*>(data)); };
  const auto monitor_changed = +[](GdkDisplay*, GdkMonitor*, gpointer data) {
    monitors_changed(static_cast<GtkShell::State*>(data));
  };
  if (GdkScreen* screen = gdk_screen_get_default()) {
    g_signal_connect(screen, "monitors-changed", G_CALLBACK(screen_changed), &s);
    g_signal_connect(screen, "size-changed", G_CALLBACK(screen_changed), &s);
  }
  if (GdkDisplay* display = gdk_display_get_default()) {
    g_signal_connect(display, "monitor-added", G_CALLBACK(monitor_changed), &s);
    g_signal_connect(display, "monitor-removed", G_CALLBACK(monitor_changed), &s);
  }
  // GTK tells no change of the work areas on X11 (_NET_WORKAREA, a property
  // of the root window).
  if (on_x11_display()) {
    s.work_areas = read_work_areas();
    GdkWindow* root = gdk_get_default_root_window();
    gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK |
                                                          GDK_STRUCTURE_MASK));
    gdk_window_add_filter(root, on_root_event, &s);
  }
}

}  // namespace

// By the display's type: gdkx.h would bring Xlib's macros into this file.
bool on_x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display && g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") == 0;
}

bool open_display(DisplayBackend first) {
  // X11 first, where there is an X server (XWayland in a Wayland session):
  // there the program places the widget, keeps it above other windows and
  // off the task list, and shows it without taking the focus, none of which
  // a Wayland client may do with an ordinary window. A session without X
  // still runs on Wayland. Where the compositor lets the widget be a layer
  // surface (wlr-layer-shell), Wayland does all of it and comes first.
  // GDK_BACKEND, when set, still decides.
  gdk_set_allowed_backends(first == DisplayBackend::wayland ? "wayland,x11" : "x11,wayland");
  return gtk_init_check(nullptr, nullptr);
}

GtkShell::GtkShell(GtkShellOptions options) : state_(std::make_shared<State>()) {
  state_->manifest = std::move(options.manifest);
  state_->web_data_dir = options.web_data_dir.empty() ? data_dir() / "webview" : options.web_data_dir;
  state_->single_instance = std::move(options.single_instance);
  state_->restart_now = std::move(options.restart_now);
  state_->login_items = options.login_items ? std::move(options.login_items) : std::make_unique<XdgLoginItems>();
  state_->handle = std::make_shared<Handle>(state_.get());
}

GtkShell::~GtkShell() {
  // No second launch may reach a shell that is gone.
  state_->single_instance.reset();
  if (state_->built) {
    if (GdkScreen* screen = gdk_screen_get_default()) g_signal_handlers_disconnect_by_data(screen, state_.get());
    if (GdkDisplay* display = gdk_display_get_default()) g_signal_handlers_disconnect_by_data(display, state_.get());
  }
  if (state_->built && on_x11_display()) gdk_window_remove_filter(gdk_get_default_root_window(), on_root_event, state_.get());
  if (state_->monitors_idle) g_source_remove(state_->monitors_idle);
  if (state_->work_areas_idle) g_source_remove(state_->work_areas_idle);
  std::vector<GtkWidget*> windows;
  for (auto& [label, w] : state_->windows) windows.push_back(w->window);
  for (GtkWidget* w : windows) gtk_widget_destroy(w);
  if (state_->web_context) g_object_unref(state_->web_context);
}

Status GtkShell::build(ShellParts parts, const AppContext& context) {
  adopt_main_thread();
  State& s = *state_;
  if (s.built) return fail("the shell is built already");
  if (!s.manifest || !s.manifest->assets) return fail("the application has no pages");
  s.parts = std::move(parts);
  s.context = context;

  // One web context for every window, its storage under the data directory.
  const std::string data = (s.web_data_dir / "data").string(), cache = (s.web_data_dir / "cache").string();
  WebKitWebsiteDataManager* store = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                    "base-cache-directory", cache.c_str(), nullptr);
  s.web_context = webkit_web_context_new_with_website_data_manager(store);
  g_object_unref(store);
  webkit_web_context_register_uri_scheme(s.web_context, kScheme, serve_request, &s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  // The default icon, for every window and the tray.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(s.manifest->default_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSide,
                                             kIconSide, kIconSide * 4, nullptr, nullptr);
  gtk_window_set_default_icon(icon);
  s.tray_icons = write_tray_icon(icon, s.web_data_dir / "icons");
  g_object_unref(icon);

  for (const WindowSpec& spec : s.manifest->windows) {
    if (Status made = s.create_window(spec); !made) return made;
  }
  watch_monitors(s);
  if (s.single_instance && s.parts.on_second_instance) {
    s.single_instance->on_second_launch([state = state_.get()] {
      run_on_main([state] { state->parts.on_second_instance(*state->handle); });
    });
  }
  s.built = true;
  return {};
}

int GtkShell::run(RunEventFn on_run_event) {
  State& s = *state_;
  if (!s.built) return 1;
  s.on_run_event = std::move(on_run_event);
  if (s.parts.setup) {
    if (Status status = s.parts.setup(s.handle); !status) fatal(status.error());
  }
  if (s.on_run_event) s.on_run_event(*s.handle, RunEvent{RunEventKind::ready, 0});
  if (!s.exit_code) {
    s.loop_running = true;
    gtk_main();
    s.loop_running = false;
  }
  const int code = s.exit_code.value_or(0);
  if (s.on_run_event) s.on_run_event(*s.handle, RunEvent{RunEventKind::exit, code});
  close_main_queue();
  return code;
}

AppHandlePtr GtkShell::handle() { return state_->handle; }

void GtkShell::evaluate_script(const std::string& label, const std::string& script,
                               std::function<void(Result<std::string>)> done) {
  run_on_main([s = state_.get(), label, script, done = std::move(done)]() mutable {
    Window* w = s->find(label);
    if (!w) return done(fail("no window " + label));
    const std::string body = "return JSON.stringify(await (async () => { " + script + " })());";
    auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(Result<std::string>)>> cb(
              static_cast<std::function<void(Result<std::string>)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
          if (!value) {
            std::string text = error ? error->message : "script failed";
            g_clear_error(&error);
            return (*cb)(fail(text));
          }
          char* text = jsc_value_to_string(value);
          std::string out = text ? text : "";
          g_free(text);
          g_object_unref(value);
          (*cb)(out);
        },
        callback);
  });
}

void GtkShell::load_foreign_html(const std::string& label, const std::string& html, const std::string& base_uri) {
  run_on_main([s = state_.get(), label, html, base_uri] {
    if (Window* w = s->find(label)) {
      w->allow_foreign_once = true;
      webkit_web_view_load_html(w->view, html.c_str(), base_uri.c_str());
    }
  });
}

}  // namespace vantrel::gtk
