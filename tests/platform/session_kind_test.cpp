// Which desktop a session is, from what it offers: the compositors'
// registries as they list them (sway 1.7, cage 0.1.4 and weston 10 read
// here; KWin 5.27 and mutter 43 from their sessions), the desktops' names
// on the bus, and the name the session gives itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/session/session_kind.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

using platform::SessionKind;
using platform::session::BusOwners;
using platform::session::SessionOffers;

const std::vector<std::string> kSway17 = {
    "wl_shm", "wl_compositor", "wl_subcompositor", "wl_data_device_manager", "zwlr_gamma_control_manager_v1",
    "zxdg_output_manager_v1", "org_kde_kwin_idle", "zwp_idle_inhibit_manager_v1", "zwlr_layer_shell_v1",
    "xdg_wm_base", "zwp_tablet_manager_v2", "org_kde_kwin_server_decoration_manager", "zxdg_decoration_manager_v1",
    "zwp_relative_pointer_manager_v1", "zwp_pointer_constraints_v1", "wp_presentation", "zwlr_output_manager_v1",
    "zwlr_output_power_manager_v1", "zwp_input_method_manager_v2", "zwp_text_input_manager_v3",
    "zwlr_foreign_toplevel_manager_v1", "zwlr_export_dmabuf_manager_v1", "zwlr_screencopy_manager_v1",
    "zwlr_data_control_manager_v1", "zwp_primary_selection_device_manager_v1", "wp_viewporter",
    "xdg_activation_v1", "zwp_virtual_keyboard_manager_v1", "zwlr_virtual_pointer_manager_v1", "wl_seat",
    "zwp_pointer_gestures_v1", "wl_output"};
const std::vector<std::string> kCage014 = {
    "wl_shm", "wl_compositor", "wl_subcompositor", "wl_data_device_manager", "wl_seat", "org_kde_kwin_idle",
    "zwp_idle_inhibit_manager_v1", "xdg_wm_base", "zxdg_decoration_manager_v1",
    "org_kde_kwin_server_decoration_manager", "zwlr_export_dmabuf_manager_v1", "zwlr_screencopy_manager_v1",
    "zxdg_output_manager_v1", "zwlr_gamma_control_manager_v1", "wl_output"};
const std::vector<std::string> kWeston10 = {
    "wl_compositor", "wl_subcompositor", "wp_viewporter", "zxdg_output_manager_v1", "wp_presentation",
    "zwp_relative_pointer_manager_v1", "zwp_pointer_constraints_v1", "zwp_input_timestamps_manager_v1",
    "wl_data_device_manager", "wl_shm", "wl_seat", "wl_output", "zwp_input_panel_v1", "zwp_input_method_v1",
    "zwp_text_input_manager_v1", "xdg_wm_base", "weston_desktop_shell", "weston_screenshooter"};
const std::vector<std::string> kKWin527 = {
    "wl_compositor", "wl_subcompositor", "wl_shm", "wl_seat", "wl_data_device_manager", "xdg_wm_base",
    "org_kde_plasma_shell", "org_kde_plasma_window_management", "org_kde_kwin_server_decoration_manager",
    "zxdg_decoration_manager_v1", "org_kde_kwin_idle", "ext_idle_notifier_v1", "zwp_idle_inhibit_manager_v1",
    "zwlr_layer_shell_v1", "org_kde_kwin_appmenu_manager", "org_kde_kwin_blur_manager", "xdg_activation_v1",
    "kde_output_device_v2", "kde_output_management_v2", "zxdg_output_manager_v1", "wp_viewporter", "wl_output"};
// KWin shows Plasma's shell only to Plasma's own programs where it is set
// to: the layer shell is still there.
std::vector<std::string> kwin_without_plasma_shell() {
  std::vector<std::string> out;
  for (const auto& g : kKWin527)
    if (g != "org_kde_plasma_shell" && g != "org_kde_plasma_window_management") out.push_back(g);
  return out;
}
const std::vector<std::string> kMutter43 = {
    "wl_compositor", "wl_subcompositor", "wl_shm", "wl_data_device_manager", "wl_seat", "wl_output",
    "xdg_wm_base", "zxdg_output_manager_v1", "gtk_shell1", "gtk_primary_selection_device_manager",
    "zwp_primary_selection_device_manager_v1", "zwp_text_input_manager_v3", "zwp_pointer_gestures_v1",
    "zwp_relative_pointer_manager_v1", "zwp_pointer_constraints_v1", "zxdg_exporter_v1", "zxdg_importer_v1",
    "zwp_idle_inhibit_manager_v1", "wp_viewporter", "wp_presentation", "xdg_activation_v1",
    "zwp_xwayland_keyboard_grab_manager_v1"};

constexpr BusOwners kNobody{false, false};
constexpr BusOwners kKWin{true, false};
constexpr BusOwners kMutter{false, true};

