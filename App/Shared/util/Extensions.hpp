#pragma once

// Helpers shared by the records and the plug-ins: dictionary forms, record arguments of plug-in
// calls, detached and JSON copies, and the write steps that many transactions run.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/Json.hpp"
#include "platform/shell/PluginCall.hpp"
#include "platform/store/Record.hpp"
#include "platform/store/Store.hpp"

// The failure of toDictionary for a value whose JSON form is not an object; it has no text.
struct NotADictionary : std::runtime_error {
  NotADictionary() : std::runtime_error("") {}
};

// The record's JSON form as a dictionary. Throws EncodeError (a number that is not finite).
template <ltv::store::Record T>
ltv::Json toDictionary(const T& value) {
  return ltv::store::encodeJson(value);
}

// An absent value has no dictionary: throws NotADictionary.
template <ltv::store::Record T>
ltv::Json toDictionary(const std::optional<T>& value) {
  if (!value) throw NotADictionary();
  return toDictionary(*value);
}

namespace extensions_detail {
void logJsonFailure(const std::string& key);
}

// The call's object argument under the key, decoded as a T. None when the argument is absent or
// not an object (silently), and when it does not decode (after logging).
template <ltv::store::Record T>
std::optional<T> getJson(const ltv::shell::PluginCall& call, const std::string& key) {
  auto object = call.getObject(key);
  if (!object) return std::nullopt;
  try {
    return ltv::store::decodeJson<T>(*object);
  } catch (const std::exception&) {
    extensions_detail::logJsonFailure(key);
    return std::nullopt;
  }
}

// An unmanaged copy of a stored object: it keeps every value, embedded objects included, and
// neither it nor any stored object it links to belongs to a store.
template <ltv::store::StoredRecord T>
T detached(const T& object) {
  T copy = object;
  T::recordType().detach(copy);
  return copy;
}

template <ltv::store::StoredRecord T>
std::vector<T> detached(const std::vector<T>& objects) {
  std::vector<T> copies;
  copies.reserve(objects.size());
  for (const auto& o : objects) copies.push_back(detached(o));
  return copies;
}

// A list the caller gives up is detached in place.
template <ltv::store::StoredRecord T>
std::vector<T> detached(std::vector<T>&& objects) {
  for (auto& o : objects) T::recordType().detach(o);
  return std::move(objects);
}

// A deep copy through the record's JSON form; none when either way fails. Only what the JSON form
// carries reaches the copy.
template <ltv::store::Record T>
std::optional<T> jsonCopy(const T& record) {
  try {
    return ltv::store::decodeJson<T>(ltv::store::encodeJson(record));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Inside the caller's write transaction on the object's own store; an unmanaged object is left
// alone.
template <ltv::store::StoredRecord T>
void deleteStoredObject(ltv::store::Transaction& tx, const T& object) {
  tx.remove(object);
}

// The add-or-update step: adds the object, or writes its fields over the stored object with the
// same primary key.
template <ltv::store::StoredRecord T>
void addOrUpdate(ltv::store::Transaction& tx, T& object) {
  tx.addOrUpdate(object);
}
