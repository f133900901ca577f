#pragma once

#include <optional>
#include <string>
#include <vector>

#include "App/Shared/records/LocalFile.hpp"
#include "App/Shared/records/MediaType.hpp"
#include "App/Shared/records/PodcastEpisode.hpp"
#include "platform/store/Record.hpp"
#include "platform/store/Store.hpp"

struct LibraryItem;
struct PlaybackSession;
struct ServerConnectionConfig;

// A downloaded library item: a copy of the server item's media linked to its local files, kept in
// a folder of its own under the documents folder. Its paths are stored relative to that folder and
// written to JSON as absolute file URLs, which decoding never reads back.
struct LocalLibraryItem : ltv::store::StoredObject {
  std::string id;  // "local_" and a new UUID
  std::string basePath;
  std::optional<std::string> _contentUrl;  // the item's folder, relative to the documents folder
  bool isInvalid = false;
  std::string mediaType;  // "book" or "podcast"
  std::optional<MediaType> media;
  std::vector<LocalFile> localFiles;
  std::optional<std::string> _coverContentUrl;  // relative to the documents folder
  bool isLocal = true;
  std::optional<std::string> serverConnectionConfigId;
  std::optional<std::string> serverAddress;
  std::optional<std::string> serverUserId;
  std::optional<std::string> libraryItemId;  // the item's id on the server

  LocalLibraryItem();
  // The operations below live in DaoExtensions.cpp.
  // A new item for a downloaded server item: its folder and cover relative to the documents
  // folder, the connection it came from, and its media linked to the files.
  LocalLibraryItem(const LibraryItem& libraryItem, const std::optional<std::string>& folder,
                   const ServerConnectionConfig& server, const std::vector<LocalFile>& files,
                   const std::optional<std::string>& coverPath);

  // Replaces media with a copy of the given media whose tracks (a book's, or the episodes' of a
  // podcast, which keeps only the downloaded ones) and ebook link to the files by file name.
  void setMedia(const std::vector<LocalFile>& files, const std::optional<MediaType>& media);
  // A podcast's newly downloaded episode files; the media is copied anew and linked to all files.
  // Throws LibraryItemDownloadError for any other item. Inside the caller's write transaction.
  void addFiles(const std::vector<LocalFile>& files, const LibraryItem& libraryItem);
  // A new local session of the item or of one episode, starting at its stored progress.
  PlaybackSession getPlaybackSession(const std::optional<PodcastEpisode>& episode) const;
  // Removes the file records, then the item, from the store of the caller's write transaction;
  // the files on disk and the progress stay. An item that no store holds is left alone.
  void deleteFromStore(ltv::store::Transaction& tx) const;

  // Absolute file URL texts under the documents folder; each makes the folder at its path when
  // nothing exists there yet. None without a relative path or when the folder helper yields none.
  std::optional<std::string> contentUrl() const;
  std::optional<std::string> coverContentUrl() const;

  // Seconds: the sum of the media's track durations; episodes are not counted.
  double getDuration() const;
  // The episode of a podcast's media with exactly that id.
  std::optional<PodcastEpisode> getPodcastEpisode(const std::optional<std::string>& episodeId) const;

  static const ltv::store::RecordType<LocalLibraryItem>& recordType();
};
