// The GTK shell on the test's X display with its window manager: the
// widget window, the application's pages and their policy, the page bridge
// in both directions, what a page may not do, window events and the tray.
// GTK runs on the test's main thread; each test's steps run on a worker
// that reaches the shell only as the program's workers do.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "app/app_manifest.h"
#include "support/placeholder_assets.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/widget.h"
#include "shell_gtk/x_view.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

using gtk::GtkShell;
using testing::XView;

using testing::ChildProcess;
using testing::eventually;

struct Call {
  std::string label, command, args;
};

class GtkShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk::open_display()) << "these tests need DISPLAY"; }

  // Builds the shell with the program's manifest, runs `steps` on a worker
  // while the loop runs, then ends the loop.
  void run(const std::function<void(GtkShell&, AppHandle&)>& steps, InvokeFn invoke = nullptr,
           const AppContext& context = {}, std::function<void()> restart_now = nullptr) {
    gtk::GtkShellOptions options;
    options.restart_now = std::move(restart_now);
    auto manifest = std::make_shared<AppManifest>(build_app_context());
    manifest->assets = &placeholder_assets();
    options.manifest = manifest;
    options.web_data_dir = home_.path() / "webview";
    GtkShell shell(std::move(options));
    std::thread worker;
    ShellParts parts;
    parts.invoke = std::move(invoke);
    parts.setup = [&](const AppHandlePtr& app) -> Status {
      worker = std::thread([&shell, app, &steps] {
        steps(shell, *app);
        app->request_exit(0);
      });
      return {};
    };
    ASSERT_TRUE(shell.build(std::move(parts), context));
    EXPECT_EQ(shell.run(nullptr), 0);
    worker.join();
    after_loop_ = shell.handle();
  }

  // The script's value as JSON text, or "error: ..." when it threw.
  static std::string eval(GtkShell& shell, const std::string& label, const std::string& script) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    shell.evaluate_script(label, script, [done](Result<std::string> r) {
      done->set_value(r ? *r : "error: " + r.error());
    });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "timeout";
    return result.get();
  }

  static bool page_ready(GtkShell& shell, const std::string& label) {
    return eventually([&] {
      return eval(shell, label, "return document.readyState === 'complete' && !!document.body.dataset.status;") ==
             "true";
    });
  }

  // Shows the widget once its page has loaded: its X window, mapped; 0
  // when it did not come.
  static unsigned long shown_widget(GtkShell& shell, AppHandle& app, XView& x) {
    if (!page_ready(shell, "mini")) return 0;
    app.show_widget();
    const unsigned long mini = x.find("Vantrel widget");
    return mini && eventually([&] { return x.map_state(mini) == XView::kViewable; }) ? mini : 0;
  }

  testing::TempHome home_;
  AppHandlePtr after_loop_;  // the handle once the loop has ended
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST_F(GtkShellTest, WidgetWindowExistsHiddenAtStartAndShowsSmallUndecoratedAboveAndOffTheTaskbar) {
  run([](GtkShell&, AppHandle& app) {
    ShellWindows* windows = shell_windows(app);
    ASSERT_NE(windows, nullptr);
    XView x;
    const unsigned long mini = x.find("Vantrel widget");
    ASSERT_NE(mini, 0u);
    EXPECT_EQ(x.map_state(mini), XView::kUnmapped);
    EXPECT_FALSE(windows->is_visible("mini"));
    EXPECT_FALSE(windows->has_window("main"));

    app.show_widget();
    ASSERT_TRUE(eventually([&] { return x.map_state(mini) == XView::kViewable; }));
    EXPECT_TRUE(windows->is_visible("mini"));
    const std::optional<Rect> geometry = windows->window_geometry("mini");
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->width, 64);
    EXPECT_EQ(geometry->height, 64);
    EXPECT_EQ(x.motif_decorations(mini), 0);
    EXPECT_TRUE(eventually([&] {
      const auto state = x.net_wm_state(mini);
      return contains(state, "_NET_WM_STATE_ABOVE") && contains(state, "_NET_WM_STATE_SKIP_TASKBAR");
    })) << "state: " << ::testing::PrintToString(x.net_wm_state(mini));
    ASSERT_FALSE(windows->monitors().empty());
    EXPECT_GT(windows->monitors()[0].work_area.width, 0);
    EXPECT_EQ(windows->monitors()[0].scale, 1.0);
  });
}

