#pragma once

// The cover of the shown item as a file that the desktop can read: the now-playing artwork is
// drawn once, written as PNG into a private cache folder and named by a file:// URL. One file
// at a time; it is removed when the next cover replaces it and when the cache goes.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/media/NowPlayingCenter.hpp"

namespace ltv::media {

class CoverArtCache {
 public:
  // $XDG_CACHE_HOME/lyretomevault/covers, else ~/.cache/lyretomevault/covers.
  static std::filesystem::path defaultFolder();

  explicit CoverArtCache(std::filesystem::path folder);
  ~CoverArtCache();
  CoverArtCache(const CoverArtCache&) = delete;
  CoverArtCache& operator=(const CoverArtCache&) = delete;

  // The URL of the artwork's file, written when the artwork is not the one written last; empty
  // for no artwork, or when it yields no image or cannot be written.
  std::string urlFor(const std::shared_ptr<const Artwork>& artwork);

 private:
  void removeFile();

  const std::filesystem::path folder_;
  std::shared_ptr<const Artwork> written_;
  std::filesystem::path file_;
  std::string url_;
  unsigned serial_ = 0;
};

}  // namespace ltv::media
