/*
 * Declares small sample records for the store tests. Each record builds its schema once, as a
 * static RecordType listing field, stored and computed entries in table order. The Coding given to
 * a field decides how decoding treats a missing or ill-typed key. Mark is embedded inside Note,
 * while Attachment, Note, Line and Setting are stored types; Note combines every coding with a
 * computed value, an indexed field and a queried list of Attachments.
 */
#pragma once

// Small records that exercise every kind of field the record mechanism offers.

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Uuid.hpp"
#include "platform/store/Fields.hpp"

namespace ltv::store::sample {

struct Mark {
  std::string title;
  double at = 0;
  // The function-local static is built on the first call and shared by every later call.
  static const RecordType<Mark>& recordType() {
    static const RecordType<Mark> type{"Mark",
                                       Kind::Embedded,
                                       {
                                           field("title", &Mark::title, Coding::Required),
                                           field("at", &Mark::at, Coding::Required),
                                       }};
    return type;
  }
  // Defaulted equality lets tests compare whole lists and optionals of marks.
  bool operator==(const Mark&) const = default;
};

struct Attachment : StoredObject {
  // Every new Attachment gets a fresh key from newUuid, so attachments made by resize are distinct
  // objects.
  std::string id = newUuid();
  std::string name;
  static const RecordType<Attachment>& recordType() {
    static const RecordType<Attachment> type{"Attachment",
                                             Kind::Stored,
                                             {
                                                 field("id", &Attachment::id, Coding::Required).primaryKey(),
                                                 field("name", &Attachment::name, Coding::Tolerant),
                                             }};
    return type;
  }
};

struct Note : StoredObject {
  std::string id = newUuid();
  std::int64_t count = 0;
  std::optional<std::string> tag;
  std::optional<std::string> label;
  std::vector<Mark> marks;
  std::optional<Mark> main;
  // Kept under the name "_path"; the computed "path" entry below derives "/abs/" plus this text
  // from it, or null when it is empty.
  std::string _path;
  bool flag = true;
  std::optional<std::string> group;
  std::vector<Attachment> attachments;

  static const RecordType<Note>& recordType() {
    // Table order here fixes the order of the encoded keys and of properties().
    static const RecordType<Note> type{
        "Note",
        Kind::Stored,
        {
            field("id", &Note::id, Coding::Required).primaryKey(),
            field("count", &Note::count, Coding::Required),
            field("tag", &Note::tag, Coding::Tolerant),
            field("label", &Note::label, Coding::PresentOrAbsent),
            field("marks", &Note::marks, Coding::Tolerant),
            field("main", &Note::main, Coding::Tolerant),
            stored("_path", &Note::_path),
            computed<Note>("path",
                           [](const Note& n) { return n._path.empty() ? Json(nullptr) : Json("/abs/" + n._path); }),
            field("flag", &Note::flag, Coding::Tolerant),
            field("group", &Note::group, Coding::Tolerant).indexed(),
            stored("attachments", &Note::attachments).queried(),
        }};
    return type;
  }
};

// A stored type of texts, integers and booleans only: its body is written without a tree.
struct Line : StoredObject {
  std::string id = newUuid();
  std::string text;
  std::int64_t at = 0;
  bool seen = false;
  std::optional<std::string> note;
  std::optional<int> level;
  // An unsigned 32-bit field, so the direct body writer is tested at its largest value.
  std::uint32_t size = 0;
  static const RecordType<Line>& recordType() {
    static const RecordType<Line> type{"Line",
                                       Kind::Stored,
                                       {
                                           field("id", &Line::id, Coding::Required).primaryKey(),
                                           field("text", &Line::text, Coding::Required),
                                           field("at", &Line::at, Coding::Required).queried(),
                                           field("seen", &Line::seen, Coding::Required),
                                           field("note", &Line::note, Coding::PresentOrAbsent),
                                           stored("level", &Line::level),
                                           field("size", &Line::size, Coding::Required),
                                       }};
    return type;
  }
};

// A stored type without a primary key: identity is the row.
struct Setting : StoredObject {
  // rate is the only entry, so the table's pk column is left to the store.
  double rate = 1.0;
  static const RecordType<Setting>& recordType() {
    static const RecordType<Setting> type{"Setting",
                                          Kind::Stored,
                                          {
                                              stored("rate", &Setting::rate),
                                          }};
    return type;
  }
};

}  // namespace ltv::store::sample