TEST_F(GtkShellTest, PageLoadsFromTheAssetTableUnderItsPolicy) {
  run([this](GtkShell& shell, AppHandle&) {
    ASSERT_TRUE(page_ready(shell, "mini"));
    EXPECT_EQ(eval(shell, "mini", "return location.href;"), "\"vantrel://localhost/index.html\"");
    // The inline script ran by its hash, the script file by 'self'; no
    // command handler: the page's call rejected.
    EXPECT_EQ(eval(shell, "mini", "return document.documentElement.dataset.theme;"), "\"light\"");
    EXPECT_EQ(eval(shell, "mini", "return document.body.dataset.status;"), "\"rejected\"");
    EXPECT_EQ(eval(shell, "mini", "return document.getElementById('status').textContent;"), "\"command not found\"");
    // An inline script without a hash in the policy header does not run,
    // nor may the page fetch anything itself.
    eval(shell, "mini",
         "const s = document.createElement('script'); s.textContent = 'window.ran = 1';"
         "document.head.appendChild(s); await new Promise(r => setTimeout(r, 100)); return 0;");
    EXPECT_EQ(eval(shell, "mini", "return typeof window.ran;"), "\"undefined\"");
    EXPECT_EQ(eval(shell, "mini", "try { await fetch('/index.html'); return 'fetched'; } catch (e) { return 'refused'; }"),
              "\"refused\"");
  });
}

TEST_F(GtkShellTest, InvokeRoundTripsThroughTheCommandHandlerAndEventsReachListeningPages) {
  std::mutex mutex;
  std::vector<Call> calls;
  InvokeFn invoke = [&](const std::string& label, const std::string& command, const std::string& args,
                        InvokeReply reply) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back({label, command, args});
    }
    if (command == "echo") {
      // Answered from another thread, as commands that wait do.
      std::thread([reply, args] { reply(true, args); }).detach();
    } else if (command == "twice") {
      reply(false, "\"first\"");
      reply(true, "\"second\"");
    } else if (command == "dropped") {
      // never answered
    } else {
      reply(false, "\"command not found\"");
    }
  };
  run(
      [&](GtkShell& shell, AppHandle& app) {
        ASSERT_TRUE(page_ready(shell, "mini"));
        EXPECT_EQ(eval(shell, "mini", "return vantrelShell.label;"), "\"mini\"");
        EXPECT_EQ(eval(shell, "mini", "return await vantrelShell.invoke('echo', {a: [1, 'x']});"),
                  "{\"a\":[1,\"x\"]}");
        EXPECT_EQ(eval(shell, "mini", "try { await vantrelShell.invoke('twice'); } catch (e) { return e; }"),
                  "\"first\"");
        EXPECT_EQ(eval(shell, "mini", "try { await vantrelShell.invoke('dropped'); } catch (e) { return e; }"),
                  "\"the command gave no answer\"");
        {
          std::lock_guard<std::mutex> lock(mutex);
          ASSERT_GE(calls.size(), 3u);
          const Call& echo = calls[calls.size() - 3];
          EXPECT_EQ(echo.label, "mini");
          EXPECT_EQ(echo.command, "echo");
          EXPECT_EQ(echo.args, "{\"a\":[1,\"x\"]}");
          EXPECT_EQ(calls[calls.size() - 2].args, "{}");
        }
        // The answer keeps the command's key order, not an alphabetical one.
        EXPECT_EQ(eval(shell, "mini", "return Object.keys(await vantrelShell.invoke('echo', {z: 1, m: {y: 2, b: 3}, a: 4}))"
                                      ".concat(Object.keys((await vantrelShell.invoke('echo', {m: {y: 2, b: 3}})).m));"),
                  "[\"z\",\"m\",\"a\",\"y\",\"b\"]");

        ASSERT_EQ(eval(shell, "mini",
                       "window.got = []; window.stop = await vantrelShell.listen('widget-mode', e => got.push(e));"
                       "return 'listening';"),
                  "\"listening\"");
        app.emit_all("widget-mode", "{\"mode\":\"panel\",\"up\":false}");
        app.emit_all("other-event", "1");
        EXPECT_TRUE(eventually([&] { return eval(shell, "mini", "return got.length;") == "1"; }));
        EXPECT_EQ(eval(shell, "mini", "return got[0];"), "{\"event\":\"widget-mode\",\"payload\":{\"mode\":\"panel\",\"up\":false}}");
        eval(shell, "mini", "await stop(); return 0;");
        app.emit_all("widget-mode", "{\"mode\":\"dot\"}");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(eval(shell, "mini", "return got.length;"), "1");
      },
      invoke);
}

