/*
 * Supplies one JSON document per shared record type, parsed or built anew on each call, so a test
 * can change its copy freely. Several documents are built from others: libraryFileDocument embeds
 * fileMetadataDocument, and libraryDocument embeds folderDocument plus a second, plainer folder.
 * userDocument holds three variants of mediaProgressDocument, so a change to one sample also
 * changes the documents built from it.
 */
#pragma once

// Documents as the media server sends them, extra keys included, for the record tests.

#include "platform/foundation/Json.hpp"

namespace ltv::test {

inline Json fileMetadataDocument() {
  // mtimeMs, ctimeMs and birthtimeMs are not among FileMetadata's stored properties, which the
  // schema test lists.
  return Json::parse(R"({
    "filename": "The Long Road - 01.mp3",
    "ext": ".mp3",
    "path": "/audiobooks/Jane Doe/The Long Road/The Long Road - 01.mp3",
    "relPath": "The Long Road - 01.mp3",
    "size": 48213957,
    "mtimeMs": 1700000000000,
    "ctimeMs": 1700000001000,
    "birthtimeMs": 0
  })");
}

inline Json libraryFileDocument() {
  // ino is sent as a string. isSupplementary, addedAt and fileType are not stored by LibraryFile.
  return Json{{"ino", "649644248522215267"},
              {"metadata", fileMetadataDocument()},
              {"isSupplementary", false},
              {"addedAt", 1700000002000},
              {"fileType", "audio"}};
}

inline Json ebookFileDocument() {
  // The nested size is written as 1048576.0, a float, unlike the integer size in
  // fileMetadataDocument.
  return Json::parse(R"({
    "ino": "649644248522215301",
    "metadata": {"filename": "The Long Road.epub", "ext": ".epub",
                 "path": "/audiobooks/Jane Doe/The Long Road/The Long Road.epub",
                 "relPath": "The Long Road.epub", "size": 1048576.0},
    "ebookFormat": "epub",
    "addedAt": 1700000002000,
    "updatedAt": 1700000003000
  })");
}

inline Json localFileDocument() {
  // The record stores contentUrl as _contentUrl, and basePath is not among its properties.
  return Json::parse(R"({
    "id": "li_8f3a_VGhlIExvbmcgUm9hZC5lcHVi",
    "filename": "The Long Road.epub",
    "contentUrl": "file:///elsewhere/li_8f3a/The%20Long%20Road.epub",
    "mimeType": "application/epub+zip",
    "size": 1048576,
    "basePath": "The Long Road.epub"
  })");
}

inline Json authorDocument() {
  return Json::parse(R"({"id": "aut_z3leimgybl7uf3y4ab", "name": "Jane Doe",
                         "coverPath": "/metadata/authors/aut_z3leimgybl7uf3y4ab.jpg",
                         "addedAt": 1650621073750})");
}

inline Json metadataDocument() {
  // The first author has no coverPath key and the second has null. publishedDate and feedUrl are
  // null, and description fills the desc field. titleIgnorePrefix and series are not stored.
  return Json::parse(R"({
    "title": "The Long Road",
    "titleIgnorePrefix": "Long Road, The",
    "subtitle": "A Walking Tale",
    "authors": [{"id": "aut_z3leimgybl7uf3y4ab", "name": "Jane Doe"},
                {"id": "aut_p9q8r7", "name": "John Roe", "coverPath": null}],
    "author": "Jane Doe, John Roe",
    "narrators": ["Sam Reader", "Alex Voice"],
    "series": [{"id": "ser_1", "name": "Roads", "sequence": "1"}],
    "genres": ["Travel", "Memoir"],
    "publishedYear": "2019",
    "publishedDate": null,
    "publisher": "Footpath Press",
    "description": "Two friends walk across a continent.",
    "isbn": "9780000000001",
    "asin": "B000000001",
    "language": "English",
    "explicit": false,
    "authorName": "Jane Doe, John Roe",
    "authorNameLF": "Doe, Jane, Roe, John",
    "narratorName": "Sam Reader, Alex Voice",
    "seriesName": "Roads #1",
    "feedUrl": null
  })");
}

inline Json mediaProgressDocument() {
  // currentTime, lastUpdate and startedAt are integers here, so re-encoding shows them as floats.
  // mediaItemId, mediaItemType and hideFromContinueListening are not stored.
  return Json::parse(R"({
    "id": "li_8f3a-ep_77",
    "userId": "usr_1",
    "libraryItemId": "li_8f3a",
    "episodeId": "ep_77",
    "mediaItemId": "pod_12",
    "mediaItemType": "podcastEpisode",
    "duration": 3600.5,
    "progress": 0.25,
    "currentTime": 900,
    "isFinished": false,
    "hideFromContinueListening": false,
    "ebookLocation": "epubcfi-6-4-2-1",
    "ebookProgress": 0.1,
    "lastUpdate": 1700000005000,
    "startedAt": 1699000000000,
    "finishedAt": null
  })");
}

inline Json folderDocument() {
  return Json::parse(R"({"id": "fol_1", "fullPath": "/audiobooks", "libraryId": "lib_1",
                         "addedAt": 1650000000000})");
}

inline Json libraryDocument() {
  // The second folder has only id and fullPath, without the libraryId and addedAt of the first.
  return Json{{"id", "lib_1"},
              {"name", "Audiobooks"},
              {"folders", {folderDocument(), {{"id", "fol_2"}, {"fullPath", "/more audiobooks"}}}},
              {"displayOrder", 1},
              {"icon", "books"},
              {"mediaType", "book"},
              {"provider", "google"}};
}

inline Json userDocument() {
  // The second progress entry gets another id and item and loses episodeId; the third gets another
  // id and gives currentTime as the text "12.5".
  Json second = mediaProgressDocument();
  second["id"] = "li_9b2c";
  second["libraryItemId"] = "li_9b2c";
  second.erase("episodeId");
  Json third = mediaProgressDocument();
  third["id"] = "li_1d4e";
  third["currentTime"] = "12.5";
  // type and isActive are not among User's stored properties.
  return Json{{"id", "usr_1"},
              {"username", "reader"},
              {"type", "user"},
              {"mediaProgress", {mediaProgressDocument(), second, third}},
              {"isActive", true}};
}

}  // namespace ltv::test
