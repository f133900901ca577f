/*
 * Pins down the record schema that the store is built from. Layout and TypeEntry reduce a record
 * type or a schema entry to its name, kind, key and indexed properties, so that gtest can compare
 * and print whole vectors of them; layoutOf reads these values from a record's recordType(). The
 * tests check each shared record's stored properties and the full list of stored and embedded
 * types in storeSchema(). They also check that object properties link to stored types and embed
 * the others, and that LocalPodcastEpisode encodes only its id. The last test opens a freshly
 * created store file with sqlite and checks its tables, index columns and user_version against the
 * schema.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>

#include "App/Shared/records/Author.hpp"
#include "App/Shared/records/EBookFile.hpp"
#include "App/Shared/records/FileMetadata.hpp"
#include "App/Shared/records/Folder.hpp"
#include "App/Shared/records/Library.hpp"
#include "App/Shared/records/LibraryFile.hpp"
#include "App/Shared/records/LocalFile.hpp"
#include "App/Shared/records/LocalPodcastEpisode.hpp"
#include "App/Shared/records/MediaProgress.hpp"
#include "App/Shared/records/Metadata.hpp"
#include "App/Shared/records/User.hpp"
#include "App/Shared/util/StoreSchema.hpp"
#include "platform/store/Store.hpp"
#include "tests/support/AppEnvironment.hpp"

namespace ltv::test {
namespace {

using store::Kind;

// properties keeps the schema's order, so reordering a record's fields fails the comparison.
struct Layout {
  std::string name;
  Kind kind;
  std::string primaryKey;  // empty: none
  std::vector<std::string> indexed;
  std::vector<std::string> properties;
  bool operator==(const Layout&) const = default;
};

// gtest uses this printer when two Layouts differ; the indexed list is not printed.
std::ostream& operator<<(std::ostream& out, const Layout& l) {
  out << l.name << (l.kind == Kind::Stored ? " stored" : " embedded") << " key=" << l.primaryKey << " [";
  for (const auto& p : l.properties) out << p << ' ';
  return out << ']';
}

// A type with no primary-key field leaves primaryKey empty. indexed collects the names of the
// properties flagged isIndexed, in property order.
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
  // The properties are the stored names, which can differ from the JSON keys: Metadata stores
  // desc, and EBookFile and LocalFile store _contentUrl. LocalFile is the only Stored type in this
  // list and the only one with a key.
  const std::vector<std::pair<Layout, Layout>> cases = {
      {layoutOf<FileMetadata>(),
       {"FileMetadata", Kind::Embedded, "", {}, {"filename", "ext", "path", "relPath", "size"}}},
      {layoutOf<LibraryFile>(), {"LibraryFile", Kind::Embedded, "", {}, {"ino", "metadata"}}},
      {layoutOf<EBookFile>(),
       {"EBookFile", Kind::Embedded, "", {}, {"ino", "metadata", "ebookFormat", "_contentUrl", "localFileId"}}},
      {layoutOf<LocalFile>(),
       {"LocalFile", Kind::Stored, "id", {}, {"id", "filename", "_contentUrl", "mimeType", "size"}}},
      {layoutOf<Author>(), {"Author", Kind::Embedded, "", {}, {"id", "name", "coverPath"}}},
      {layoutOf<Metadata>(),
       {"Metadata",
        Kind::Embedded,
        "",
        {},
        {"title", "subtitle", "authors", "author", "narrators", "genres", "publishedYear", "publishedDate", "publisher",
         "desc", "isbn", "asin", "language", "explicit", "authorName", "authorNameLF", "narratorName", "seriesName",
         "feedUrl"}}},
      {layoutOf<MediaProgress>(),
       {"MediaProgress",
        Kind::Embedded,
        "",
        {},
        {"id", "userId", "libraryItemId", "episodeId", "duration", "progress", "currentTime", "isFinished",
         "ebookLocation", "ebookProgress", "lastUpdate", "startedAt", "finishedAt"}}},
      {layoutOf<Folder>(), {"Folder", Kind::Embedded, "", {}, {"id", "fullPath"}}},
      {layoutOf<Library>(), {"Library", Kind::Embedded, "", {}, {"id", "name", "folders", "icon", "mediaType"}}},
      {layoutOf<User>(), {"User", Kind::Embedded, "", {}, {"id", "username", "mediaProgress"}}},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

// Unlike Layout, an absent key is std::nullopt here, and the printer shows it as "-".
struct TypeEntry {
  std::string name;
  Kind kind;
  std::optional<std::string> primaryKey;
  std::vector<std::string> indexed;
  bool operator==(const TypeEntry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TypeEntry& t) {
  out << t.name << (t.kind == Kind::Stored ? " stored" : " embedded") << " key=" << t.primaryKey.value_or("-")
      << " indexed=";
  for (const auto& i : t.indexed) out << i << ' ';
  return out;
}

TEST(RecordSchema, VersionTwentyHoldsThirteenStoredAndFourteenEmbeddedTypes) {
  // Thirteen stored types come first, then fourteen embedded ones, in storeSchema() order.
  // LibraryItem, DeviceSettings and PlayerSettings are stored without a primary key, and
  // LocalMediaProgress has four indexed properties.
  const std::vector<TypeEntry> expected = {
      {"PlaybackSession", Kind::Stored, "id", {}},
      {"LocalLibraryItem", Kind::Stored, "id", {"libraryItemId"}},
      {"LibraryItem", Kind::Stored, std::nullopt, {}},
      {"LogEntry", Kind::Stored, "id", {}},
      {"LocalFile", Kind::Stored, "id", {}},
      {"DownloadItem", Kind::Stored, "id", {"libraryItemId"}},
      {"DownloadItemPart", Kind::Stored, "id", {}},
      {"ServerConnectionConfig", Kind::Stored, "id", {"index"}},
      {"ServerConnectionConfigActiveIndex", Kind::Stored, "index", {}},
      {"LocalPodcastEpisode", Kind::Stored, "id", {"serverEpisodeId"}},
      {"DeviceSettings", Kind::Stored, std::nullopt, {}},
      {"PlayerSettings", Kind::Stored, std::nullopt, {}},
      {"LocalMediaProgress",
       Kind::Stored,
       "id",
       {"localLibraryItemId", "localEpisodeId", "libraryItemId", "episodeId"}},
      {"Folder", Kind::Embedded, std::nullopt, {}},
      {"Library", Kind::Embedded, std::nullopt, {}},
      {"User", Kind::Embedded, std::nullopt, {}},
      {"PodcastEpisode", Kind::Embedded, std::nullopt, {}},
      {"MediaProgress", Kind::Embedded, std::nullopt, {}},
      {"Chapter", Kind::Embedded, std::nullopt, {}},
      {"AudioFile", Kind::Embedded, std::nullopt, {}},
      {"AudioTrack", Kind::Embedded, std::nullopt, {}},
      {"MediaType", Kind::Embedded, std::nullopt, {}},
      {"Metadata", Kind::Embedded, std::nullopt, {}},
      {"Author", Kind::Embedded, std::nullopt, {}},
      {"EBookFile", Kind::Embedded, std::nullopt, {}},
      {"LibraryFile", Kind::Embedded, std::nullopt, {}},
      {"FileMetadata", Kind::Embedded, std::nullopt, {}},
  };
  std::vector<TypeEntry> actual;
  // Only name, kind, key and indexed take part in this comparison; property lists are checked
  // below and in the previous test.
  for (const auto& t : storeSchema()) actual.push_back({t.name, t.kind, t.primaryKey, t.indexed});
  EXPECT_EQ(actual, expected);

  // Every embedded or linked object type a property names belongs to the schema too.
  std::map<std::string, Kind> kinds;
  // The map is built from the expected list, so a property that names a type outside it fails the
  // ASSERT below.
  for (const auto& t : expected) kinds[t.name] = t.kind;
  for (const auto& t : storeSchema()) {
    for (const auto& p : t.properties) {
      // Only object-typed properties name another type.
      if (p.type != store::PropertyType::Object) continue;
      SCOPED_TRACE(t.name + "." + p.name);
      ASSERT_TRUE(kinds.count(p.objectType));
      // A property pointing at a stored type must be a link, and a property pointing at an
      // embedded type must not be.
      EXPECT_EQ(kinds[p.objectType] == Kind::Stored, p.isLink);
    }
  }
}

TEST(RecordSchema, LocalPodcastEpisodeIsCodedByItsIdAlone) {
  const auto schema = std::find_if(storeSchema().begin(), storeSchema().end(),
                                   [](const ObjectTypeSchema& t) { return t.name == "LocalPodcastEpisode"; });
  ASSERT_NE(schema, storeSchema().end());
  std::vector<std::string> names;
  for (const auto& p : schema->properties) names.push_back(p.name);
  // The schema lists all thirteen properties, even though only id is coded to JSON below.
  EXPECT_EQ(names,
            (std::vector<std::string>{"id", "index", "episode", "episodeType", "title", "subtitle", "desc", "audioFile",
                                      "audioTrack", "chapters", "duration", "size", "serverEpisodeId"}));
  LocalPodcastEpisode episode;
  episode.title = "Shown nowhere";
  episode.serverEpisodeId = "ep_1";
  // Setting title and serverEpisodeId leaves the encoding unchanged: only id is written.
  EXPECT_EQ(store::encodeJson(episode), (Json{{"id", episode.id}}));
  // Other keys are ignored on decode, so title keeps its default "Unknown".
  const auto back = store::decodeJson<LocalPodcastEpisode>(Json{{"id", "x"}, {"title", "ignored"}});
  EXPECT_EQ(back.id, "x");
  EXPECT_EQ(back.title, "Unknown");
  // id is required; an object without it throws DecodeError.
  EXPECT_THROW(store::decodeJson<LocalPodcastEpisode>(Json::object()), store::DecodeError);
  // Two default-constructed episodes get different ids.
  EXPECT_NE(LocalPodcastEpisode().id, LocalPodcastEpisode().id);
}

TEST(RecordSchema, ANewStoreFileHoldsTheTablesOfTheStoredTypes) {
  // AppEnvironment supplies the data directory in which the store creates default.store.
  AppEnvironment env;
  store::Store::open();
  // The file is then read through a separate sqlite handle rather than through the store.
  store::Store::closeIdleConnections();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((env.dataDirectory() / "default.store").c_str(), &db), SQLITE_OK);
  // The map holds an entry for every table, because operator[] below creates one even for a table
  // without index columns. Each entry lists only the columns named i_<property>, with the prefix
  // removed.
  std::map<std::string, std::vector<std::string>> indexColumns;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT m.name, c.name FROM sqlite_master m JOIN pragma_table_info(m.name) c "
                     "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name, c.cid",
                     -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) {
    auto& columns = indexColumns[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))];
    std::string column = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    // A column named i_libraryItemId, for example, is recorded as libraryItemId.
    if (column.starts_with("i_")) columns.push_back(column.substr(2));
  }
  sqlite3_finalize(s);
  std::string version;
  sqlite3_exec(
      db, "PRAGMA user_version",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = values[0];
        return 0;
      },
      &version, nullptr);
  sqlite3_close(db);
  // A new file must carry schema version 20, the version named by the schema test above.
  EXPECT_EQ(version, "20");
  // Every stored type has its table with a column per index; the store may keep further columns
  // of its own for what it queries, and a table of links ("Holder__list") per queried list.
  std::set<std::string> storedTypes;
  for (const auto& t : storeSchema()) {
    if (t.kind != Kind::Stored) continue;
    storedTypes.insert(t.name);
    // Contains allows extra columns, so only a missing index column fails.
    for (const auto& property : t.indexed) EXPECT_THAT(indexColumns[t.name], testing::Contains(property)) << t.name;
  }
  std::set<std::string> tables;
  // Names with a double underscore are link tables. They are left out so that the remaining tables
  // equal the set of stored types exactly.
  for (const auto& [name, columns] : indexColumns)
    if (name.find("__") == std::string::npos) tables.insert(name);
  EXPECT_EQ(tables, storedTypes);
  // DownloadItem__downloadItemParts must exist, so at least one link table is checked despite the
  // filter above.
  EXPECT_TRUE(indexColumns.contains("DownloadItem__downloadItemParts"));
}

}  // namespace
}  // namespace ltv::test
