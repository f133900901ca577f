/*
 * Gives Metadata a display name for its author and the field table that the store uses to code it
 * as an embedded record. The table ties each member to its key. "desc" is written and read under
 * the JSON key "description". title and explicit are Required and every other field is Tolerant.
 */
#include "App/Shared/records/Metadata.hpp"

#include "platform/store/Fields.hpp"

using namespace ltv::store;

std::string Metadata::authorDisplayName() const {
  // Only absence falls through: an authorName that holds an empty text is still returned as the
  // name.
  if (authorName) return *authorName;
  // The authors list is never consulted, so a record with authors but neither single-text field
  // shows "Unknown".
  if (author) return *author;
  return "Unknown";
}

const RecordType<Metadata>& Metadata::recordType() {
  // The function-local static is built once, on the first call, and every later call returns the
  // same table; C++ makes that first build safe when several threads call at once.
  static const RecordType<Metadata> type{"Metadata",
                                         Kind::Embedded,
                                         {
                                             field("title", &Metadata::title, Coding::Required),
                                             field("subtitle", &Metadata::subtitle, Coding::Tolerant),
                                             field("authors", &Metadata::authors, Coding::Tolerant),
                                             field("author", &Metadata::author, Coding::Tolerant),
                                             field("narrators", &Metadata::narrators, Coding::Tolerant),
                                             field("genres", &Metadata::genres, Coding::Tolerant),
                                             field("publishedYear", &Metadata::publishedYear, Coding::Tolerant),
                                             field("publishedDate", &Metadata::publishedDate, Coding::Tolerant),
                                             field("publisher", &Metadata::publisher, Coding::Tolerant),
                                             field("desc", &Metadata::desc, Coding::Tolerant).jsonKey("description"),
                                             field("isbn", &Metadata::isbn, Coding::Tolerant),
                                             field("asin", &Metadata::asin, Coding::Tolerant),
                                             field("language", &Metadata::language, Coding::Tolerant),
                                             field("explicit", &Metadata::explicit_, Coding::Required),
                                             field("authorName", &Metadata::authorName, Coding::Tolerant),
                                             field("authorNameLF", &Metadata::authorNameLF, Coding::Tolerant),
                                             field("narratorName", &Metadata::narratorName, Coding::Tolerant),
                                             field("seriesName", &Metadata::seriesName, Coding::Tolerant),
                                             field("feedUrl", &Metadata::feedUrl, Coding::Tolerant),
                                         }};
  // Callers get a reference to the one static table, valid for the rest of the program.
  return type;
}
