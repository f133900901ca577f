/*
 * Resolves an ebook file's content URL under the documents folder, links it to a downloaded local
 * file and maps its format to a MIME type. It also describes the file to the store, where a
 * computed contentUrl entry sits beside the stored relative path.
 */
#include "App/Shared/records/EBookFile.hpp"

#include <string_view>
#include <utility>

#include "App/Shared/records/LocalFile.hpp"
#include "App/Shared/util/Files.hpp"
#include "platform/store/Fields.hpp"

using namespace ltv::store;

std::optional<std::string> EBookFile::contentUrl() const { return itemDownloadUrlText(_contentUrl); }

// Copies the local file's id and its relative path, so contentUrl then resolves to the downloaded
// copy.
void EBookFile::setLocalFile(const LocalFile& localFile) {
  localFileId = localFile.id;
  _contentUrl = localFile._contentUrl;
}

std::string EBookFile::mimeType() const {
  // Exact names only: "EPUB" or ".pdf" fall back to epub like any unknown format.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"epub", "application/epub+zip"},           {"pdf", "application/pdf"},
      {"mobi", "application/x-mobipocket-ebook"}, {"azw3", "application/vnd.amazon.mobi8-ebook"},
      {"cbr", "application/vnd.comicbook-rar"},   {"cbz", "application/vnd.comicbook+zip"},
  };
  for (const auto& [format, type] : kTypes)
    if (ebookFormat == format) return std::string(type);
  return "application/epub+zip";
}

const RecordType<EBookFile>& EBookFile::recordType() {
  static const RecordType<EBookFile> type{
      "EBookFile",
      Kind::Embedded,
      {
          field("ino", &EBookFile::ino, Coding::Required),
          field("metadata", &EBookFile::metadata, Coding::Required),
          field("ebookFormat", &EBookFile::ebookFormat, Coding::Required),
          stored("_contentUrl", &EBookFile::_contentUrl),
          computed<EBookFile>("contentUrl", [](const EBookFile& file) { return file.contentUrl(); }),
          field("localFileId", &EBookFile::localFileId, Coding::Tolerant),
      }};
  return type;
}
