#include "platform/wlroots/screencopy.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/unique_fd.h"
#include "wayland-protocols/wlr-screencopy-unstable-v1-client-protocol.h"

namespace vantrel::platform::wlroots {

struct Screencopy::Output {
  uint32_t global = 0;
  wl_output* proxy = nullptr;
  std::string name;
};

struct Screencopy::Frame {
  Screencopy* owner = nullptr;
  zwlr_screencopy_frame_v1* proxy = nullptr;
  WindowImages::Delivery deliver;
  wl_buffer* buffer = nullptr;
  void* pixels = MAP_FAILED;
  size_t size = 0;
  uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool y_invert = false;

  ~Frame() {
    if (buffer) wl_buffer_destroy(buffer);
    if (pixels != MAP_FAILED) munmap(pixels, size);
    if (proxy) zwlr_screencopy_frame_v1_destroy(proxy);
  }
};

namespace {

using Frame = Screencopy::Frame;

// DRM fourcc codes of the formats read here (little-endian words).
constexpr uint32_t kAbgr8888 = 0x34324241, kXbgr8888 = 0x34324258;

void on_output_geometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*,
                        int32_t) {}
void on_output_mode(void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {}
void on_output_done(void*, wl_output*) {}
void on_output_scale(void*, wl_output*, int32_t) {}
void on_output_name(void* data, wl_output*, const char* name) {
  static_cast<Screencopy::Output*>(data)->name = name ? name : "";
}
void on_output_description(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener = {on_output_geometry, on_output_mode,        on_output_done,
                                            on_output_scale,    on_output_name,        on_output_description};

// The copy as the image type's blue, green, red, alpha rows, top down.
std::optional<Image> image_of(const Frame& f) {
  const bool wl_order = f.format == WL_SHM_FORMAT_ARGB8888 || f.format == WL_SHM_FORMAT_XRGB8888;
  const bool swapped = f.format == kAbgr8888 || f.format == kXbgr8888;
  if ((!wl_order && !swapped) || f.stride < f.width * 4) return std::nullopt;
  const bool opaque = f.format == WL_SHM_FORMAT_XRGB8888 || f.format == kXbgr8888;
  Image out;
  out.width = f.width;
  out.height = f.height;
  out.bgra.resize(static_cast<size_t>(f.width) * f.height * 4);
  for (uint32_t row = 0; row < f.height; ++row) {
    const uint32_t from_row = f.y_invert ? f.height - 1 - row : row;
    const auto* from = static_cast<const uint8_t*>(f.pixels) + static_cast<size_t>(from_row) * f.stride;
    uint8_t* to = &out.bgra[static_cast<size_t>(row) * f.width * 4];
    for (uint32_t x = 0; x < f.width; ++x, from += 4, to += 4) {
      to[0] = swapped ? from[2] : from[0];
      to[1] = from[1];
      to[2] = swapped ? from[0] : from[2];
      to[3] = opaque ? 255 : from[3];
    }
  }
  return out;
}

}  // namespace

struct FrameEvents {
  static void buffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width, uint32_t height,
                     uint32_t stride) {
    auto* f = static_cast<Frame*>(data);
    Screencopy& s = *f->owner;
    f->format = format;
    f->width = width;
    f->height = height;
    f->stride = stride;
    f->size = static_cast<size_t>(stride) * height;
    UniqueFd fd(memfd_create("vantrel-screencopy", MFD_CLOEXEC));
    if (!s.shm_ || width == 0 || height == 0 || fd.get() < 0 || ftruncate(fd.get(), static_cast<off_t>(f->size)) != 0)
      return s.finish(f, std::nullopt);
    f->pixels = mmap(nullptr, f->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (f->pixels == MAP_FAILED) return s.finish(f, std::nullopt);
    wl_shm_pool* pool = wl_shm_create_pool(s.shm_, fd.get(), static_cast<int32_t>(f->size));
    f->buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<int32_t>(width), static_cast<int32_t>(height),
                                          static_cast<int32_t>(stride), format);
    wl_shm_pool_destroy(pool);
    zwlr_screencopy_frame_v1_copy(f->proxy, f->buffer);
  }
  static void flags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
    static_cast<Frame*>(data)->y_invert = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
  }
  static void ready(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
    auto* f = static_cast<Frame*>(data);
    f->owner->finish(f, image_of(*f));
  }
  static void failed(void* data, zwlr_screencopy_frame_v1*) {
    auto* f = static_cast<Frame*>(data);
    f->owner->finish(f, std::nullopt);
  }
};

