// Image files: JPEG through libturbojpeg, PNG through libpng's simplified API.
#include <png.h>
#include <turbojpeg.h>

#include <cstring>

#include "platform/platform.h"

namespace vantrel::platform {
namespace {

// Larger pictures than this are refused rather than allocated: an icon file
// from another program could claim any size.
constexpr uint64_t kMaxDecodedPixels = uint64_t{1} << 26;

bool sane_size(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && width * height <= kMaxDecodedPixels;
}

std::optional<Image> decode_png(std::string_view file) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, file.data(), file.size())) return std::nullopt;
  if (!sane_size(png.width, png.height)) {
    png_image_free(&png);
    return std::nullopt;
  }
  png.format = PNG_FORMAT_BGRA;
  Image image;
  image.width = png.width;
  image.height = png.height;
  image.bgra.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.bgra.data(), 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  return image;
}

std::optional<Image> decode_jpeg(std::string_view file) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return std::nullopt;
  auto* data = reinterpret_cast<const unsigned char*>(file.data());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  std::optional<Image> out;
  if (tjDecompressHeader3(tj, data, file.size(), &width, &height, &subsampling, &colorspace) == 0 &&
      sane_size(static_cast<uint64_t>(width), static_cast<uint64_t>(height))) {
    Image image;
    image.width = static_cast<uint32_t>(width);
    image.height = static_cast<uint32_t>(height);
    image.bgra.resize(size_t{image.width} * image.height * 4);
    if (tjDecompress2(tj, data, file.size(), image.bgra.data(), width, 0, height, TJPF_BGRA, 0) == 0)
      out = std::move(image);
  }
  tjDestroy(tj);
  return out;
}

class SystemImageCodec final : public ImageCodec {
 public:
  std::optional<std::vector<uint8_t>> encode_jpeg(const uint8_t* rgb, uint32_t width, uint32_t height,
                                                  int quality) override {
    if (width == 0 || height == 0) return std::nullopt;
    tjhandle tj = tjInitCompress();
    if (!tj) return std::nullopt;
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    std::optional<std::vector<uint8_t>> out;
    // Flags 0: baseline, accurate DCT.
    if (tjCompress2(tj, rgb, static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGB, &buf, &size,
                    TJSAMP_420, quality, 0) == 0)
      out.emplace(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
  }

  std::optional<Image> decode_image(std::string_view file) override {
    if (file.size() >= 8 && std::memcmp(file.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return decode_png(file);
    if (file.size() >= 3 && std::memcmp(file.data(), "\xFF\xD8\xFF", 3) == 0) return decode_jpeg(file);
    return std::nullopt;
  }

  std::optional<std::string> encode_png(const Image& image) override {
    if (image.width == 0 || image.height == 0 || image.bgra.size() != size_t{image.width} * image.height * 4)
      return std::nullopt;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_BGRA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.bgra.data(), 0, nullptr)) return std::nullopt;
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.bgra.data(), 0, nullptr)) return std::nullopt;
    out.resize(size);
    return out;
  }
};

}  // namespace

std::unique_ptr<ImageCodec> make_image_codec() { return std::make_unique<SystemImageCodec>(); }

}  // namespace vantrel::platform
