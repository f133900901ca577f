/*
 * Creates one part of a download, gives the URL it is fetched from and its MIME type, and
 * describes it to the store. The part's id is the Base64 of its destination path. Its uri is the
 * server address joined with the server path. The access token is added to that uri only when
 * transferUrl is called, using the current connection's token at that moment.
 */
#include "App/Shared/records/DownloadItemPart.hpp"

#include "App/Shared/util/Extensions.hpp"
#include "App/Shared/util/Store.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/store/Fields.hpp"

using namespace ltv::store;

namespace {

template <class T>
std::optional<T> copyOf(const std::optional<T>& record) {
  // An absent record stays absent; otherwise the copy is made through the record's JSON form.
  return record ? jsonCopy(*record) : std::nullopt;
}

}  // namespace

// Takes the strings by value and moves them into the members. Members are initialized in
// declaration order with id first, so destinationUri is Base64-encoded for id before the last
// initializer moves it into its member.
DownloadItemPart::DownloadItemPart(std::string downloadItemId, std::string filename, std::string destinationUri,
                                   std::string itemTitle, double fileSize, std::string serverPath,
                                   const std::optional<AudioTrack>& audioTrack,
                                   const std::optional<PodcastEpisode>& episode,
                                   const std::optional<EBookFile>& ebookFile)
    : id(ltv::base64Encode(destinationUri)),
      downloadItemId(std::move(downloadItemId)),
      filename(std::move(filename)),
      fileSize(fileSize),
      itemTitle(std::move(itemTitle)),
      serverPath(std::move(serverPath)),
      audioTrack(copyOf(audioTrack)),
      episode(copyOf(episode)),
      ebookFile(copyOf(ebookFile)),
      destinationUri(std::move(destinationUri)) {
  // Reads this->serverPath because the parameter of that name has already been moved from. The
  // address and path are joined with no separator added, so the path has to carry its own leading
  // slash.
  if (auto server = ::Store::serverConfig()) uri = server->address + *this->serverPath;
}

std::optional<std::string> DownloadItemPart::transferUrl() const {
  if (!uri) return std::nullopt;
  auto server = ::Store::serverConfig();
  if (!server) return std::nullopt;
  // The token is read on each call from the current connection, so a changed token is picked up
  // without rewriting the stored uri.
  std::string url = *uri + "?token=" + server->token();
  // Covers are asked for as JPEG through a second query parameter.
  if (serverPath && serverPath->ends_with("/cover")) url += "&format=jpeg";
  return url;
}

std::optional<std::string> DownloadItemPart::mimeType() const {
  if (audioTrack) return audioTrack->mimeType;
  if (episode && episode->audioTrack) return episode->audioTrack->mimeType;
  // An ebook file always yields a type, because unknown formats fall back to epub.
  if (ebookFile) return ebookFile->mimeType();
  return std::nullopt;
}

const RecordType<DownloadItemPart>& DownloadItemPart::recordType() {
  using P = DownloadItemPart;
  // fileSize, the three flags, progress and bytesDownloaded are coded as Required, while the
  // optional paths and linked records use stored().
  static const RecordType<P> type{"DownloadItemPart",
                                  Kind::Stored,
                                  {
                                      field("id", &P::id, Coding::Required).primaryKey(),
                                      field("downloadItemId", &P::downloadItemId, Coding::Tolerant),
                                      field("filename", &P::filename, Coding::Tolerant),
                                      field("fileSize", &P::fileSize, Coding::Required),
                                      field("itemTitle", &P::itemTitle, Coding::Tolerant),
                                      stored("serverPath", &P::serverPath),
                                      stored("audioTrack", &P::audioTrack),
                                      stored("episode", &P::episode),
                                      stored("ebookFile", &P::ebookFile),
                                      field("completed", &P::completed, Coding::Required),
                                      field("moved", &P::moved, Coding::Required),
                                      field("failed", &P::failed, Coding::Required),
                                      stored("uri", &P::uri),
                                      stored("destinationUri", &P::destinationUri),
                                      field("progress", &P::progress, Coding::Required),
                                      field("bytesDownloaded", &P::bytesDownloaded, Coding::Required),
                                  }};
  return type;
}
