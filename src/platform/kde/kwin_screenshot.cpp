#include "platform/kde/kwin_screenshot.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/unique_fd.h"
#include "core/utf8.h"
#include "platform/dbus/session_bus.h"

namespace vantrel::platform::kde {
namespace {

constexpr const char* kShotPath = "/org/kde/KWin/ScreenShot2";
constexpr const char* kNotAuthorized = "org.kde.KWin.ScreenShot2.Error.NoAuthorized";
constexpr const char* kInvalidWindow = "org.kde.KWin.ScreenShot2.Error.InvalidWindow";
// KWin takes the picture at its next frame and answers then.
constexpr int kTimeoutMs = 3000;
// No window has this id: asking for it tells whether KWin would answer.
constexpr const char* kNoWindow = "{00000000-0000-0000-0000-000000000000}";
constexpr size_t kMaxSide = 16384;
constexpr size_t kMaxBytes = size_t{256} << 20;

// QImage's formats as KWin names them: 32-bit words 0xAARRGGBB in the
// machine's order (blue first on little-endian), or bytes red, green, blue,
// alpha.
enum QImageFormat : uint32_t {
  kRgb32 = 4,
  kArgb32 = 5,
  kArgb32Premultiplied = 6,
  kRgbx8888 = 16,
  kRgba8888 = 17,
  kRgba8888Premultiplied = 18,
};

struct Call {
  bool done = false;
  GVariant* reply = nullptr;
  GError* error = nullptr;
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Call*>(data);
  c->reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), nullptr, result, &c->error);
  c->done = true;
}

std::string remote_error(GError* error) {
  if (!error || !g_dbus_error_is_remote_error(error)) return {};
  gchar* name = g_dbus_error_get_remote_error(error);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

struct Reply {
  dbus::OwnedVariant results;  // a{sv}
  std::string bytes;
};

// Sends `method` with the write end of a pipe and reads the pipe while the
// answer comes: KWin writes the pixels after its answer, from a thread of
// its own, and a version that wrote first would wait for a reader.
tl::expected<Reply, CaptureFailure> shoot(GDBusConnection* bus, const char* method, GVariant* args, bool read_pixels) {
  // `args` ends with the handle 0: the one descriptor of the list below.
  g_variant_ref_sink(args);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_variant_unref(args);
    return tl::unexpected(CaptureFailure{"no pipe"});
  }
  UniqueFd read_end(ends[0]);
  GUnixFDList* fds = g_unix_fd_list_new();
  g_unix_fd_list_append(fds, ends[1], nullptr);
  ::close(ends[1]);

  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Call c;
  g_dbus_connection_call_with_unix_fd_list(bus, "org.kde.KWin", kShotPath, kScreenShotInterface, method, args,
                                           G_VARIANT_TYPE("(a{sv})"),
                                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, fds, nullptr, on_reply, &c);
  g_main_context_pop_thread_default(context);
  g_variant_unref(args);
  // Our copy of the write end goes: the pipe ends when KWin closes its own.
  g_object_unref(fds);

  std::string bytes;
  bool eof = !read_pixels, too_big = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs + 1000);
  while (!(c.done && (eof || c.error)) && !too_big) {
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (c.done && (eof || c.error)) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, eof ? 0 : 1, static_cast<int>(std::min<long long>(left.count(), 20)));
    if (ready > 0 && !eof) {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n > 0) {
          bytes.append(buf, static_cast<size_t>(n));
          too_big = bytes.size() > kMaxBytes;
          if (too_big) break;
          continue;
        }
        if (n == 0) eof = true;
        if (n < 0 && errno == EINTR) continue;
        break;
      }
    }
  }
  // A call still on its way is dropped: its answer finds no one.
  while (!c.done && g_main_context_iteration(context, FALSE)) {
  }
  const bool finished = c.done;
  g_main_context_unref(context);
  if (!finished) return tl::unexpected(CaptureFailure{"KWin did not answer in time"});
  if (c.error) {
    CaptureFailure why{make_valid_utf8(c.error->message), remote_error(c.error) == kNotAuthorized};
    const std::string name = remote_error(c.error);
    g_error_free(c.error);
    if (name == kInvalidWindow) why.text = "invalid window";
    return tl::unexpected(std::move(why));
  }
  GVariant* results = g_variant_get_child_value(c.reply, 0);
  g_variant_unref(c.reply);
  if (too_big) {
    g_variant_unref(results);
    return tl::unexpected(CaptureFailure{"a picture larger than any screen"});
  }
  if (read_pixels && !eof) {
    g_variant_unref(results);
    return tl::unexpected(CaptureFailure{"the picture did not arrive in time"});
  }
  return Reply{dbus::OwnedVariant(results), std::move(bytes)};
}

