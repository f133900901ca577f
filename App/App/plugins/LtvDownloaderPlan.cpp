// What a download fetches: a part for each track, the ebook file and the cover, each with its file
// name, its destination in the item's folder and the URL its transfer fetches.

#include "App/App/plugins/LtvDownloader.hpp"

#include "App/Shared/util/ApiClient.hpp"
#include "App/Shared/util/DownloadPaths.hpp"
#include "App/Shared/util/Extensions.hpp"
#include "App/Shared/util/Files.hpp"
#include "App/Shared/util/LibraryItemDownloadError.hpp"
#include "App/Shared/util/Logging.hpp"
#include "App/Shared/util/Store.hpp"
#include "platform/foundation/Base64.hpp"

using Error = LibraryItemDownloadError;
using ErrorCase = LibraryItemDownloadError::Case;

namespace {

// A file name from the server becomes a path component only when it is exactly one.
const std::string& checkedFileName(const std::string& filename) {
  // One bad name throws and fails the whole plan; only the cover's part, caught in planParts, is
  // dropped instead.
  if (!isSafePathComponent(filename)) {
    LtvDownloader::logError("Refused the file name \"" + filename + "\": it is not one path component");
    throw Error(ErrorCase::failedDownload);
  }
  return filename;
}

// Files of one name in one item (discs in folders of their own, a track called like the cover)
// each get a destination, a part id and so a local file of their own. The cover, made last,
// keeps its name; the others keep the server's where it is theirs alone.
void giveDistinctNames(std::vector<LtvDownloader::PlannedPart>& planned) {
  // The cover, if planned, goes first so that it keeps its name against a track or ebook of the
  // same name; the other parts follow in plan order.
  std::vector<std::size_t> order;  // the part of each name, in the order the names are given
  // The cover is recognised by a serverPath ending in /cover, and planParts pushes it last; track
  // parts carry an empty serverPath, and the ebook's ends in /download.
  const bool withCover = !planned.empty() && planned.back().part.serverPath.value_or("").ends_with("/cover");
  if (withCover) order.push_back(planned.size() - 1);
  for (std::size_t i = 0; i + (withCover ? 1 : 0) < planned.size(); ++i) order.push_back(i);
  std::vector<std::string> names;
  for (auto i : order) names.push_back(planned[i].part.filename.value_or(""));
  const auto distinct = distinctFileNames(names);
  for (std::size_t n = 0; n < order.size(); ++n) {
    auto& part = planned[order[n]].part;
    // A part whose name survives keeps its destination and id untouched.
    if (distinct[n] == part.filename) continue;
    const std::string& destination = *part.destinationUri;
    // Only the last path component is swapped: li1/cover.jpg with a new name n becomes li1/n. The
    // new name is checked again and may throw.
    part.destinationUri = destination.substr(0, destination.rfind('/') + 1) + checkedFileName(distinct[n]);
    part.filename = distinct[n];
    // The id follows the new destination, so parts that shared a name no longer share an id, nor a
    // transfer description.
    part.id = ltv::base64Encode(*part.destinationUri);
  }
}

}  // namespace

std::vector<AudioTrack> LtvDownloader::tracksToDownload(const LibraryItem& libraryItem,
                                                        const std::optional<PodcastEpisode>& episode) {
  std::vector<AudioTrack> tracks;
  const auto& media = libraryItem.media;
  if (libraryItem.mediaType == "book") {
    // A book without tracks but with an ebook still downloads and gives an empty list. A missing
    // media throws here too, so media is set in the loop below.
    if ((!media || media->tracks.empty()) && !(media && media->ebookFile)) throw Error(ErrorCase::noTracks);
    // A track for which jsonCopy yields nothing is skipped without an error.
    for (const auto& track : media->tracks)
      if (auto copy = jsonCopy(track)) tracks.push_back(std::move(*copy));
  } else if (libraryItem.mediaType == "podcast") {
    // A podcast download is a single episode, so it yields at most one track.
    if (!episode) throw Error(ErrorCase::podcastEpisodeNotFound);
    if (!episode->audioTrack) throw Error(ErrorCase::noTracks);
    if (auto copy = jsonCopy(*episode->audioTrack)) tracks.push_back(std::move(*copy));
  } else {
    // Any media type other than book or podcast is refused before anything is planned.
    throw Error(ErrorCase::unknownMediaType);
  }
  return tracks;
}

std::vector<LtvDownloader::PlannedPart> LtvDownloader::planParts(const std::string& downloadItemId,
                                                                 const LibraryItem& libraryItem,
                                                                 const std::vector<AudioTrack>& tracks,
                                                                 const std::optional<PodcastEpisode>& episode) {
  const auto& media = libraryItem.media;
  std::vector<PlannedPart> planned;
  // The order (tracks, then ebook, then cover) matters: giveDistinctNames looks for the cover at
  // the end.
  for (const auto& track : tracks) planned.push_back(createTrackPartTask(downloadItemId, libraryItem, track, episode));
  if (media && media->ebookFile) planned.push_back(createEbookPartTask(downloadItemId, libraryItem, *media->ebookFile));
  // An empty coverPath counts as no cover.
  if (media && media->coverPath && !media->coverPath->empty()) {
    try {
      planned.push_back(createCoverPartTask(downloadItemId, libraryItem));
    } catch (const std::exception&) {
      // the download goes on without its cover
    }
  }
  giveDistinctNames(planned);
  return planned;
}

