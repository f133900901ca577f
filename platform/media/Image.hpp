#pragma once

// Decoded images (covers): 8-bit RGBA pixels, rows top to bottom.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ltv::media {

struct ImageSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes

  ImageSize size() const { return {double(width), double(height)}; }
};

// PNG, JPEG, GIF (first frame), BMP, ...; none for bytes that are no image of a known format.
std::optional<Image> decodeImage(std::span<const std::uint8_t> bytes);

}  // namespace ltv::media