TEST_F(GtkShellTest, ShellOperationsBeyondTheGrantAreRefusedByName) {
  run([this](GtkShell& shell, AppHandle& app) {
    ShellWindows& windows = *shell_windows(app);
    app.show_widget();
    ASSERT_TRUE(page_ready(shell, "mini"));
    const std::pair<const char*, const char*> refused[] = {
        {"window.show", "\"window.show not allowed on window \\\"mini\\\"\""},
        {"window.set_size", "\"window.set_size not allowed on window \\\"mini\\\"\""},
        {"opener.open_url", "\"opener.open_url not allowed on window \\\"mini\\\"\""},
        {"login_item.enable", "\"login_item.enable not allowed on window \\\"mini\\\"\""},
        {"window.teleport", "\"command not found\""},
    };
    for (const auto& [op, error] : refused) {
      EXPECT_EQ(eval(shell, "mini",
                     std::string("try { await vantrelShell.invoke('shell:") + op + "'); return 'ran'; } catch (e) { return e; }"),
                error);
    }
    EXPECT_TRUE(windows.is_visible("mini"));
    EXPECT_EQ(eval(shell, "mini", "return await vantrelShell.window.hide();"), "null");
    EXPECT_TRUE(eventually([&] { return !windows.is_visible("mini"); }));
  });
}

TEST_F(GtkShellTest, PagesOfAnotherOriginGetNoBridgeAndCannotLeaveTheAppsOrigin) {
  std::atomic<int> asked_for_config{0};
  InvokeFn invoke = [&](const std::string&, const std::string& command, const std::string&, InvokeReply reply) {
    if (command == "get_config") ++asked_for_config;
    reply(true, "\"token\"");
  };
  run(
      [&](GtkShell& shell, AppHandle&) {
        ASSERT_TRUE(page_ready(shell, "mini"));
        // A page may not navigate itself away.
        eval(shell, "mini", "location.href = 'https://foreign.example/'; return 0;");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(eval(shell, "mini", "return location.origin;"), "\"vantrel://localhost\"");
        // The raw handler without the bridge's secret answers nothing.
        EXPECT_EQ(eval(shell, "mini",
                       "try { await window.webkit.messageHandlers.vantrelShell.postMessage("
                       "JSON.stringify({command: 'get_config', args: '{}'})); return 'answered'; }"
                       " catch (e) { return 'refused'; }"),
                  "\"refused\"");

        shell.load_foreign_html("mini", "<html><body>foreign</body></html>", "https://foreign.example/");
        ASSERT_TRUE(eventually([&] { return eval(shell, "mini", "return location.origin;") == "\"https://foreign.example\""; }));
        EXPECT_EQ(eval(shell, "mini", "return typeof window.vantrelShell;"), "\"undefined\"");
        EXPECT_EQ(eval(shell, "mini",
                       "try { await window.webkit.messageHandlers.vantrelShell.postMessage("
                       "JSON.stringify({secret: 'guess', command: 'get_config', args: '{}'})); return 'answered'; }"
                       " catch (e) { return 'refused'; }"),
                  "\"refused\"");
        EXPECT_EQ(asked_for_config.load(), 0);
      },
      invoke);
}

