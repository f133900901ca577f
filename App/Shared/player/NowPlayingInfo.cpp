/*
 * Keeps one now-playing dictionary for the system's media centre under a mutex. setSessionMetadata
 * writes titles and artwork, then fetches the cover. The fetched cover lands only while the
 * dictionary still names the same session. update runs on the main run loop, writes times, rates
 * and chapter fields, and publishes a copy taken inside the lock.
 */
#include "App/Shared/player/NowPlayingInfo.hpp"

#include "App/Shared/util/ApiClient.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/Store.hpp"
#include "platform/dispatch/Queues.hpp"
#include "platform/media/MediaServices.hpp"

namespace Key = ltv::media::NowPlayingKey;
using ltv::media::Artwork;
using ltv::media::NowPlayingDictionary;

namespace {

// A downloaded item's cover file, or the server's cover of the item; none without either.
std::optional<std::string> coverUrl(const NowPlayingMetadata& metadata) {
  // A downloaded item uses its local cover file. If no local item matches, there is no cover.
  if (metadata.isLocal) {
    auto item = Database::shared().getLocalLibraryItemByServerId(metadata.itemId);
    if (!item) return std::nullopt;
    return item->coverContentUrl();
  }
  auto server = Store::serverConfig();
  if (!server) return std::nullopt;
  const std::string url = server->address + "/api/items/" + ApiClient::escapedId(metadata.itemId) + "/cover";
  // Servers at this version or later get the plain URL. Older servers get the token as a query
  // parameter.
  if (Store::isServerVersionAtLeast("2.17.0")) return url;
  return url + "?token=" + server->token();
}

// The request handler returns this one image whatever size is asked for, and the bounds are the
// image's own size.
std::shared_ptr<const Artwork> artworkOf(std::shared_ptr<const ltv::media::Image> image) {
  auto artwork = std::make_shared<Artwork>();
  artwork->boundsSize = image->size();
  artwork->requestHandler = [image](ltv::media::ImageSize) { return image; };
  return artwork;
}

}  // namespace

NowPlayingInfo& NowPlayingInfo::shared() {
  static NowPlayingInfo* instance = new NowPlayingInfo();  // never released: update() holds it
  return *instance;
}

NowPlayingDictionary NowPlayingInfo::nowPlayingInfo() const {
  std::lock_guard lock(mutex_);
  return nowPlayingInfo_;
}

void NowPlayingInfo::setNowPlayingInfo(NowPlayingDictionary info) {
  std::lock_guard lock(mutex_);
  nowPlayingInfo_ = std::move(info);
}

void NowPlayingInfo::setImageFetch(ImageFetch fetch) {
  std::lock_guard lock(mutex_);
  imageFetch_ = std::move(fetch);
}

void NowPlayingInfo::setSessionMetadata(const NowPlayingMetadata& metadata) {
  // No artwork is passed here, so an existing cover stays only if the dictionary already holds
  // this session with artwork. Otherwise it is removed until the fetch completes.
  setMetadata(nullptr, metadata);
  auto url = coverUrl(metadata);
  if (!url) return;
  ImageFetch fetch;
  {
    std::lock_guard lock(mutex_);
    // An injected fetch takes precedence over the API client's. It is copied under the lock and
    // called outside it.
    fetch = imageFetch_ ? imageFetch_ : ApiClient::fetchImage;
  }
  // Capturing `this` relies on the instance never being released. The callback may run much later,
  // which is why setCoverIfCurrent checks the session again.
  fetch(*url, [this, metadata](std::optional<ltv::media::Image> image) {
    if (image) setCoverIfCurrent(artworkOf(std::make_shared<const ltv::media::Image>(std::move(*image))), metadata);
  });
}

