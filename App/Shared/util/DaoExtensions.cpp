/*
 * Builds a local library item's media from the server's item and links each track, each podcast
 * episode and the ebook to a downloaded local file. It also builds a local playback session from
 * that item and deletes the item from the store. The constructor and addFiles both end in
 * setMedia, so the links are rebuilt from the server's media each time files change. Every copy
 * goes through deepCopy, which logs a copy that fails and leaves it out.
 */
#include "App/Shared/util/DaoExtensions.hpp"

#include <optional>
#include <vector>

#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/DownloadPaths.hpp"
#include "App/Shared/util/Extensions.hpp"
#include "App/Shared/util/Logging.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/Uuid.hpp"

using ltv::store::Transaction;

namespace {

// A copy that cannot be made (a number that is not finite) is left out, and said so.
template <class T>
std::optional<T> deepCopy(const T& record, const char* what) {
  auto copy = jsonCopy(record);
  if (!copy) logError(std::string("Failed to copy ") + what + " of a local library item");
  return copy;
}

template <class T>
void appendCopies(std::vector<T>& into, const std::vector<T>& records, const char* what) {
  for (const auto& record : records)
    if (auto copy = deepCopy(record, what)) into.push_back(std::move(*copy));
}

// A track without metadata gets the empty name, so it can only match a file that has no filename,
// since nameOf maps those to "".
std::string fileNameOf(const AudioTrack& track) { return track.metadata ? track.metadata->filename : std::string(); }

// An absent type is not playable; "audio/mpeg" passes by its prefix.
bool isPlayableMimeType(const std::optional<std::string>& mimeType) {
  return mimeType &&
         (*mimeType == "application/octet-stream" || *mimeType == "video/mp4" || mimeType->starts_with("audio"));
}

}  // namespace

LocalLibraryItem::LocalLibraryItem(const LibraryItem& libraryItem, const std::optional<std::string>& folder,
                                   const ServerConnectionConfig& server, const std::vector<LocalFile>& files,
                                   const std::optional<std::string>& coverPath)
    : LocalLibraryItem() {
  // The default constructor runs first, so every field not set here keeps its default.
  _contentUrl = folder;
  mediaType = libraryItem.mediaType;
  localFiles.insert(localFiles.end(), files.begin(), files.end());
  _coverContentUrl = coverPath;
  libraryItemId = libraryItem.id;
  serverConnectionConfigId = server.id;
  serverAddress = server.address;
  serverUserId = server.userId;
  // This must come after the fields above: setMedia reads mediaType, and it is given the member
  // localFiles, which now holds the new files.
  setMedia(localFiles, libraryItem.media);
}

void LocalLibraryItem::setMedia(const std::vector<LocalFile>& files, const std::optional<MediaType>& newMedia) {
  // No media, or a copy that fails, leaves the current media as it was.
  if (!newMedia) return;
  auto copy = deepCopy(*newMedia, "the media");
  if (!copy) return;

  // By the server's file name, a nameless file under the empty name; of two files of that name
  // the later (the first for the ebook). Files of one name in one download got numbers in the
  // order of their parts: a track whose named file serves an earlier track takes the first free
  // numbered one; the item's cover never serves a track.
  std::vector<bool> taken(files.size());
  auto nameOf = [&](std::size_t i) { return files[i].filename.value_or(""); };
  auto isCover = [&](std::size_t i) { return nameOf(i) == "cover.jpg" && files[i].mimeType == "image/jpg"; };
  // Example: files "01.mp3" and "01 (2).mp3", with three tracks named "01.mp3". The first track
  // takes the free index 0. The second finds index 0 taken and takes the numbered index 1. The
  // third has no free or numbered file left, so it falls back to index 0 and shares that file.
  auto linkedFile = [&](const std::string& name, bool later, bool forTrack) -> const LocalFile* {
    std::optional<std::size_t> named, free, numbered;
    for (std::size_t i = 0; i < files.size(); ++i) {
      // Only tracks skip the cover; the ebook passes forTrack false.
      if (forTrack && isCover(i)) continue;
      if (nameOf(i) == name) {
        if (!named || later) named = i;
        if (!taken[i] && (!free || later)) free = i;
      } else if (!numbered && !taken[i] && isNumberedCopyOf(nameOf(i), name)) {
        numbered = i;
      }
    }
    const auto chosen = free ? free : numbered ? numbered : named;
    if (!chosen) return nullptr;
    taken[*chosen] = true;
    return &files[*chosen];
  };
  auto linkedFileId = [&](const AudioTrack& track) -> const std::string* {
    const LocalFile* file = linkedFile(fileNameOf(track), true, true);
    return file ? &file->id : nullptr;
  };

  // This branches on the item's own mediaType. Any other type keeps its copied media with no
  // links.
  if (mediaType == "book") {
    for (std::size_t i = 0; i < copy->tracks.size(); ++i) {
      auto& track = copy->tracks[i];
      if (const auto* fileId = linkedFileId(track)) {
        track.localFileId = *fileId;
        // Only linked tracks get their position in the server's list; tracks with no file keep
        // their stored values.
        track.serverIndex = static_cast<std::int64_t>(i);
      }
    }
    // The ebook is linked after the tracks and shares their taken flags, so a file a track took is
    // not free for it. It can still reach that file through the named fallback.
    if (auto& ebook = copy->ebookFile) {
      if (ebook->metadata)
        if (const LocalFile* file = linkedFile(ebook->metadata->filename, false, false)) ebook->setLocalFile(*file);
    }
  } else if (mediaType == "podcast") {
    // An episode whose track has no file is dropped. Each remaining episode has one track, so its
    // index is 0.
    std::vector<PodcastEpisode> downloaded;
    for (auto& episode : copy->episodes) {
      if (!episode.audioTrack) continue;
      const auto* fileId = linkedFileId(*episode.audioTrack);
      if (!fileId) continue;
      episode.audioTrack->localFileId = *fileId;
      episode.audioTrack->serverIndex = 0;
      downloaded.push_back(std::move(episode));
    }
    copy->episodes = std::move(downloaded);
  }
  media = std::move(copy);
}