TEST(SessionChoice, WhatTheSessionOffersDecidesAndItsNameOnlyBreaksATie) {
  // The offers: Wayland, X11, XDG_CURRENT_DESKTOP, SWAYSOCK, the registry, the bus.
  struct Case {
    const char* what;
    SessionOffers offers;
    SessionKind kind;
    bool idle_notifications;
  };
  const std::vector<Case> cases = {
      {"sway named KDE for Qt's dialogs", {true, true, "KDE", true, kSway17, kNobody},
       SessionKind::wlroots_wayland, true},
      {"sway named KDE, no IPC socket, no bus", {true, false, "KDE", false, kSway17, std::nullopt},
       SessionKind::wlroots_wayland, true},
      {"cage", {true, false, "", false, kCage014, kNobody}, SessionKind::other_wayland, true},
      {"cage started from a KDE log-in", {true, true, "KDE", false, kCage014, kNobody},
       SessionKind::other_wayland, true},
      {"cage named GNOME, no bus", {true, false, "GNOME", false, kCage014, std::nullopt},
       SessionKind::other_wayland, true},
      {"weston", {true, true, "", false, kWeston10, kNobody}, SessionKind::other_wayland, false},
      {"weston named KDE", {true, true, "KDE", false, kWeston10, kNobody}, SessionKind::other_wayland, false},
      {"KDE Plasma", {true, true, "KDE", false, kKWin527, kKWin}, SessionKind::kde_wayland, true},
      {"KDE Plasma unnamed, no bus", {true, false, "", false, kKWin527, std::nullopt}, SessionKind::kde_wayland, true},
      {"KWin hiding Plasma's shell, unnamed", {true, true, "", false, kwin_without_plasma_shell(), kKWin},
       SessionKind::kde_wayland, true},
      {"GNOME", {true, true, "ubuntu:GNOME", false, kMutter43, kMutter}, SessionKind::gnome_wayland, false},
      {"GNOME unnamed", {true, true, "", false, kMutter43, kMutter}, SessionKind::gnome_wayland, false},
      {"GNOME named, no bus", {true, true, "GNOME", false, kMutter43, std::nullopt}, SessionKind::gnome_wayland, false},
      {"GNOME before its compositor answers", {true, false, "GNOME", false, std::nullopt, kNobody},
       SessionKind::gnome_wayland, false},
      {"both desktops on the bus: the name", {true, true, "GNOME", false, kMutter43, BusOwners{true, true}},
       SessionKind::gnome_wayland, false},
      {"X11 named KDE", {false, true, "KDE", false, std::nullopt, kKWin}, SessionKind::x11, false},
      {"no graphical session", {false, false, "", false, std::nullopt, std::nullopt}, SessionKind::none, false},
  };
  for (const auto& c : cases) {
    const auto choice = platform::session::choose_session(c.offers);
    EXPECT_EQ(choice.kind, c.kind) << c.what;
    EXPECT_EQ(choice.idle_notifications, c.idle_notifications) << c.what;
  }
}

// The real thing: cage and weston, started by tests/platform/other_compositor.sh
// (VANTREL_WAYLAND_STAGE "cage" or "weston"; without it these are skipped).
TEST(OtherCompositor, IdleTimeFromEitherIdleProtocolWhateverTheSessionCallsItself) {
  const char* stage = std::getenv("VANTREL_WAYLAND_STAGE");
  const std::string on = stage ? stage : "";
  if (on != "cage" && on != "weston") GTEST_SKIP() << "not on cage or weston";
  const bool cage = on == "cage";
  testing::TempHome home;
  for (const std::optional<std::string>& name : {std::optional<std::string>(), std::optional<std::string>("KDE"),
                                                std::optional<std::string>("GNOME")}) {
    testing::ScopedEnv desktops("XDG_CURRENT_DESKTOP", name);
    EXPECT_EQ(platform::current_session_kind(), SessionKind::other_wayland) << name.value_or("-");
  }
  auto ws = platform::make_session_window_system();
  EXPECT_EQ(ws.sources, std::string("Wayland session (not GNOME); idle time: ") +
                            (cage ? "KDE idle protocol (Wayland)" : "none") +
                            "; front window: XWayland windows only; pictures: none");
  auto installed = platform::make_session_capture_setup("/usr/bin/vantrel-agent")->install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), std::string("only GNOME can be set up — on this desktop Vantrel sees X11 windows only") +
                                   (cage ? "" : ", and no idle time"));
  if (!cage) {
    EXPECT_FALSE(ws.idle->idle_seconds());
    return;
  }
  // No input comes in this session: the compositor says idle 5 s after the
  // notification was asked for, and the count goes on from there.
  EXPECT_TRUE(testing::eventually([&] { return ws.idle->idle_seconds().value_or(0) >= 5; }, std::chrono::seconds(8)));
  EXPECT_TRUE(testing::eventually([&] { return ws.idle->idle_seconds().value_or(0) >= 7; }, std::chrono::seconds(4)));
}

}  // namespace
}  // namespace vantrel