// The real widget window in every mode: where the window manager puts it
// and how large it is, the dragged anchor it remembers, and a close that
// only hides it.
TEST_F(GtkShellTest, WidgetWindowTakesEachModesFrameAndHidesOnClose) {
  run([this](GtkShell& shell, AppHandle& app) {
    ShellWindows& windows = *shell_windows(app);
    const WidgetHandles h{std::make_shared<SharedConfig>(default_config()), std::make_shared<SharedWidget>()};
    windows.on_window_event([&app, h](const WindowEvent& e) { return on_window_event(app, h, e); });
    const std::vector<MonitorInfo> monitors = windows.monitors();
    ASSERT_FALSE(monitors.empty());
    const Rect a = monitors[0].work_area;
    ASSERT_EQ(monitors[0].scale, 1.0);
    const WorkArea area{a.x, a.y, static_cast<uint32_t>(a.width), static_cast<uint32_t>(a.height)};

    // Anchored in the middle, so no mode is pushed against an edge.
    const int32_t ax = a.x + a.width / 2 + 300, ay = a.y + a.height / 3;
    h.config->lock()->widget_pos = WidgetPos{ax, ay};
    // Each frame settles as the X server has it, once the window manager
    // has answered: smaller frames too.
    XView server;
    const unsigned long window = server.find("Vantrel widget");
    ASSERT_NE(window, 0u);
    const auto at = [&](const WidgetFrame& f) {
      return eventually([&] {
        const auto g = server.geometry(window);
        return g && *g == XView::Geometry{f.x, f.y, nearest_pixel(f.width), nearest_pixel(f.height)};
      });
    };
    const auto where = [&] {
      const auto g = server.geometry(window);
      return g ? std::to_string(g->x) + "," + std::to_string(g->y) + " " + std::to_string(g->width) + "x" +
                     std::to_string(g->height)
               : std::string("none");
    };
    show_widget(app, h);
    EXPECT_TRUE(at(widget_frame(WidgetMode::dot, ax, ay, area, 1))) << where();
    EXPECT_TRUE(windows.is_visible("mini"));
    for (WidgetMode mode : {WidgetMode::pill, WidgetMode::panel, WidgetMode::activity, WidgetMode::pill,
                            WidgetMode::dot, WidgetMode::panel, WidgetMode::pill}) {
      apply_widget_mode(app, h, widget_mode_name(mode));
      EXPECT_TRUE(at(widget_frame(mode, ax, ay, area, 1))) << widget_mode_name(mode) << ": " << where();
    }
    EXPECT_EQ(h.config->lock()->widget_pos, (WidgetPos{ax, ay})) << "the anchor stays where it was";

    // Moved by the program, the bar keeps its place; dragged by the user
    // as a pill (pressed, the page begins the drag, moved and let go), the
    // top-right corner where the window manager left it is remembered.
    windows.set_window_position("mini", ax - 457 - 100, ay + 50);
    EXPECT_TRUE(at(WidgetFrame{457, 80, ax - 457 - 100, ay + 50, false})) << where();
    EXPECT_EQ(h.config->lock()->widget_pos, (WidgetPos{ax, ay}));
    const auto pointer = [this](const std::vector<std::string>& args) {
      ChildProcess xdotool("/usr/bin/xdotool", args, home_.path());
      ASSERT_TRUE(xdotool.wait(std::chrono::seconds(10)));
    };
    const int px = ax - 457 - 100 + 200, py = ay + 50 + 40;
    pointer({"mousemove", std::to_string(px), std::to_string(py), "mousedown", "1"});
    ASSERT_TRUE(page_ready(shell, "mini"));
    EXPECT_EQ(eval(shell, "mini", "return await vantrelShell.window.startDragging();"), "null");
    const auto before = server.geometry(window);
    for (int step = 1; step <= 20 && server.geometry(window) == before; ++step) {
      pointer({"mousemove", std::to_string(px + step * 5), std::to_string(py + step * 3)});
      eventually([&] { return server.geometry(window) != before; }, std::chrono::milliseconds(200));
    }
    pointer({"mousemove", std::to_string(px + 150), std::to_string(py + 90)});
    pointer({"mouseup", "1"});
    ASSERT_NE(server.geometry(window), before) << "the window manager never took the drag";
    EXPECT_TRUE(eventually([&] {
      const auto g = server.geometry(window);
      return g && h.config->lock()->widget_pos == WidgetPos{g->x + 457, g->y};
    })) << where();

    XView x;
    const unsigned long mini = x.find("Vantrel widget");
    ASSERT_NE(mini, 0u);
    x.ask_to_close(mini);
    EXPECT_TRUE(eventually([&] { return x.map_state(mini) == XView::kUnmapped; }));
    EXPECT_TRUE(windows.has_window("mini")) << "the widget is hidden, never destroyed";
    EXPECT_FALSE(windows.is_visible("mini"));
  });
}