namespace {
const zwlr_screencopy_frame_v1_listener kFrameListener = {FrameEvents::buffer, FrameEvents::flags, FrameEvents::ready,
                                                          FrameEvents::failed};
}  // namespace

Screencopy::Screencopy() = default;
Screencopy::~Screencopy() = default;

void Screencopy::capture(const std::shared_ptr<wayland::Connection>& connection, std::string output, int x, int y,
                         int width, int height, WindowImages::Delivery deliver) {
  connection->post([self = shared_from_this(), output = std::move(output), x, y, width, height,
                    deliver = std::move(deliver)](const wayland::Registry* registry) mutable {
    if (!registry || !self->manager_ || !self->shm_ || width <= 0 || height <= 0) return (void)deliver(std::nullopt);
    auto it = std::find_if(self->outputs_.begin(), self->outputs_.end(),
                           [&](const auto& o) { return o->name == output; });
    // One output and no name for it (a compositor before version 4): that one.
    if (it == self->outputs_.end() && self->outputs_.size() == 1 && self->outputs_.front()->name.empty())
      it = self->outputs_.begin();
    if (it == self->outputs_.end()) return (void)deliver(std::nullopt);
    auto frame = std::make_unique<Frame>();
    frame->owner = self.get();
    frame->deliver = std::move(deliver);
    frame->proxy = zwlr_screencopy_manager_v1_capture_output_region(self->manager_, 0, (*it)->proxy, x, y, width,
                                                                     height);
    zwlr_screencopy_frame_v1_add_listener(frame->proxy, &kFrameListener, frame.get());
    self->frames_.push_back(std::move(frame));
  });
}

void Screencopy::finish(Frame* frame, std::optional<Image> image) {
  auto it = std::find_if(frames_.begin(), frames_.end(), [&](const auto& f) { return f.get() == frame; });
  if (it == frames_.end()) return;
  std::unique_ptr<Frame> done = std::move(*it);
  frames_.erase(it);
  if (done->deliver) done->deliver(std::move(image));
}

void Screencopy::connected(const wayland::Registry& registry) {
  for (const auto& global : registry.globals()) global_added(registry, global);
}

void Screencopy::global_added(const wayland::Registry& registry, const wayland::Global& global) {
  if (!manager_ && global.interface == zwlr_screencopy_manager_v1_interface.name) {
    manager_ = static_cast<zwlr_screencopy_manager_v1*>(
        registry.bind(global, zwlr_screencopy_manager_v1_interface, 1));
    offered_ = manager_ != nullptr;
  } else if (!shm_ && global.interface == wl_shm_interface.name) {
    shm_ = static_cast<wl_shm*>(registry.bind(global, wl_shm_interface, 1));
  } else if (global.interface == wl_output_interface.name) {
    add_output(registry, global);
  }
}

void Screencopy::add_output(const wayland::Registry& registry, const wayland::Global& global) {
  auto output = std::make_unique<Output>();
  output->global = global.name;
  output->proxy = static_cast<wl_output*>(registry.bind(global, wl_output_interface, 4));
  if (!output->proxy) return;
  wl_output_add_listener(output->proxy, &kOutputListener, output.get());
  outputs_.push_back(std::move(output));
}

void Screencopy::global_removed(const wayland::Registry&, const wayland::Global& global) {
  for (auto it = outputs_.begin(); it != outputs_.end(); ++it) {
    if ((*it)->global != global.name) continue;
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>((*it)->proxy)) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
      wl_output_release((*it)->proxy);
    } else {
      wl_output_destroy((*it)->proxy);
    }
    outputs_.erase(it);
    return;
  }
}

void Screencopy::disconnected(bool) {
  // What was asked and not answered gets no picture.
  std::vector<std::unique_ptr<Frame>> pending = std::move(frames_);
  frames_.clear();
  for (auto& f : pending)
    if (f->deliver) f->deliver(std::nullopt);
  pending.clear();
  for (auto& o : outputs_) wl_output_destroy(o->proxy);
  outputs_.clear();
  if (manager_) zwlr_screencopy_manager_v1_destroy(manager_);
  manager_ = nullptr;
  if (shm_) wl_shm_destroy(shm_);
  shm_ = nullptr;
  offered_ = false;
}

}  // namespace vantrel::platform::wlroots
