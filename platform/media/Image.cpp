#include "platform/media/Image.hpp"

#include <climits>
#include <memory>

#include <stb/stb_image.h>

namespace ltv::media {

std::optional<Image> decodeImage(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > std::size_t(INT_MAX)) return std::nullopt;
  int width = 0, height = 0, channels = 0;
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
      stbi_load_from_memory(bytes.data(), int(bytes.size()), &width, &height, &channels, 4), &stbi_image_free);
  if (!pixels || width <= 0 || height <= 0) return std::nullopt;
  Image image{width, height, {}};
  image.rgba.assign(pixels.get(), pixels.get() + std::size_t(width) * std::size_t(height) * 4);
  return image;
}

}  // namespace ltv::media
