#pragma once

// The record mechanism: a record is a plain struct plus one table of its fields. That table
// drives the store body, the schema, the JSON coding and the dictionary forms; no record
// hand-writes any of them.

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/Json.hpp"
#include "platform/store/JsonText.hpp"

namespace ltv::store {

class Store;
class Transaction;

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct EncodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How a JSON key is read.
enum class Coding {
  Required,         // missing, null or another type fails the whole record
  Tolerant,         // any failure leaves the default; for a list: one bad element empties it
  PresentOrAbsent,  // missing or null is absent; another type fails the whole record
};

enum class Kind { Stored, Embedded };

enum class PropertyType { Bool, Int, Float, Double, String, Object };

// One property of a type's schema, as the store sees it.
struct Property {
  std::string name;
  PropertyType type = PropertyType::String;
  bool isList = false;
  bool isOptional = false;
  std::string objectType;  // for Object: the embedded or linked type's name
  bool isLink = false;     // the object is a stored (top-level) object held by reference
  bool isPrimaryKey = false;
  bool isIndexed = false;
};

// Base of every stored (top-level) type: the identity of the object in the store that read it.
// A value without a row is unmanaged; a frozen copy is the value itself.
struct StoredObject {
  std::optional<std::int64_t> storeRow;
  bool isManaged() const { return storeRow.has_value(); }
};

// One entry of a record's field table. An entry with an empty property name is a computed
// JSON key (written only); one with an empty key is stored but not coded.
template <class T>
struct FieldInfo {
  Property property;
  std::string key;
  Coding coding = Coding::Required;

  // Both get the key, since jsonKey() may rename it after the builder made them.
  std::function<void(const T&, Json& object, const std::string& key)> encode;
  std::function<void(T&, const Json& object, const std::string& key)> decode;
  std::function<Json(T&, Transaction*)> save;
  std::function<void(T&, const Json&, Store*)> load;
  std::function<Json(const T&)> column;  // primary-key and index column value
  std::function<void(T&)> detach;        // forgets the store identity of linked objects
  // Write the body value, and the JSON value of a computed key, as text, for values that need no
  // tree (strings, integers, booleans, optional ones); unset for the others.
  std::function<void(const T&, std::string&)> appendBody;
  std::function<void(const T&, std::string&)> appendComputed;

  bool isStored() const { return !property.name.empty(); }
  bool isCoded() const { return !key.empty(); }

  FieldInfo&& primaryKey() && {
    property.isPrimaryKey = true;
    return std::move(*this);
  }
  FieldInfo&& indexed() && {
    property.isIndexed = true;
    return std::move(*this);
  }
  // Kept in a column of its own so that the store can query it, without being an index of the
  // schema; a list of links gets a table of its links instead, so the holder of a linked object
  // is found without reading every body.
  FieldInfo&& queried() && {
    isQueried = true;
    return std::move(*this);
  }
  bool isQueried = false;
  // The key is not written while skip(value) holds (an absent value, a number that is not one).
  FieldInfo&& leftOutWhen(std::function<bool(const T&)> skip) && {
    encode = [write = std::move(encode), skip = std::move(skip)](const T& v, Json& object, const std::string& k) {
      if (!skip(v)) write(v, object, k);
    };
    appendComputed = nullptr;  // the key may be left out
    return std::move(*this);
  }
  // The JSON key differs from the property name.
  FieldInfo&& jsonKey(std::string name) && {
    key = std::move(name);
    return std::move(*this);
  }
};

template <class T>
class RecordType {
 public:
  RecordType(std::string name, Kind kind, std::vector<FieldInfo<T>> fields)
      : name_(std::move(name)), kind_(kind), fields_(std::move(fields)) {
    for (const auto& f : fields_) {
      if (!f.isStored()) continue;
      properties_.push_back(f.property);
      hasBodyText_ = hasBodyText_ && f.appendBody;
      std::string key;
      appendJsonString(key, f.property.name);
      bodyKeys_.push_back(std::move(key += ':'));
      if (f.property.isPrimaryKey) primaryKey_ = &f - fields_.data();
      if (f.property.isIndexed || (f.isQueried && !f.property.isLink)) columns_.push_back(&f - fields_.data());
    }
  }

  const std::string& name() const { return name_; }
  Kind kind() const { return kind_; }
  const std::vector<FieldInfo<T>>& fields() const { return fields_; }
  const std::vector<Property>& properties() const { return properties_; }
  const FieldInfo<T>* primaryKeyField() const { return primaryKey_ ? &fields_[*primaryKey_] : nullptr; }
  // The fields kept in columns of their own: the indexed ones and the queried ones.
  std::vector<const FieldInfo<T>*> columnFields() const {
    std::vector<const FieldInfo<T>*> out;
    out.reserve(columns_.size());
    for (auto i : columns_) out.push_back(&fields_[i]);
    return out;
  }

  // JSON form: every coding key in table order.
  Json encode(const T& value) const {
    Json object = Json::object();
    for (const auto& f : fields_)
      if (f.isCoded()) f.encode(value, object, f.key);
    return object;
  }

  // Starts from a default-made record and reads every coding key; throws DecodeError.
  T decode(const Json& json) const {
    if (!json.is_object()) throw DecodeError(name_ + ": expected an object");
    T value{};
    for (const auto& f : fields_)
      if (f.isCoded() && f.decode) f.decode(value, json, f.key);
    return value;
  }

  // Store body: every stored property by name. Links are written through the transaction.
  Json toBody(T& value, Transaction* tx) const {
    Json body = Json::object();
    for (const auto& f : fields_)
      if (f.isStored()) body[f.property.name] = f.save(value, tx);
    return body;
  }

  // The store body's JSON text, as toBody(value, tx).dump() gives it; written directly when every
  // stored property can be.
  std::string bodyText(T& value, Transaction* tx) const {
    if (!hasBodyText_) return toBody(value, tx).dump();
    std::string out = "{";
    std::size_t stored = 0;
    for (const auto& f : fields_) {
      if (!f.isStored()) continue;
      if (stored) out += ',';
      out += bodyKeys_[stored++];
      f.appendBody(value, out);
    }
    return out += '}';
  }

  // Forgets the store identity of the value and of every stored object it links to, at any depth.
  void detach(T& value) const {
    if constexpr (std::derived_from<T, StoredObject>) value.storeRow.reset();
    for (const auto& f : fields_)
      if (f.detach) f.detach(value);
  }

  // A property missing from the body (new to the schema) keeps the record's default.
  T fromBody(const Json& body, Store* store) const {
    T value{};
    for (const auto& f : fields_) {
      if (!f.isStored()) continue;
      auto it = body.find(f.property.name);
      if (it != body.end()) f.load(value, *it, store);
    }
    return value;
  }

 private:
  std::string name_;
  Kind kind_;
  std::vector<FieldInfo<T>> fields_;
  std::vector<Property> properties_;
  std::optional<std::size_t> primaryKey_;
  std::vector<std::size_t> columns_;
  bool hasBodyText_ = true;
  std::vector<std::string> bodyKeys_;  // of the stored properties, in order: "name":
};

// A record type declares `static const RecordType<T>& recordType();`.
template <class T>
concept Record = requires {
  { T::recordType() } -> std::same_as<const RecordType<T>&>;
};

template <class T>
concept StoredRecord = Record<T> && std::derived_from<T, StoredObject>;

template <Record T>
Json encodeJson(const T& value) {
  return T::recordType().encode(value);
}

template <Record T>
T decodeJson(const Json& json) {
  return T::recordType().decode(json);
}

}  // namespace ltv::store
