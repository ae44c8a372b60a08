// One capture of a 1280 x 800 window full of text: picture, JPEG at quality
// 70 and recognised text, as the sampler does on its capture ticks; and the
// three parts alone. Needs a display (scripts/test.sh makes one under Xvfb);
// run with OMP_THREAD_LIMIT=1 as the program does.
#include <benchmark/benchmark.h>

#include "capture/screen_capture.h"
#include "platform/platform.h"
#include "platform/test_x11_window.h"
#include "x11_bench_main.h"

namespace {

using vantrel::testing::TestDisplay;
using vantrel::testing::TestWindow;

constexpr int kWidth = 1280, kHeight = 800;

struct Scene {
  TestDisplay display;
  TestWindow window{display, kWidth, kHeight};
  vantrel::platform::WindowSystem ws = vantrel::platform::make_x11_window_system();
  std::unique_ptr<vantrel::platform::TextRecognizer> recognizer = vantrel::platform::make_tesseract_recognizer();
  std::unique_ptr<vantrel::platform::ImageCodec> codec = vantrel::platform::make_image_codec();
  vantrel::platform::FrontWindow target;

  Scene() {
    window.set_class("bench-capture", "BenchCapture");
    window.map();
    std::vector<std::string> lines;
    for (int i = 0; i < 36; ++i)
      lines.push_back("Line " + std::to_string(i + 1) +
                      ": the quick brown fox jumps over the lazy dog while the build runs tests.");
    window.show_text(lines, 14);
    window.activate();
    target.window_id = static_cast<uint32_t>(window.id());
  }
  vantrel::CaptureTools tools() { return {*ws.images, *recognizer, *codec}; }
  std::optional<vantrel::platform::Image> picture() {
    std::optional<vantrel::platform::Image> got;
    ws.images->request_image(target.window_id, [&](std::optional<vantrel::platform::Image> image) {
      got = std::move(image);
      return true;
    });
    return got;
  }
};

Scene* scene = nullptr;

void BM_CaptureJpegAndText(benchmark::State& state) {
  const auto tools = scene->tools();
  size_t text_bytes = 0, jpeg_bytes = 0;
  for (auto _ : state) {
    auto result = vantrel::capture_window(true, true, scene->target, tools);
    if (!result.text || !result.jpeg) state.SkipWithError("capture gave no text or no JPEG");
    text_bytes = result.text ? result.text->size() : 0;
    jpeg_bytes = result.jpeg ? result.jpeg->size() : 0;
    benchmark::DoNotOptimize(result);
  }
  state.counters["text_bytes"] = static_cast<double>(text_bytes);
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg_bytes);
}
BENCHMARK(BM_CaptureJpegAndText)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_WindowPictureOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto image = scene->picture();
    if (!image) state.SkipWithError("no picture");
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_WindowPictureOnly)->Unit(benchmark::kMillisecond);

void BM_JpegOnly(benchmark::State& state) {
  const auto image = scene->picture();
  for (auto _ : state) {
    auto jpeg = vantrel::encode_window_jpeg(*image, *scene->codec);
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_JpegOnly)->Unit(benchmark::kMillisecond);

void BM_RecognitionOnly(benchmark::State& state) {
  const auto image = scene->picture();
  for (auto _ : state) {
    auto lines = scene->recognizer->recognize(*image);
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_RecognitionOnly)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  return vantrel::bench::run_with_scene(argc, argv, "bench_capture", "an X server", scene);
}
