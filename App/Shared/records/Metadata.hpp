#pragma once

#include <optional>
#include <string>
#include <vector>

#include "App/Shared/records/Author.hpp"
#include "platform/store/Record.hpp"

// The descriptive metadata of a library item or a playback session.
struct Metadata {
  std::string title = "Unknown";
  std::optional<std::string> subtitle;
  std::vector<Author> authors;
  std::optional<std::string> author;
  std::vector<std::string> narrators;
  std::vector<std::string> genres;
  std::optional<std::string> publishedYear;  // text, as the server sends it
  std::optional<std::string> publishedDate;
  std::optional<std::string> publisher;
  std::optional<std::string> desc;  // JSON key "description"
  std::optional<std::string> isbn;
  std::optional<std::string> asin;
  std::optional<std::string> language;
  bool explicit_ = false;  // JSON key "explicit"
  std::optional<std::string> authorName;
  std::optional<std::string> authorNameLF;
  std::optional<std::string> narratorName;
  std::optional<std::string> seriesName;
  std::optional<std::string> feedUrl;

  // authorName, else author, else "Unknown"; the authors list plays no part.
  std::string authorDisplayName() const;

  bool operator==(const Metadata&) const = default;
  static const ltv::store::RecordType<Metadata>& recordType();
};