LtvDownloader::PlannedPart LtvDownloader::createTrackPartTask(const std::string& downloadItemId,
                                                              const LibraryItem& libraryItem, const AudioTrack& track,
                                                              const std::optional<PodcastEpisode>& episode) {
  // Only the URL without its query is logged.
  logInfo("TRACK " + withoutQuery(track.contentUrl.value_or("")));
  // A track's file name and size come from its metadata, so a track without metadata fails the
  // plan.
  if (!track.metadata) throw Error(ErrorCase::noMetadata);
  const std::string& filename = checkedFileName(track.metadata->filename);
  std::string url = trackDownloadUrl(track, libraryItem);
  const std::string destination = createLibraryItemFolder(libraryItem) + "/" + filename;
  // The title falls back to Unknown. The server path is left empty; this part's URL is the one
  // trackDownloadUrl built above.
  DownloadItemPart part(downloadItemId, filename, destination, track.title.value_or("Unknown"), track.metadata->size,
                        "", track, episode, std::nullopt);
  return {std::move(part), std::move(url)};
}

LtvDownloader::PlannedPart LtvDownloader::createEbookPartTask(const std::string& downloadItemId,
                                                              const LibraryItem& libraryItem,
                                                              const EBookFile& ebookFile) {
  // Without metadata, the name is made from the format (format epub gives ebook.epub) and the size
  // below is 0.
  const std::string filename =
      checkedFileName(ebookFile.metadata ? ebookFile.metadata->filename : "ebook." + ebookFile.ebookFormat);
  const std::string destination = createLibraryItemFolder(libraryItem) + "/" + filename;
  DownloadItemPart part(downloadItemId, filename, destination, filename,
                        ebookFile.metadata ? ebookFile.metadata->size : 0,
                        "/api/items/" + ApiClient::escapedId(libraryItem.id) + "/file/" +
                            ApiClient::escapedId(ebookFile.ino) + "/download",
                        std::nullopt, std::nullopt, ebookFile);
  // The part's transferUrl gives the URL to fetch; when it gives none, the plan fails.
  auto url = part.transferUrl();
  if (!url) throw Error(ErrorCase::failedDownload);
  return {std::move(part), std::move(*url)};
}

LtvDownloader::PlannedPart LtvDownloader::createCoverPartTask(const std::string& downloadItemId,
                                                              const LibraryItem& libraryItem) {
  const std::string filename = kCoverFileName;
  const std::string destination = createLibraryItemFolder(libraryItem) + "/" + filename;
  double size = 0;
  // media is dereferenced unchecked; planParts calls this only when media has a non-empty
  // coverPath.
  const auto& coverPath = libraryItem.media->coverPath;
  // The size is that of the first library file whose metadata path equals coverPath, or 0 when
  // none matches.
  for (const auto& file : libraryItem.libraryFiles) {
    if (file.metadata && file.metadata->path == coverPath) {
      size = file.metadata->size;
      break;
    }
  }
  DownloadItemPart part(downloadItemId, filename, destination, "cover", size,
                        "/api/items/" + ApiClient::escapedId(libraryItem.id) + "/cover", std::nullopt, std::nullopt,
                        std::nullopt);
  auto url = part.transferUrl();
  // planParts catches this throw for the cover alone.
  if (!url) throw Error(ErrorCase::failedDownload);
  return {std::move(part), std::move(*url)};
}

std::string LtvDownloader::trackDownloadUrl(const AudioTrack& track, const LibraryItem& libraryItem) {
  // The file's ino is found by matching the track's metadata path, among the book's audioFiles or
  // each episode's audioFile. The first match wins, and with no match the ino stays empty.
  const std::string path = track.metadata ? track.metadata->path : std::string();
  std::string ino;
  if (const auto& media = libraryItem.media) {
    if (libraryItem.mediaType != "podcast") {
      for (const auto& file : media->audioFiles) {
        if (file.metadata && file.metadata->path == path) {
          ino = file.ino;
          break;
        }
      }
    } else {
      for (const auto& episode : media->episodes) {
        if (episode.audioFile && episode.audioFile->metadata && episode.audioFile->metadata->path == path) {
          ino = episode.audioFile->ino;
          break;
        }
      }
    }
  }
  // Only the current server is used; without one, both the address and the token are empty
  // strings.
  const auto server = ::Store::serverConfig();
  const std::string address = server ? server->address : std::string();
  const std::string token = server ? server->token() : std::string();
  // The shape is address/api/items/<escaped id>/file/<escaped ino>/download?token=<token>, so the
  // result carries the token and must not be logged.
  return address + "/api/items/" + ApiClient::escapedId(libraryItem.id) + "/file/" + ApiClient::escapedId(ino) +
         "/download?token=" + token;
}

std::string LtvDownloader::createLibraryItemFolder(const LibraryItem& libraryItem) {
  logInfo("ITEM DIR " + libraryItem.id);
  // The id names a folder directly under the documents folder: it must be one component.
  if (!isSafePathComponent(libraryItem.id) || !itemDownloadFolder(libraryItem.id)) {
    // The id is checked as one path component before itemDownloadFolder sees it; either failure
    // fails the plan.
    logError("Failed to CREATE LI DIRECTORY " + libraryItem.id);
    throw Error(ErrorCase::failedDirectory);
  }
  return libraryItem.id;
}
