/*
 * Tests decodeImage against PNG bytes built in memory by stb's writer. One test checks that a
 * decoded image keeps the exact size and RGBA bytes it was written with. Another checks that
 * empty, textual and truncated input each give no image.
 */
#include <gtest/gtest.h>

#include <stb/stb_image_write.h>

#include "platform/media/Image.hpp"

namespace ltv::media {
namespace {

std::vector<std::uint8_t> encodePng(int width, int height, const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> bytes;
  // The stb writer calls this with successive chunks of the PNG, and the context is the output
  // vector.
  auto append = [](void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
  };
  // Four components with a row stride of width*4; for 3x2 that is 12 bytes a row and 24 in all.
  stbi_write_png_to_func(append, &bytes, width, height, 4, rgba.data(), width * 4);
  return bytes;
}

TEST(ImageTest, DecodesAPngToItsPixels) {
  // The alpha values 128 and 0 must come back unchanged, so the decoder has to return straight,
  // not premultiplied, colour.
  const std::vector<std::uint8_t> pixels = {255, 0,  0,  255, 0,  255, 0,  128, 0,  0,   255, 0,
                                            10,  20, 30, 40,  50, 60,  70, 80,  90, 100, 110, 120};
  auto image = decodeImage(encodePng(3, 2, pixels));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 3);
  EXPECT_EQ(image->height, 2);
  EXPECT_EQ(image->size(), (ImageSize{3, 2}));
  EXPECT_EQ(image->rgba, pixels);
}

TEST(ImageTest, BytesThatAreNoImageGiveNone) {
  auto png = encodePng(2, 2, std::vector<std::uint8_t>(16, 7));
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},
      {'<', 'h', 't', 'm', 'l', '>'},
      std::vector<std::uint8_t>(png.begin(), png.begin() + png.size() / 2),  // cut short
  };
  for (const auto& bytes : cases) EXPECT_FALSE(decodeImage(bytes)) << bytes.size() << " bytes";
}

}  // namespace
}  // namespace ltv::media
