#include "App/Shared/records/LocalFile.hpp"

#include "App/Shared/util/Files.hpp"
#include "platform/foundation/Uuid.hpp"
#include "platform/store/Fields.hpp"

using namespace ltv::store;

LocalFile::LocalFile() : id(ltv::newUuid()) {}

std::optional<std::string> LocalFile::contentUrl() const { return itemDownloadUrlText(_contentUrl); }

const RecordType<LocalFile>& LocalFile::recordType() {
  static const RecordType<LocalFile> type{
      "LocalFile",
      Kind::Stored,
      {
          field("id", &LocalFile::id, Coding::Required).primaryKey(),
          field("filename", &LocalFile::filename, Coding::Tolerant),
          stored("_contentUrl", &LocalFile::_contentUrl),
          // The web application gets an absolute URL; a folder that cannot be made gives null.
          computed<LocalFile>("contentUrl", [](const LocalFile& file) { return file.contentUrl(); }),
          field("mimeType", &LocalFile::mimeType, Coding::Tolerant),
          field("size", &LocalFile::size, Coding::Required),
          // The web application reads the file name under this key too.
          computed<LocalFile>("basePath", [](const LocalFile& file) { return file.filename; }),
      }};
  return type;
}
