#pragma once

#include <optional>
#include <string>

#include "App/Shared/records/AudioTrack.hpp"
#include "App/Shared/records/EBookFile.hpp"
#include "App/Shared/records/PodcastEpisode.hpp"
#include "platform/store/Record.hpp"

// One file of a download in progress: an audio track, the ebook file or the cover. Its flags only
// move forward: completed (successfully or not), then moved or failed.
struct DownloadItemPart : ltv::store::StoredObject {
  std::string id;  // Base64 of destinationUri: the transfer's description
  std::optional<std::string> downloadItemId;
  std::optional<std::string> filename;
  double fileSize = 0;  // bytes expected
  std::optional<std::string> itemTitle;
  std::optional<std::string> serverPath;  // relative to the server address
  std::optional<AudioTrack> audioTrack;
  std::optional<PodcastEpisode> episode;
  std::optional<EBookFile> ebookFile;
  bool completed = false;
  bool moved = false;
  bool failed = false;
  // The download URL without its query: the token is added only to the transfer URL, so it is
  // never stored, written to JSON or logged.
  std::optional<std::string> uri;
  std::optional<std::string> destinationUri;  // relative to the documents folder
  double progress = 0;                        // percent
  double bytesDownloaded = 0;

  DownloadItemPart() = default;
  // For the current server connection; without one, uri stays absent. The track, episode and
  // ebook file are copied through their JSON forms, a copy that cannot be made staying absent.
  DownloadItemPart(std::string downloadItemId, std::string filename, std::string destinationUri, std::string itemTitle,
                   double fileSize, std::string serverPath, const std::optional<AudioTrack>& audioTrack,
                   const std::optional<PodcastEpisode>& episode, const std::optional<EBookFile>& ebookFile);

  // The URL the transfer fetches: uri with the current connection's access token, and the JPEG
  // format for a cover. None without uri or without a current connection.
  std::optional<std::string> transferUrl() const;
  // From the track, else the episode's track, else the ebook file's format.
  std::optional<std::string> mimeType() const;

  static const ltv::store::RecordType<DownloadItemPart>& recordType();
};