// The widget's page tells the shell how tall its bar form is, each time
// that changes; the other forms say 0.
TEST_F(GtkShellTest, WidgetPageReportsTheHeightOfItsBarForm) {
  run([](GtkShell& shell, AppHandle& app) {
    std::mutex mutex;
    std::vector<int> heights;
    shell_windows(app)->on_window_event([&](const WindowEvent& e) {
      std::lock_guard<std::mutex> lock(mutex);
      if (e.kind == WindowEventKind::content_resized && e.label == "mini") heights.push_back(e.height);
      return false;
    });
    const auto seen = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return heights;
    };
    ASSERT_TRUE(page_ready(shell, "mini"));
    app.show_widget();  // a hidden page lays nothing out
    eval(shell, "mini",
         "const w = document.createElement('div'); w.className = 'widget mode-dot'; w.style.height = '64px';"
         "document.body.append(w); return 0;");
    EXPECT_TRUE(eventually([&] { return seen() == std::vector<int>{0}; })) << ::testing::PrintToString(seen());
    eval(shell, "mini", "document.querySelector('.widget').className = 'widget mode-pill'; return 0;");
    EXPECT_TRUE(eventually([&] { return seen() == std::vector<int>{0, 64}; })) << ::testing::PrintToString(seen());
    eval(shell, "mini", "document.querySelector('.widget').style.height = '120.5px'; return 0;");
    EXPECT_TRUE(eventually([&] { return seen() == std::vector<int>{0, 64, 121}; })) << ::testing::PrintToString(seen());
    eval(shell, "mini", "document.querySelector('.widget').className = 'widget mode-panel'; return 0;");
    EXPECT_TRUE(eventually([&] { return seen() == std::vector<int>{0, 64, 121, 0}; }))
        << ::testing::PrintToString(seen());
  });
}

// The widget's page is transparent around its shapes: what goes away there
// (a badge, a hover's larger dot) leaves nothing drawn behind.
TEST_F(GtkShellTest, WidgetWindowKeepsNothingOfWhatLeavesItsTransparentParts) {
  run([](GtkShell& shell, AppHandle& app) {
    XView x;
    const unsigned long mini = shown_widget(shell, app, x);
    ASSERT_NE(mini, 0u);
    eval(shell, "mini",
         "document.documentElement.style.background = 'transparent'; document.body.style.visibility = 'hidden';"
         "const spot = document.createElement('div'); spot.id = 'spot'; spot.style.cssText = 'position: fixed;"
         " left: 4px; top: 4px; width: 8px; height: 8px; background: #fff; visibility: visible';"
         "document.body.append(spot); return 0;");
    ASSERT_TRUE(eventually([&] { return x.pixel(mini, 7, 7) == 0xffffffu; })) << std::hex << x.pixel(mini, 7, 7).value_or(0);
    eval(shell, "mini", "document.getElementById('spot').style.opacity = '0.5'; return 0;");
    EXPECT_TRUE(eventually([&] { return x.pixel(mini, 7, 7) != 0xffffffu; })) << "drawn over, not instead";
    eval(shell, "mini", "document.getElementById('spot').remove(); return 0;");
    EXPECT_TRUE(eventually([&] { return x.pixel(mini, 7, 7) == 0u; })) << std::hex << x.pixel(mini, 7, 7).value_or(0);
    // The spot is gone already while the view is widened: that fresh paint
    // is over once the page is back at the window's width (else its going
    // back would count as the next one's first resize below).
    const int width = x.geometry(mini).value_or(XView::Geometry{}).width;
    ASSERT_TRUE(eventually([&] { return eval(shell, "mini", "return innerWidth;") == std::to_string(width); }))
        << eval(shell, "mini", "return innerWidth;") << " " << width;

    // A change that comes just after a fresh paint, once the view is back
    // at its size (a status answer while the page was busy, say), is a
    // change of its own: it is painted afresh in turn.
    eval(shell, "mini",
         "const spot = document.createElement('div'); spot.id = 'spot'; spot.style.cssText = 'position: fixed;"
         " left: 4px; top: 4px; width: 8px; height: 8px; background: #fff; visibility: visible';"
         "document.body.append(spot); let resizes = 0; window.widths = [];"
         "addEventListener('resize', function busy() {"
         "  widths.push(innerWidth);"
         "  if (++resizes < 2) return;"
         "  removeEventListener('resize', busy);"
         "  for (const end = performance.now() + 300; performance.now() < end;);"
         "}); return 0;");
    ASSERT_TRUE(eventually([&] { return x.pixel(mini, 7, 7) == 0xffffffu; })) << "drawn before it goes";
    // Widened, the page lies a pixel further left.
    ASSERT_TRUE(eventually([&] { return x.pixel(mini, 3, 7) == 0xffffffu; }))
        << "painted afresh; the page's widths: " << eval(shell, "mini", "return JSON.stringify(widths);");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    eval(shell, "mini", "document.getElementById('spot').remove(); return 0;");
    EXPECT_TRUE(eventually([&] { return x.pixel(mini, 7, 7) == 0u; })) << std::hex << x.pixel(mini, 7, 7).value_or(0);
  });
}

