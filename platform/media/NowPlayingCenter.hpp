#pragma once

// The now-playing centre: the dictionary that the desktop shows for the item being played. It
// is an in-process object; a desktop adapter observes it and publishes what it holds.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/dispatch/Clock.hpp"
#include "platform/media/Image.hpp"
#include "platform/media/Observation.hpp"

namespace ltv::media {

// A cover: its size, and the image to show at a requested size.
struct Artwork {
  ImageSize boundsSize;
  std::function<std::shared_ptr<const Image>(ImageSize requested)> requestHandler;
};

using NowPlayingValue = std::variant<bool, std::int64_t, float, double, std::string, std::shared_ptr<const Artwork>>;
using NowPlayingDictionary = std::map<std::string, NowPlayingValue>;

// The keys of the dictionary.
namespace NowPlayingKey {
inline constexpr const char* artwork = "artwork";                                      // Artwork
inline constexpr const char* externalContentIdentifier = "externalContentIdentifier";  // text
inline constexpr const char* isLiveStream = "isLiveStream";                            // boolean
inline constexpr const char* mediaType = "mediaType";                                  // text
inline constexpr const char* title = "title";                                          // text
inline constexpr const char* artist = "artist";                                        // text
inline constexpr const char* albumTitle = "albumTitle";                                // text
inline constexpr const char* playbackDuration = "playbackDuration";                    // double, seconds
inline constexpr const char* elapsedPlaybackTime = "elapsedPlaybackTime";              // double, seconds
inline constexpr const char* playbackRate = "playbackRate";                            // float
inline constexpr const char* defaultPlaybackRate = "defaultPlaybackRate";              // float
inline constexpr const char* chapterNumber = "chapterNumber";                          // 64-bit integer
inline constexpr const char* chapterCount = "chapterCount";                            // 64-bit integer
}  // namespace NowPlayingKey

class NowPlayingCenter {
 public:
  // The dictionary with the moment it was set, from which its elapsed time runs at its rate.
  struct Publication {
    std::optional<NowPlayingDictionary> info;
    dispatch::TimePoint at;
  };

  std::optional<NowPlayingDictionary> nowPlayingInfo() const;
  Publication publication() const;
  // None clears what is shown. Observers are called on the calling thread.
  void setNowPlayingInfo(std::optional<NowPlayingDictionary> info);
  Observation observe(std::function<void(const Publication&)> observer);

 private:
  mutable std::mutex mutex_;
  std::optional<NowPlayingDictionary> info_;
  dispatch::TimePoint publishedAt_{};
  ObserverList<const Publication&> observers_;
};

}  // namespace ltv::media
