// Pictures of a part of an output (zwlr_screencopy_manager_v1), as grim
// takes them on wlroots compositors: the compositor copies the output's next
// frame, cut to the asked rectangle, into a shared-memory buffer of ours.
// Outputs are known by their names (wl_output version 4).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/wayland/connection.h"

struct zwlr_screencopy_manager_v1;
struct wl_output;
struct wl_shm;

namespace vantrel::platform::wlroots {

struct FrameEvents;

class Screencopy final : public wayland::Client, public std::enable_shared_from_this<Screencopy> {
 public:
  Screencopy();
  ~Screencopy() override;

  // Any thread: whether the compositor copies outputs for clients.
  bool offered() const { return offered_.load(); }

  // Any thread: the picture of the rectangle (x, y, width, height) of output
  // `output` in its logical pixels, delivered from the dispatch thread; none
  // when there is no such output or the copy failed.
  void capture(const std::shared_ptr<wayland::Connection>& connection, std::string output, int x, int y, int width,
               int height, WindowImages::Delivery deliver);

  // The dispatch thread's.
  void connected(const wayland::Registry& registry) override;
  void global_added(const wayland::Registry& registry, const wayland::Global& global) override;
  void global_removed(const wayland::Registry& registry, const wayland::Global& global) override;
  void disconnected(bool lost) override;

  struct Output;
  struct Frame;

 private:
  friend struct FrameEvents;
  void add_output(const wayland::Registry& registry, const wayland::Global& global);
  void finish(Frame* frame, std::optional<Image> image);

  std::atomic<bool> offered_{false};
  // The dispatch thread's own.
  zwlr_screencopy_manager_v1* manager_ = nullptr;
  wl_shm* shm_ = nullptr;
  std::vector<std::unique_ptr<Output>> outputs_;
  std::vector<std::unique_ptr<Frame>> frames_;
};

}  // namespace vantrel::platform::wlroots
