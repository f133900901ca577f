#include <gtest/gtest.h>

#include "App/Shared/records/Author.hpp"
#include "App/Shared/records/EBookFile.hpp"
#include "App/Shared/records/FileMetadata.hpp"
#include "App/Shared/records/Folder.hpp"
#include "App/Shared/records/Library.hpp"
#include "App/Shared/records/LibraryFile.hpp"
#include "App/Shared/records/LocalFile.hpp"
#include "App/Shared/records/MediaProgress.hpp"
#include "App/Shared/records/Metadata.hpp"
#include "App/Shared/records/User.hpp"

namespace ltv::test {
namespace {

using store::Kind;

struct Layout {
  std::string name;
  Kind kind;
  std::string primaryKey;  // empty: none
  std::vector<std::string> indexed;
  std::vector<std::string> properties;
  bool operator==(const Layout&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Layout& l) {
  out << l.name << (l.kind == Kind::Stored ? " stored" : " embedded") << " key=" << l.primaryKey << " [";
  for (const auto& p : l.properties) out << p << ' ';
  return out << ']';
}

template <store::Record T>
Layout layoutOf() {
  const auto& type = T::recordType();
  Layout l{type.name(), type.kind(), {}, {}, {}};
  if (const auto* pk = type.primaryKeyField()) l.primaryKey = pk->property.name;
  for (const auto& p : type.properties()) {
    l.properties.push_back(p.name);
    if (p.isIndexed) l.indexed.push_back(p.name);
  }
  return l;
}

TEST(RecordSchema, TypesKeysAndStoredProperties) {
  const std::vector<std::pair<Layout, Layout>> cases = {
      {layoutOf<FileMetadata>(),
       {"FileMetadata", Kind::Embedded, "", {}, {"filename", "ext", "path", "relPath", "size"}}},
      {layoutOf<LibraryFile>(), {"LibraryFile", Kind::Embedded, "", {}, {"ino", "metadata"}}},
      {layoutOf<EBookFile>(),
       {"EBookFile", Kind::Embedded, "", {},
        {"ino", "metadata", "ebookFormat", "_contentUrl", "localFileId"}}},
      {layoutOf<LocalFile>(),
       {"LocalFile", Kind::Stored, "id", {}, {"id", "filename", "_contentUrl", "mimeType", "size"}}},
      {layoutOf<Author>(), {"Author", Kind::Embedded, "", {}, {"id", "name", "coverPath"}}},
      {layoutOf<Metadata>(),
       {"Metadata", Kind::Embedded, "", {},
        {"title", "subtitle", "authors", "author", "narrators", "genres", "publishedYear", "publishedDate",
         "publisher", "desc", "isbn", "asin", "language", "explicit", "authorName", "authorNameLF",
         "narratorName", "seriesName", "feedUrl"}}},
      {layoutOf<MediaProgress>(),
       {"MediaProgress", Kind::Embedded, "", {},
        {"id", "userId", "libraryItemId", "episodeId", "duration", "progress", "currentTime", "isFinished",
         "ebookLocation", "ebookProgress", "lastUpdate", "startedAt", "finishedAt"}}},
      {layoutOf<Folder>(), {"Folder", Kind::Embedded, "", {}, {"id", "fullPath"}}},
      {layoutOf<Library>(),
       {"Library", Kind::Embedded, "", {}, {"id", "name", "folders", "icon", "mediaType"}}},
      {layoutOf<User>(), {"User", Kind::Embedded, "", {}, {"id", "username", "mediaProgress"}}},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace ltv::test
