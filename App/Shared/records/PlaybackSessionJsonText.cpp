#include "App/Shared/records/PlaybackSessionJsonText.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "App/Shared/records/PlaybackSession.hpp"
#include "platform/store/JsonText.hpp"

using namespace ltv::store;

namespace {

// What the computed keys ("isLocal", "localMediaProgressId") read of the session.
const std::initializer_list<std::string_view> kReadByComputedKeys = {"episodeId", "localLibraryItem"};

bool isReadByComputedKeys(std::string_view name) {
  return std::ranges::find(kReadByComputedKeys, name) != kReadByComputedKeys.end();
}

// Whether a body's value is already the JSON form of its property. The body keeps a number that is
// not finite as a text, which the JSON form has none for; an embedded record has its own body form
// and a link is a row.
bool isItsJsonText(const Property& property, std::string_view text) {
  if (text == "null") return property.isOptional && !property.isList;
  if (property.isList) return text == "[]";
  switch (property.type) {
    case PropertyType::String: return text.front() == '"';
    case PropertyType::Bool: return text == "true" || text == "false";
    case PropertyType::Int:
    case PropertyType::Float:
    case PropertyType::Double: return text.front() == '-' || std::isdigit(static_cast<unsigned char>(text.front()));
    case PropertyType::Object: return false;
  }
  return false;
}

// Members come in the order of the fields that wrote them: the next one is nearly always it.
class MemberCursor {
 public:
  explicit MemberCursor(const BodyMembers& members) : members_(members) {}
  std::optional<std::string_view> find(std::string_view name) {
    if (next_ < members_.size() && members_[next_].name == name) return members_[next_++].value;
    return member(members_, name);
  }

 private:
  const BodyMembers& members_;
  std::size_t next_ = 0;
};

}  // namespace

PlaybackSessionJsonText::PlaybackSessionJsonText(Store& store)
    : store_(store), deviceInfo_(deviceInfoJson(PlaybackSession::deviceInfo()).dump()) {}

void PlaybackSessionJsonText::append(const BodyMembers& members, std::string& out) const {
  PlaybackSession loaded;  // the values that go through their field's coding
  loadMembers(loaded, members, kReadByComputedKeys, &store_);
  MemberCursor cursor(members);
  out += '{';
  bool first = true;
  for (const auto& f : PlaybackSession::recordType().fields()) {
    if (!f.isCoded()) continue;
    if (!first) out += ',';
    first = false;
    // Keys are identifiers: nothing in them to escape.
    out += '"';
    out += f.key;
    out += "\":";
    if (f.key == "deviceInfo") {
      out += deviceInfo_;
      continue;
    }
    if (f.isStored()) {
      const auto text = cursor.find(f.property.name);
      if (text && isItsJsonText(f.property, *text)) {
        out += *text;
        continue;
      }
      if (text && !isReadByComputedKeys(f.property.name)) f.load(loaded, memberValue(*text), &store_);
    }
    if (f.appendComputed) {
      f.appendComputed(loaded, out);
      continue;
    }
    ltv::Json one = ltv::Json::object();
    f.encode(loaded, one, f.key);
    appendJsonValue(out, one.begin().value());
  }
  out += '}';
}
