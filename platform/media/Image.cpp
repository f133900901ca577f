/*
 * Decodes image bytes into packed RGBA using stb_image. The decoder's two functions are looked up
 * in its shared library on first use.
 */
#include "platform/media/Image.hpp"

#include <climits>
#include <memory>

#include <stb/stb_image.h>

#include "platform/modules/OnDemandModule.hpp"

namespace ltv::media {

namespace {
// The decoder comes with the first cover: a start that shows none loads nothing of it.
constexpr const char* kLibrary = "libstb.so.0";
}  // namespace

std::optional<Image> decodeImage(std::span<const std::uint8_t> bytes) {
  // stb takes the length as an int, so empty input and sizes above INT_MAX are refused.
  if (bytes.empty() || bytes.size() > std::size_t(INT_MAX)) return std::nullopt;
  static const auto load =
      modules::libraryFunction<decltype(&::stbi_load_from_memory)>(kLibrary, "stbi_load_from_memory");
  static const auto release = modules::libraryFunction<decltype(&::stbi_image_free)>(kLibrary, "stbi_image_free");
  int width = 0, height = 0, channels = 0;
  // Asking for 4 channels makes stb convert any source to RGBA. The unique_ptr frees the pixels
  // with stbi_image_free on every return path.
  std::unique_ptr<stbi_uc, decltype(release)> pixels(
      load(bytes.data(), int(bytes.size()), &width, &height, &channels, 4), release);
  if (!pixels || width <= 0 || height <= 0) return std::nullopt;
  Image image{width, height, {}};
  // Copies width*height*4 bytes; for example, a 2x3 image gives 24.
  image.rgba.assign(pixels.get(), pixels.get() + std::size_t(width) * std::size_t(height) * 4);
  return image;
}

}  // namespace ltv::media
