// In-memory stand-ins for the window system, window images, text
// recognition, image files, working folders and the screen permission.
// Tests set what the "system" answers and read what was asked.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/platform.h"

namespace vantrel::platform {

class FakeIdleTime final : public IdleTime {
 public:
  std::optional<uint64_t> reading;
  int calls = 0;

  std::optional<uint64_t> idle_seconds() override {
    ++calls;
    return reading;
  }
};

class FakeWindowQuery final : public WindowQuery {
 public:
  Result<FrontWindow> front = fail("no front window");
  std::map<uint32_t, std::string> icons;  // by window id
  std::set<uint32_t> closed;              // windows the system has told are gone
  int front_calls = 0;
  int icon_calls = 0;
  int open_calls = 0;

  Result<FrontWindow> front_window() override {
    ++front_calls;
    return front;
  }
  std::optional<std::string> window_icon(const FrontWindow& window) override {
    ++icon_calls;
    const auto it = icons.find(window.window_id);
    if (it == icons.end()) return std::nullopt;
    return it->second;
  }
  bool window_open(const FrontWindow& window) override {
    ++open_calls;
    return closed.count(window.window_id) == 0;
  }
};

class FakeWindowImages final : public WindowImages {
 public:
  enum class Mode {
    now,    // delivers before request_image returns
    later,  // delivers from another thread after `delay`
    never,  // never delivers
    twice,  // delivers now, then once more
  };

  std::map<uint32_t, Image> windows;  // a window id missing here gives none
  Mode mode = Mode::now;
  std::chrono::milliseconds delay{0};
  std::vector<uint32_t> requested;

  ~FakeWindowImages() override { wait_for_deliveries(); }

  void request_image(uint32_t window_id, Delivery deliver) override {
    requested.push_back(window_id);
    std::optional<Image> image;
    if (const auto it = windows.find(window_id); it != windows.end()) image = it->second;
    switch (mode) {
      case Mode::now:
        record(deliver(std::move(image)));
        break;
      case Mode::twice:
        record(deliver(image));
        record(deliver(std::move(image)));
        break;
      case Mode::never:
        kept_.push_back(std::move(deliver));
        break;
      case Mode::later:
        threads_.emplace_back([this, deliver = std::move(deliver), image = std::move(image)]() mutable {
          std::this_thread::sleep_for(delay);
          record(deliver(std::move(image)));
        });
        break;
    }
  }

  // Joins the threads of late deliveries.
  void wait_for_deliveries() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // What every delivery so far answered, in order.
  std::vector<bool> answers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }

 private:
  void record(bool taken) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(taken);
  }

  std::mutex mutex_;
  std::vector<bool> answers_;
  std::vector<std::thread> threads_;
  std::vector<Delivery> kept_;
};

class FakeTextRecognizer final : public TextRecognizer {
 public:
  Result<std::vector<std::optional<std::string>>> lines = std::vector<std::optional<std::string>>{};
  std::vector<std::pair<uint32_t, uint32_t>> sizes_seen;

  Result<std::vector<std::optional<std::string>>> recognize(const Image& image) override {
    sizes_seen.emplace_back(image.width, image.height);
    return lines;
  }
};

// JPEG "files" are the marker bytes FF D8 followed by nothing else; the pixels
// handed in are kept for inspection. PNG "files" are the PNG signature
// followed by "{width}x{height}". Decodable files are listed by the test.
class FakeImageCodec final : public ImageCodec {
 public:
  struct Encoded {
    std::vector<uint8_t> rgb;
    uint32_t width = 0;
    uint32_t height = 0;
    int quality = 0;
  };

  bool jpeg_fails = false;
  bool png_fails = false;
  std::map<std::string, Image> decodable;
  std::vector<Encoded> jpegs;
  std::vector<std::pair<uint32_t, uint32_t>> pngs;

  std::optional<std::vector<uint8_t>> encode_jpeg(const uint8_t* rgb, uint32_t width, uint32_t height,
                                                  int quality) override {
    if (jpeg_fails) return std::nullopt;
    jpegs.push_back({std::vector<uint8_t>(rgb, rgb + size_t{width} * height * 3), width, height, quality});
    return std::vector<uint8_t>{0xFF, 0xD8};
  }
  std::optional<Image> decode_image(std::string_view file) override {
    const auto it = decodable.find(std::string(file));
    if (it == decodable.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> encode_png(const Image& image) override {
    if (png_fails) return std::nullopt;
    pngs.emplace_back(image.width, image.height);
    return fake_png(image.width, image.height);
  }

  static std::string fake_png(uint32_t width, uint32_t height) {
    return std::string("\x89PNG\r\n\x1a\n", 8) + std::to_string(width) + "x" + std::to_string(height);
  }
};

class FakeProcessFolders final : public ProcessFolders {
 public:
  std::map<int, std::string> folders;
  std::vector<int> asked;

  std::optional<std::string> working_folder(int pid) override {
    asked.push_back(pid);
    const auto it = folders.find(pid);
    if (it == folders.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }
};

class FakeScreenAccess final : public ScreenAccess {
 public:
  bool granted = true;
  int requests = 0;

  bool preflight() override { return granted; }
  bool request() override {
    ++requests;
    return granted;
  }
};

}  // namespace vantrel::platform