uint32_t number_in(GVariant* dict, const char* key) {
  GVariant* value = g_variant_lookup_value(dict, key, nullptr);
  if (!value) return 0;
  uint64_t n = 0;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) n = g_variant_get_uint32(value);
  else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) n = std::max(0, g_variant_get_int32(value));
  else if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT64)) n = g_variant_get_uint64(value);
  else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) n = static_cast<uint64_t>(std::max<gint64>(0, g_variant_get_int64(value)));
  g_variant_unref(value);
  return n > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(n);
}

uint8_t unpremultiply(uint8_t c, uint8_t a) {
  if (a == 0 || a == 255) return c;
  const unsigned v = (unsigned{c} * 255 + a / 2) / a;
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

}  // namespace

std::optional<Image> image_of_raw(std::string_view bytes, uint32_t width, uint32_t height, uint32_t stride,
                                  uint32_t format) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || stride < width * 4) return std::nullopt;
  if (bytes.size() < size_t{stride} * (height - 1) + size_t{width} * 4) return std::nullopt;
  const bool words = format == kRgb32 || format == kArgb32 || format == kArgb32Premultiplied;
  const bool rgba = format == kRgbx8888 || format == kRgba8888 || format == kRgba8888Premultiplied;
  if (!words && !rgba) return std::nullopt;
  const bool opaque = format == kRgb32 || format == kRgbx8888;
  const bool premultiplied = format == kArgb32Premultiplied || format == kRgba8888Premultiplied;
  Image image;
  image.width = width;
  image.height = height;
  image.bgra.resize(size_t{width} * height * 4);
  uint8_t* out = image.bgra.data();
  for (uint32_t y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint8_t*>(bytes.data()) + size_t{stride} * y;
    for (uint32_t x = 0; x < width; ++x, out += 4) {
      const uint8_t* p = row + size_t{x} * 4;
      uint8_t b, g, r, a;
      if (words) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        b = static_cast<uint8_t>(v), g = static_cast<uint8_t>(v >> 8), r = static_cast<uint8_t>(v >> 16),
        a = static_cast<uint8_t>(v >> 24);
      } else {
        r = p[0], g = p[1], b = p[2], a = p[3];
      }
      if (opaque) a = 0xFF;
      if (premultiplied) r = unpremultiply(r, a), g = unpremultiply(g, a), b = unpremultiply(b, a);
      out[0] = b, out[1] = g, out[2] = r, out[3] = a;
    }
  }
  return image;
}

ScreenshotAccess screenshot_access(GDBusConnection* bus) {
  if (!bus) return ScreenshotAccess::unavailable;
  auto answer = shoot(bus, "CaptureWindow", g_variant_new("(s@a{sv}h)", kNoWindow, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), 0), false);
  if (answer) return ScreenshotAccess::allowed;
  if (answer.error().refused) return ScreenshotAccess::refused;
  return answer.error().text == "invalid window" ? ScreenshotAccess::allowed : ScreenshotAccess::unavailable;
}

tl::expected<Image, CaptureFailure> capture_kwin_window(GDBusConnection* bus, const std::string& handle) {
  if (!bus) return tl::unexpected(CaptureFailure{"no session bus"});
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "include-decoration", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "include-cursor", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "include-shadow", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "native-resolution", g_variant_new_boolean(TRUE));
  auto answer = shoot(bus, "CaptureWindow", g_variant_new("(sa{sv}h)", handle.c_str(), &options, 0), true);
  if (!answer) return tl::unexpected(answer.error());
  GVariant* results = answer->results.get();
  if (dbus::dict_text(results, "type") != "raw") return tl::unexpected(CaptureFailure{"not raw pixels"});
  auto image = image_of_raw(answer->bytes, number_in(results, "width"), number_in(results, "height"),
                            number_in(results, "stride"), number_in(results, "format"));
  if (!image) return tl::unexpected(CaptureFailure{"pixels of an unknown format or size"});
  return std::move(*image);
}

}  // namespace vantrel::platform::kde
