#include "platform/media/mpris/CoverArtCache.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

#include <gio/gio.h>
#include <stb/stb_image_write.h>

#include "platform/system/FileLocations.hpp"

namespace ltv::media {

namespace {

// Returns an empty vector, and so no file, when the image has no area or its buffer is not exactly
// width × height × 4 bytes; e.g. a 2×3 image needs 24 bytes of RGBA.
std::vector<unsigned char> encodePng(const Image& image) {
  std::vector<unsigned char> bytes;
  if (image.width <= 0 || image.height <= 0 || image.rgba.size() != std::size_t(image.width) * image.height * 4)
    return bytes;
  // stb calls the lambda with successive chunks of PNG output, and each chunk is appended to bytes
  // through the context pointer. The stride is width × 4 because the rows are packed RGBA.
  stbi_write_png_to_func(
      +[](void* context, void* data, int size) {
        auto out = static_cast<std::vector<unsigned char>*>(context);
        out->insert(out->end(), static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
      },
      &bytes, image.width, image.height, 4, image.rgba.data(), image.width * 4);
  return bytes;
}

}  // namespace

std::filesystem::path CoverArtCache::defaultFolder() {
  std::filesystem::path base;
  // Only an absolute XDG_CACHE_HOME is taken. A relative or empty one falls through to HOME, and
  // with no usable HOME the system temporary directory is used.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') base = cache;
  else if (const char* home = std::getenv("HOME"); home && *home) base = std::filesystem::path(home) / ".cache";
  else base = std::filesystem::temp_directory_path();
  return base / "lyretomevault" / "covers";
}

CoverArtCache::CoverArtCache(std::filesystem::path folder) : folder_(std::move(folder)) {}

CoverArtCache::~CoverArtCache() { removeFile(); }

std::string CoverArtCache::urlFor(const std::shared_ptr<const Artwork>& artwork) {
  // Compared by pointer identity, so the same shared artwork object returns the stored URL without
  // drawing again. A different object with equal content is drawn and written anew.
  if (artwork == written_) return url_;
  // The previous file is deleted and the URL cleared first, so every early return below answers an
  // empty url_.
  removeFile();
  // Recorded before any step that can fail, so a later call with the same artwork returns the
  // empty URL without another attempt.
  written_ = artwork;
  if (!artwork || !artwork->requestHandler) return url_;
  auto image = artwork->requestHandler(artwork->boundsSize);
  if (!image) return url_;
  auto png = encodePng(*image);
  if (png.empty()) return url_;

  std::error_code error;
  try {
    sys::createPrivateDirectories(folder_);
  } catch (const std::filesystem::filesystem_error&) {
    return url_;
  }
  // Each process and cover gets a name of its own, and the file appears whole (a rename), so a
  // desktop never reads half a cover nor another instance's.
  const std::string name = "cover-" + std::to_string(::getpid()) + "-" + std::to_string(++serial_);
  const auto partial = folder_ / (name + ".part");
  const auto file = folder_ / (name + ".png");
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    if (!out.flush()) {
      std::filesystem::remove(partial, error);
      return url_;
    }
  }
  std::filesystem::rename(partial, file, error);
  if (error) {
    std::filesystem::remove(partial, error);
    return url_;
  }
  // When this returns null, the written file is removed so that no file stays behind without a
  // URL.
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  if (!uri) {
    std::filesystem::remove(file, error);
    return url_;
  }
  // Set only once the file is in place and named, so removeFile deletes only a finished cover.
  file_ = file;
  url_ = uri;
  g_free(uri);
  return url_;
}

void CoverArtCache::removeFile() {
  if (!file_.empty()) {
    std::error_code ignored;
    // Errors are ignored; a file already gone still leaves the state cleared.
    std::filesystem::remove(file_, ignored);
  }
  file_.clear();
  url_.clear();
}

}  // namespace ltv::media
