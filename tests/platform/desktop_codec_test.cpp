// The image codec and the text recogniser on pictures made in memory, and an
// icon of another format turned into a PNG data URL with the real codec.
#include <gtest/gtest.h>

#include "capture/app_context.h"
#include "core/encoding/base64.h"
#include "capture/screen_capture.h"
#include "platform/fake/fake_desktop.h"
#include "platform/platform.h"

namespace vantrel {
using platform::Image;

namespace {

Image gradient(uint32_t w, uint32_t h) {
  Image image{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &image.bgra[(size_t{y} * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 4);
      p[1] = static_cast<uint8_t>(y * 4);
      p[2] = 200;
      p[3] = static_cast<uint8_t>(x * 3 + y);
    }
  return image;
}

bool has_marker(const std::vector<uint8_t>& jpeg, uint8_t marker) {
  for (size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) return true;
  return false;
}

}  // namespace

TEST(ImageCodec, BaselineJpegOfTheWindowPicture) {
  auto codec = platform::make_image_codec();
  const Image picture = gradient(64, 48);
  const auto jpeg = encode_window_jpeg(picture, *codec);
  ASSERT_TRUE(jpeg);
  ASSERT_GE(jpeg->size(), 4u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_TRUE(has_marker(*jpeg, 0xC0));   // baseline frame
  EXPECT_FALSE(has_marker(*jpeg, 0xC2));  // not progressive
  const auto back = codec->decode_image(std::string(jpeg->begin(), jpeg->end()));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->width, 64u);
  ASSERT_EQ(back->height, 48u);
  for (size_t i = 0; i < back->bgra.size(); i += 4) {
    EXPECT_NEAR(back->bgra[i], picture.bgra[i], 24) << i;
    EXPECT_NEAR(back->bgra[i + 2], 200, 24) << i;
    EXPECT_EQ(back->bgra[i + 3], 0xFF);
  }
  EXPECT_EQ(codec->encode_jpeg(nullptr, 0, 0, 70), std::nullopt);
}

TEST(ImageCodec, PngRoundTripAndBrokenFiles) {
  auto codec = platform::make_image_codec();
  const Image picture = gradient(17, 5);
  const auto png = codec->encode_png(picture);
  ASSERT_TRUE(png);
  const auto back = codec->decode_image(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 17u);
  EXPECT_EQ(back->height, 5u);
  // Colours of fully transparent pixels carry no meaning; all others survive.
  for (size_t i = 0; i < picture.bgra.size(); i += 4) {
    if (picture.bgra[i + 3] == 0) continue;
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(back->bgra[i + k], picture.bgra[i + k]) << i;
  }

  EXPECT_EQ(codec->decode_image(png->substr(0, png->size() / 2)), std::nullopt);
  EXPECT_EQ(codec->decode_image("GIF89a\x01\x00\x01\x00"), std::nullopt);
  EXPECT_EQ(codec->decode_image(""), std::nullopt);
  EXPECT_EQ(codec->decode_image("\xFF\xD8\xFF\xE0 broken"), std::nullopt);
  EXPECT_EQ(codec->encode_png(Image{2, 2, std::vector<uint8_t>(3)}), std::nullopt);
}

TEST(ImageCodec, JpegIconBecomesAPngDataUrl) {
  auto codec = platform::make_image_codec();
  const Image picture = gradient(48, 48);
  const auto jpeg = encode_window_jpeg(picture, *codec);
  ASSERT_TRUE(jpeg);
  platform::FakeWindowQuery query;
  query.icons[3] = "data:image/jpeg;base64," + encode_base64(std::string(jpeg->begin(), jpeg->end()));
  SeenApps seen;
  SharedAppIcons icons;
  collect_app_icon(seen, icons, platform::FrontWindow{"Viewer", "", 1, 3}, query, *codec);
  const std::string url = icons.lock()->at("Viewer");
  ASSERT_EQ(url.rfind("data:image/png;base64,", 0), 0u);
  const auto png = codec->decode_image(*decode_base64(url.substr(22)));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 48u);
}

TEST(TextRecognizer, NothingToReadOnABlankPicture) {
  auto recognizer = platform::make_tesseract_recognizer();
  Image blank{200, 100, std::vector<uint8_t>(200 * 100 * 4, 0xFF)};
  const auto lines = recognizer->recognize(blank);
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(join_recognised_lines(*lines), std::nullopt);
  EXPECT_FALSE(recognizer->recognize(Image{}));
  EXPECT_FALSE(recognizer->recognize(Image{10, 10, std::vector<uint8_t>(5)}));
}

}  // namespace vantrel
