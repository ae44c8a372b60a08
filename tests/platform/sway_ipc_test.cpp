// sway's tree as its IPC gives it (get_tree of sway 1.7, recorded on a
// headless session): the focused window, its process and its place.
#include <gtest/gtest.h>

#include "core/file_read.h"
#include "platform/wlroots/sway_ipc.h"

namespace vantrel {
namespace {

using platform::wlroots::focused_view_in_tree;

std::string tree(const char* name) {
  auto text = read_whole_file(std::string(VANTREL_TEST_DATA_DIR) + "/sway/" + name, 1024 * 1024);
  EXPECT_TRUE(text) << name;
  return text.value_or("");
}

TEST(SwayTree, TheFocusedWindowWithItsProcessAndContentRectangle) {
  struct Case {
    const char* file;
    const char* app_id;
    const char* title;
    bool xwayland;
    int pid, x, y, width, height;
  };
  // The content: the window's rectangle ("rect", below its title bar) moved
  // by its border ("window_rect").
  for (const Case& c : {Case{"get_tree-sway-1.7-native-focused.json", "my.editor", "notes.txt - Editor", false, 26047,
                             2, 48, 1916, 1030},
                        Case{"get_tree-sway-1.7-xwayland-focused.json", "Gtk3-widget-factory", "gtk3-widget-factory",
                             true, 819, 2, 25, 1916, 1053}}) {
    SCOPED_TRACE(c.file);
    const auto view = focused_view_in_tree(tree(c.file));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->app_id, c.app_id);
    EXPECT_EQ(view->title, c.title);
    EXPECT_EQ(view->xwayland, c.xwayland);
    EXPECT_EQ(view->pid, c.pid);
    EXPECT_EQ(view->x, c.x);
    EXPECT_EQ(view->y, c.y);
    EXPECT_EQ(view->width, c.width);
    EXPECT_EQ(view->height, c.height);
    EXPECT_EQ(view->output, "HEADLESS-1");
    EXPECT_EQ(view->output_x, 0);
    EXPECT_EQ(view->output_y, 0);
  }
}

// sway writes an X11 title's bytes as they are: a Latin-1 WM_NAME leaves a
// byte in the reply that is not UTF-8, and the tree is read all the same,
// the byte replaced.
TEST(SwayTree, ALatin1TitleIsReadReplacedAndTheRestOfTheTreeKept) {
  std::string reply = tree("get_tree-sway-1.7-xwayland-focused.json");
  for (std::string::size_type at = 0; (at = reply.find("\"gtk3-widget-factory\"", at)) != std::string::npos;)
    reply.replace(at, 21, "\"caf\xe9\"");
  const auto view = focused_view_in_tree(reply);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->title, "caf\xef\xbf\xbd");
  EXPECT_EQ(view->pid, 819);
  EXPECT_EQ(view->x11_window, 4194311u);
  EXPECT_EQ(view->id, 5);
  EXPECT_EQ(view->app_id, "Gtk3-widget-factory");
}

TEST(SwayTree, NoWindowFocusedOrNoTreeIsNoView) {
  // The workspace itself focused (nothing open on it), and replies that are
  // not a tree.
  std::string empty = tree("get_tree-sway-1.7-native-focused.json");
  for (std::string::size_type at = 0; (at = empty.find("\"focused\": true", at)) != std::string::npos;)
    empty.replace(at, 15, "\"focused\": false");
  for (const std::string& reply : {empty, std::string(""), std::string("[]"), std::string("{\"nodes\": 5}"),
                                   std::string("{\"type\":\"con\",\"focused\":true")}) {
    EXPECT_FALSE(focused_view_in_tree(reply)) << reply.substr(0, 40);
  }
}

}  // namespace
}  // namespace vantrel
