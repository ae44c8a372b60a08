// On-screen text through Tesseract with the English model: the LSTM engine
// (its most accurate) with every dictionary left out, so words are read as
// they stand rather than corrected towards known ones.
#include <dlfcn.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "core/utf8.h"
#include "platform/platform.h"

namespace vantrel::platform {
namespace {

// The engine's OpenMP regions ask for several threads each; on a busy
// machine their spinning makes one page take minutes instead of about a
// second. OMP_THREAD_LIMIT=1 only works when set before the process starts,
// so every region is made inactive (one thread) from here instead. Looked up
// at run time: an engine built without OpenMP has nothing to switch off.
void run_engine_single_threaded() {
  using SetLevels = void (*)(int);
  if (auto* set_levels = reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels")))
    set_levels(0);
}

class TesseractRecognizer final : public TextRecognizer {
 public:
  ~TesseractRecognizer() override {
    if (api_) api_->End();
  }

  Result<std::vector<std::optional<std::string>>> recognize(const Image& image) override {
    if (image.width == 0 || image.height == 0 || image.bgra.size() != size_t{image.width} * image.height * 4)
      return fail("no picture to read");
    if (!ready()) return fail("text recognition unavailable");

    // Grey values (Rec. 601 weights) for the engine's own thresholding.
    std::vector<uint8_t> grey(size_t{image.width} * image.height);
    const uint8_t* px = image.bgra.data();
    for (auto& g : grey) {
      g = static_cast<uint8_t>((px[0] * 29u + px[1] * 150u + px[2] * 77u) >> 8);
      px += 4;
    }
    api_->SetImage(grey.data(), static_cast<int>(image.width), static_cast<int>(image.height), 1,
                   static_cast<int>(image.width));
    api_->SetSourceResolution(96);
    if (api_->Recognize(nullptr) != 0) {
      api_->Clear();
      return fail("text recognition failed");
    }
    std::vector<std::optional<std::string>> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
    if (it) {
      do {
        if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        if (!text) {
          lines.emplace_back(std::nullopt);
          continue;
        }
        std::string line = make_valid_utf8(text.get());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        lines.emplace_back(std::move(line));
      } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    api_->Clear();
    return lines;
  }

 private:
  // The engine is made once and kept; a failed start is tried again on the
  // next call.
  bool ready() {
    if (api_) return true;
    run_engine_single_threaded();
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    const std::vector<std::string> names = {"load_system_dawg", "load_freq_dawg",     "load_punc_dawg",
                                            "load_number_dawg", "load_unambig_dawg", "load_bigram_dawg",
                                            "debug_file"};
    const std::vector<std::string> values = {"0", "0", "0", "0", "0", "0", "/dev/null"};
    if (api->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) return false;
    api->SetPageSegMode(tesseract::PSM_AUTO);
    api_ = std::move(api);
    return true;
  }

  std::unique_ptr<tesseract::TessBaseAPI> api_;
};

}  // namespace

std::unique_ptr<TextRecognizer> make_tesseract_recognizer() { return std::make_unique<TesseractRecognizer>(); }

}  // namespace vantrel::platform
