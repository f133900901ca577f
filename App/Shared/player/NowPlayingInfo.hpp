#pragma once

// The now-playing dictionary of the process: the player handler writes the item's metadata and
// cover once per playback, the engine its times and rates; only update() publishes it to the
// platform's now-playing centre, on the main queue. Thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "App/Shared/player/NowPlayingMetadata.hpp"
#include "platform/media/NowPlayingCenter.hpp"

class NowPlayingInfo {
 public:
  // Fetches an image by its absolute URL; the callback may never come (no data).
  using ImageFetch =
      std::function<void(const std::string& url, std::function<void(std::optional<ltv::media::Image>)> callback)>;

  static NowPlayingInfo& shared();

  // The server client's image fetch unless replaced (tests); an empty one restores it.
  void setImageFetch(ImageFetch fetch);

  ltv::media::NowPlayingDictionary nowPlayingInfo() const;
  void setNowPlayingInfo(ltv::media::NowPlayingDictionary info);

  // Writes the metadata at once and fetches the cover; the cover is written when it arrives, and
  // dropped when the dictionary has moved on to another session by then.
  void setSessionMetadata(const NowPlayingMetadata& metadata);
  // Returns at once; the dictionary is written and published on the main queue. Without all
  // three chapter values the item title is shown instead of a chapter.
  void update(std::optional<std::string> chapterTitle, std::optional<std::int64_t> chapterNumber,
              std::optional<std::int64_t> chapterCount, double duration, double currentTime, float rate,
              float defaultRate);
  // Not published. Without metadata nothing changes; without artwork the stored artwork is
  // kept only when it is this session's.
  void setMetadata(std::shared_ptr<const ltv::media::Artwork> artwork,
                   const std::optional<NowPlayingMetadata>& metadata);
  bool shouldClearArtwork(const std::string& sessionId) const;

 private:
  NowPlayingInfo() = default;
  void setMetadataLocked(std::shared_ptr<const ltv::media::Artwork> artwork, const NowPlayingMetadata& metadata);
  bool shouldClearArtworkLocked(const std::string& sessionId) const;
  // The session id the dictionary holds, when it holds one as text.
  const std::string* storedSessionIdLocked() const;
  void setCoverIfCurrent(std::shared_ptr<const ltv::media::Artwork> artwork, const NowPlayingMetadata& metadata);

  mutable std::mutex mutex_;
  ltv::media::NowPlayingDictionary nowPlayingInfo_;
  ImageFetch imageFetch_;
};