// A fresh paint widens the view by two pixels and back: the page sees two
// resizes. Only a change that could leave something behind asks for one;
// the running clock inside an opaque box, a style read and put back, and
// the page's own answers to the new size ask for none (else each fresh
// paint would ask for the next).
TEST_F(GtkShellTest, WidgetPageAsksForAFreshPaintOnlyWhereSomethingCanStayBehind) {
  run([](GtkShell& shell, AppHandle& app) {
    XView x;
    ASSERT_NE(shown_widget(shell, app, x), 0u);
    eval(shell, "mini",
         "window.widths = []; addEventListener('resize', () => widths.push(innerWidth));"
         "addEventListener('resize', () => { const s = document.body.style; s.setProperty('--probe', '1');"
         " document.body.classList.add('probing'); });"
         "const box = document.createElement('div'); box.dataset.shellOpaque = ''; box.id = 'box';"
         "box.innerHTML = '<span id=clock>0</span>'; document.body.append(box); return innerWidth;");
    const auto resizes = [&] { return eval(shell, "mini", "return widths.length;"); };
    ASSERT_TRUE(eventually([&] { return resizes() == "2"; })) << resizes();
    EXPECT_EQ(eval(shell, "mini", "return widths[0] - widths[1];"), "2");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(resizes(), "2") << "a fresh paint asks for no other";

    for (int i = 1; i <= 3; ++i) {
      eval(shell, "mini",
           "document.getElementById('clock').firstChild.data = '" + std::to_string(i) + "';"
           "document.getElementById('box').append(document.createTextNode(''));"
           "document.getElementById('box').lastChild.remove();"
           "document.getElementById('clock').style.opacity = '0." + std::to_string(i) + "';"
           "const s = document.getElementById('box').parentElement.style; s.setProperty('--read', '1');"
           " s.removeProperty('--read'); return 0;");
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(resizes(), "2") << "the clock, its style, a node put in and taken out, a style read back";

    eval(shell, "mini", "document.getElementById('box').style.opacity = '0.5'; return 0;");
    EXPECT_TRUE(eventually([&] { return resizes() == "4"; })) << resizes();
  });
}

// The widget's motions, drawn by the shell above the page, the page's
// pointer events untouched; a loop moves on by itself, a message the shell
// can't read changes nothing.
TEST_F(GtkShellTest, WidgetMotionsAreDrawnAboveThePageAndLetThePointerThrough) {
  const std::filesystem::path home = home_.path();
  run([home](GtkShell& shell, AppHandle& app) {
    XView x;
    const unsigned long mini = shown_widget(shell, app, x);
    ASSERT_NE(mini, 0u);
    eval(shell, "mini",
         "const white = document.createElement('div'); white.style.cssText = 'position: fixed; inset: 0;"
         " background: #fff; z-index: 100000'; document.body.append(white); window.downs = 0;"
         "document.addEventListener('pointerdown', () => { window.downs += 1; }); return 0;");
    // A 4 px green ring around the window's centre: (32, 14) lies on it.
    const auto on_ring = [&] { return x.pixel(mini, 32, 14); };
    ASSERT_TRUE(eventually([&] { return on_ring() == 0xffffffu; })) << std::hex << on_ring().value_or(0);
    const auto ring = [](const std::string& frames) {
      return "window.vantrelWidgetMotion.draw('ring', {shape: 'ring', cx: 32, cy: 32, color: [0, 255, 0, 1],"
             " period: 600, frames: [" + frames + "]}); return 0;";
    };
    const std::string full = "{at: 0, radius: 20, width: 4, opacity: 1}";
    eval(shell, "mini", ring(full));
    EXPECT_TRUE(eventually([&] { return on_ring() == 0x00ff00u; })) << std::hex << on_ring().value_or(0);
    EXPECT_EQ(x.pixel(mini, 32, 32), 0xffffffu);  // inside the ring: the page

    // A 4 px wide blue bar standing on y = 60 at x = 2..6, beside the ring.
    eval(shell, "mini",
         "window.vantrelWidgetMotion.draw('breath', {shape: 'bar', left: 2, bottom: 60, width: 4, corner: 1,"
         " color: [0, 0, 255, 1], period: 1000, phase: 500, frames: [{at: 0, height: 20, opacity: 1}]}); return 0;");
    EXPECT_TRUE(eventually([&] { return x.pixel(mini, 4, 50) == 0x0000ffu; })) << std::hex << x.pixel(mini, 4, 50).value_or(0);
    EXPECT_EQ(x.pixel(mini, 4, 30), 0xffffffu);  // above its top
    EXPECT_EQ(on_ring(), 0x00ff00u);

    ChildProcess click("/usr/bin/xdotool", {"mousemove", "--window", std::to_string(mini), "32", "14", "click", "1"},
                       home);
    ASSERT_TRUE(click.wait(std::chrono::seconds(10)));
    EXPECT_TRUE(eventually([&] { return eval(shell, "mini", "return window.downs;") == "1"; }));

    eval(shell, "mini", "window.vantrelWidgetMotion.draw('ring', {shape: 'ring', cx: 'the middle'}); return 0;");
    eval(shell, "mini", ring(full + ", {at: 300, radius: 20, width: 4, opacity: 0}"));
    EXPECT_TRUE(eventually([&] { return on_ring() == 0xffffffu; }));
    EXPECT_TRUE(eventually([&] { return on_ring() == 0x00ff00u; }));

    eval(shell, "mini", "window.vantrelWidgetMotion.draw('ring', null); return 0;");
    EXPECT_TRUE(eventually([&] { return on_ring() == 0xffffffu; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(on_ring(), 0xffffffu);
    EXPECT_EQ(x.pixel(mini, 4, 50), 0x0000ffu) << "the other motion stays";
    eval(shell, "mini", "window.vantrelWidgetMotion.draw('breath', null); return 0;");
    EXPECT_TRUE(eventually([&] { return x.pixel(mini, 4, 50) == 0xffffffu; }));

    // A new document draws its own: what the page before had drawn goes.
    eval(shell, "mini", ring(full));
    EXPECT_TRUE(eventually([&] { return on_ring() == 0x00ff00u; }));
    eval(shell, "mini", "location.reload(); return 0;");
    EXPECT_TRUE(eventually([&] { return on_ring() != 0x00ff00u; })) << "still drawn after a reload";
  });
}

// A window asked to show while its page still loads counts as shown and
// comes once the page has loaded; hidden again before that, it never comes.
TEST_F(GtkShellTest, AWindowShownWhileItsPageLoadsComesOnceItHasLoaded) {
  run([](GtkShell& shell, AppHandle& app) {
    ShellWindows& windows = *shell_windows(app);
    WindowSpec spec;
    spec.label = "main";
    spec.title = "Vantrel test main";
    spec.width = 400;
    spec.height = 300;
    spec.visible = false;
    ASSERT_TRUE(windows.create_window(spec));
    ASSERT_TRUE(windows.show_window("main"));
    EXPECT_TRUE(windows.is_visible("main"));
    spec.label = "other";
    spec.title = "Vantrel test other";
    ASSERT_TRUE(windows.create_window(spec));
    ASSERT_TRUE(windows.show_window("other"));
    ASSERT_TRUE(windows.hide_window("other"));
    EXPECT_FALSE(windows.is_visible("other"));

    XView x;
    EXPECT_TRUE(eventually([&] {
      const unsigned long main = x.find("Vantrel test main");
      return main && x.map_state(main) == XView::kViewable;
    }));
    EXPECT_EQ(eval(shell, "main", "return document.readyState;"), "\"complete\"");
    // The other page loads beside the first and may finish after it; once
    // it has, the window it was asked for (and hidden again) must not come.
    ASSERT_TRUE(eventually([&] { return eval(shell, "other", "return document.readyState;") == "\"complete\""; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const unsigned long other = x.find("Vantrel test other");
    EXPECT_TRUE(other == 0 || x.map_state(other) != XView::kViewable);
    EXPECT_FALSE(windows.is_visible("other"));
  });
}

TEST_F(GtkShellTest, WindowsFromSpecsReportMovesAndCloseRequestsThatCanBePrevented) {
  run([](GtkShell&, AppHandle& app) {
    ShellWindows& windows = *shell_windows(app);
    std::mutex mutex;
    std::vector<WindowEvent> events;
    std::atomic<bool> prevent{true};
    windows.on_window_event([&](const WindowEvent& e) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(e);
      return e.kind == WindowEventKind::close_requested && prevent.load();
    });
    WindowSpec spec;
    spec.label = "main";
    spec.title = "Vantrel test main";
    spec.decorations = false;  // the position events carry is then the frame's too
    spec.width = 400;
    spec.height = 300;
    spec.visible = false;
    ASSERT_TRUE(windows.create_window(spec));
    EXPECT_FALSE(windows.create_window(spec));
    ASSERT_TRUE(windows.show_window("main"));
    ASSERT_TRUE(windows.set_window_position("main", 200, 150));
    const auto moved_to = [&](int x, int y) {
      std::lock_guard<std::mutex> lock(mutex);
      return std::any_of(events.begin(), events.end(), [&](const WindowEvent& e) {
        return e.kind == WindowEventKind::moved && e.label == "main" && e.x == x && e.y == y;
      });
    };
    EXPECT_TRUE(eventually([&] { return moved_to(200, 150); })) << [&] {
      std::lock_guard<std::mutex> lock(mutex);
      std::string seen;
      for (const WindowEvent& e : events) seen += std::to_string(e.x) + "," + std::to_string(e.y) + " ";
      return seen;
    }();
    EXPECT_TRUE(eventually([&] {
      auto g = windows.window_geometry("main");
      return g && g->x == 200 && g->y == 150 && g->width == 400 && g->height == 300;
    }));

    XView x;
    const unsigned long main = x.find("Vantrel test main");
    ASSERT_NE(main, 0u);
    x.ask_to_close(main);
    const auto close_requests = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return std::count_if(events.begin(), events.end(),
                           [](const WindowEvent& e) { return e.kind == WindowEventKind::close_requested; });
    };
    ASSERT_TRUE(eventually([&] { return close_requests() == 1; }));
    EXPECT_TRUE(windows.has_window("main"));
    prevent = false;
    x.ask_to_close(main);
    EXPECT_TRUE(eventually([&] { return !windows.has_window("main"); }));
    EXPECT_FALSE(windows.show_window("main"));
  });
}

TEST_F(GtkShellTest, TrayItemsChangeFromAnyThreadAndInsertAtTheTop) {
  run([](GtkShell&, AppHandle& app) {
    ShellTray* tray = shell_tray(app);
    ASSERT_NE(tray, nullptr);
    EXPECT_FALSE(tray->set_item_text("today", "x"));  // no tray yet
    ASSERT_TRUE(tray->create_tray("vantrel-test", {{"today", "Today: 0m", false}, {"quit", "Quit", true}}, nullptr));
    EXPECT_FALSE(tray->create_tray("vantrel-test", {}, nullptr));
    std::thread other([&] { EXPECT_TRUE(tray->set_item_text("today", "Today: 1h 5m")); });
    other.join();
    EXPECT_TRUE(tray->set_item_enabled("quit", false));
    EXPECT_TRUE(tray->insert_item(0, {"update", "Update available", true}));
    EXPECT_FALSE(tray->set_item_text("missing", "x"));
    const std::vector<TrayItem> items = tray->tray_items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].id, "update");
    EXPECT_EQ(items[1].text, "Today: 1h 5m");
    EXPECT_FALSE(items[1].enabled);
    EXPECT_FALSE(items[2].enabled);
  });
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

TEST_F(GtkShellTest, TheUpdaterFollowsTheContextAndALateRestartStartsAtOnce) {
  testing::StandInService service;
  service.always("GET", "/desktop/latest.json",
                 testing::Reply{200, "{\"version\":\"0.3.5\",\"platforms\":{\"" + update_platform_key() +
                                         "\":{\"url\":\"" + service.url() + "/dl\",\"signature\":\"c2ln\"}}}"});
  const AppContext context{"0.3.4", service.url() + "/desktop/latest.json", "a2V5"};
  std::atomic<int> restarts{0};
  run(
      [&](GtkShell&, AppHandle& app) {
        auto updater = app.updater();
        ASSERT_TRUE(updater.has_value()) << updater.error();
        auto offer = (*updater)->check();
        ASSERT_TRUE(offer.has_value()) << offer.error();
        ASSERT_TRUE(offer->has_value());
        EXPECT_EQ((*offer)->version, "0.3.5");
        EXPECT_EQ((*offer)->url, service.url() + "/dl");
      },
      nullptr, context, [&] { ++restarts; });
  EXPECT_EQ(restarts.load(), 0);
  // The loop has ended: the restart cannot wait for it.
  ASSERT_TRUE(after_loop_);
  after_loop_->request_restart();
  EXPECT_EQ(restarts.load(), 1);
}

}  // namespace
}  // namespace vantrel