void LocalLibraryItem::addFiles(const std::vector<LocalFile>& files, const LibraryItem& libraryItem) {
  // This throws before anything changes, so an item that is not a podcast keeps its files.
  if (mediaType != "podcast") throw LibraryItemDownloadError(LibraryItemDownloadError::Case::podcastOnlySupported);
  for (const auto& file : files)
    if (isPlayableMimeType(file.mimeType)) localFiles.push_back(file);
  setMedia(localFiles, libraryItem.media);
}

// Progress is stored under the item id, or under "itemId-episodeId" for an episode, for example
// "abc-ep1".
PlaybackSession LocalLibraryItem::getPlaybackSession(const std::optional<PodcastEpisode>& episode) const {
  PlaybackSession session;
  session.id = ltv::newUuid();
  session.episodeId = episode ? std::optional(episode->id) : std::nullopt;
  const std::string progressId = episode ? id + "-" + episode->id : id;
  const auto progress = Database::shared().getLocalMediaProgress(progressId);

  // If this copy fails, the display author and title stay unset.
  if (media && media->metadata) session.mediaMetadata = deepCopy(*media->metadata, "the metadata");
  if (media) appendCopies(session.chapters, media->chapters, "a chapter");
  if (session.mediaMetadata) {
    session.displayAuthor = session.mediaMetadata->authorDisplayName();
    session.displayTitle = session.mediaMetadata->title;
  }
  session.duration = getDuration();
  // An episode without a track falls to the else branch and plays the media's tracks. An episode
  // with a track plays only that track, for that track's duration, with its chapters added after
  // the media's.
  if (episode && episode->audioTrack) {
    if (auto track = deepCopy(*episode->audioTrack, "a track")) session.audioTracks.push_back(std::move(*track));
    session.duration = episode->audioTrack->duration;
    session.displayTitle = episode->title;
    appendCopies(session.chapters, episode->chapters, "a chapter");
  } else if (media) {
    appendCopies(session.audioTracks, media->tracks, "a track");
  }

  // Seconds times 1000, so the start and update times are milliseconds since 1970.
  const double now = ltv::dispatch::Clock::current().secondsSince1970() * 1000;
  session.userId = serverUserId;
  session.libraryItemId = libraryItemId;
  session.mediaType = mediaType;
  session.coverPath = coverContentUrl();
  session.playMethod = PlaybackSession::kLocal;
  session.startedAt = now;
  session.updatedAt = now;
  // With no stored progress, the session starts at 0.
  session.currentTime = progress ? progress->currentTime : 0;
  session.localLibraryItem = *this;
  session.serverConnectionConfigId = serverConnectionConfigId;
  session.serverAddress = serverAddress;
  return session;
}

// Nothing is deleted unless isManaged() holds. The files are deleted before the item.
void LocalLibraryItem::deleteFromStore(Transaction& tx) const {
  if (!isManaged()) return;
  for (const auto& file : localFiles) deleteStoredObject(tx, file);
  deleteStoredObject(tx, *this);
}