void NowPlayingInfo::update(std::optional<std::string> chapterTitle, std::optional<std::int64_t> chapterNumber,
                            std::optional<std::int64_t> chapterCount, double duration, double currentTime, float rate,
                            float defaultRate) {
  // All arguments are captured by value, because the block runs after update has returned.
  ltv::dispatch::MainRunLoop::shared().async([=, this] {
    NowPlayingDictionary published;
    {
      std::lock_guard lock(mutex_);
      auto& info = nowPlayingInfo_;
      info[Key::playbackDuration] = duration;
      info[Key::elapsedPlaybackTime] = currentTime;
      info[Key::playbackRate] = rate;
      info[Key::defaultPlaybackRate] = defaultRate;
      // If any of the three chapter values is missing, chapter mode is left: the title goes back
      // to the album title, and both chapter counts are removed.
      if (!chapterTitle || !chapterNumber || !chapterCount) {
        // The album title keeps the item's title for when chapter mode is switched off.
        if (auto album = info.find(Key::albumTitle); album != info.end()) info[Key::title] = album->second;
        else info.erase(Key::title);
        info.erase(Key::chapterNumber);
        info.erase(Key::chapterCount);
      } else {
        info[Key::title] = *chapterTitle;
        info[Key::chapterNumber] = *chapterNumber;
        info[Key::chapterCount] = *chapterCount;
      }
      // Publishing a copy keeps the centre call outside the lock.
      published = info;
    }
    ltv::media::mediaServices().nowPlayingCenter->setNowPlayingInfo(std::move(published));
  });
}

void NowPlayingInfo::setMetadata(std::shared_ptr<const Artwork> artwork,
                                 const std::optional<NowPlayingMetadata>& metadata) {
  // Without metadata, nothing changes, not even the artwork.
  if (!metadata) return;
  std::lock_guard lock(mutex_);
  setMetadataLocked(std::move(artwork), *metadata);
}

bool NowPlayingInfo::shouldClearArtwork(const std::string& sessionId) const {
  std::lock_guard lock(mutex_);
  return shouldClearArtworkLocked(sessionId);
}

void NowPlayingInfo::setMetadataLocked(std::shared_ptr<const Artwork> artwork, const NowPlayingMetadata& metadata) {
  auto& info = nowPlayingInfo_;
  if (artwork) info[Key::artwork] = std::move(artwork);
  else if (shouldClearArtworkLocked(metadata.id)) info.erase(Key::artwork);
  info[Key::externalContentIdentifier] = metadata.id;
  info[Key::isLiveStream] = false;
  info[Key::mediaType] = std::string("hls");
  info[Key::title] = metadata.title;
  info[Key::artist] = metadata.author.value_or("unknown");
  info[Key::albumTitle] = metadata.title;
}

// The pointer points into the map, so it is valid only under the lock and until the map next
// changes. It is null when no entry exists or when the entry is not a string.
const std::string* NowPlayingInfo::storedSessionIdLocked() const {
  auto stored = nowPlayingInfo_.find(Key::externalContentIdentifier);
  if (stored == nowPlayingInfo_.end()) return nullptr;
  return std::get_if<std::string>(&stored->second);
}

bool NowPlayingInfo::shouldClearArtworkLocked(const std::string& sessionId) const {
  const auto* stored = storedSessionIdLocked();
  // Example: stored "a" and new "b" returns true, so the cover is cleared. Stored "a" with artwork
  // and new "a" returns false, so the cover is kept.
  if (!stored || *stored != sessionId) return true;
  return !nowPlayingInfo_.contains(Key::artwork);
}

// A cover that arrives after playback moved on to another session (or stopped) would write that
// older session's titles and cover over the newer ones.
void NowPlayingInfo::setCoverIfCurrent(std::shared_ptr<const Artwork> artwork, const NowPlayingMetadata& metadata) {
  std::lock_guard lock(mutex_);
  const auto* stored = storedSessionIdLocked();
  // Stopped playback, or a different session, drops the cover without any change.
  if (!stored || *stored != metadata.id) return;
  setMetadataLocked(std::move(artwork), metadata);
}
