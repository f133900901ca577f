#pragma once

// Builders of a record's field table:
//   field("id", &LogEntry::id, Coding::Required).primaryKey()
//   field("size", &LocalFile::size, readNumberOrText)      custom reader of the key
//   stored("_contentUrl", &LocalFile::_contentUrl)          stored, not JSON-coded
//   computed<LocalFile>("contentUrl", [](const LocalFile&) { ... })   written only
// Value types: bool, integers, float, double, std::string, records (embedded, or links when the
// record is a stored type), and std::optional / std::vector of these.

#include <cmath>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/store/Record.hpp"
#include "platform/store/Store.hpp"

namespace ltv::store {

namespace detail {

template <class M>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {
  using Inner = U;
};
template <class M>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {
  using Inner = U;
};

template <class M>
void describe(Property& p) {
  if constexpr (IsOptional<M>::value) {
    p.isOptional = true;
    describe<typename IsOptional<M>::Inner>(p);
  } else if constexpr (IsVector<M>::value) {
    p.isList = true;
    describe<typename IsVector<M>::Inner>(p);
  } else if constexpr (std::is_same_v<M, bool>) {
    p.type = PropertyType::Bool;
  } else if constexpr (std::is_integral_v<M>) {
    p.type = PropertyType::Int;
  } else if constexpr (std::is_same_v<M, float>) {
    p.type = PropertyType::Float;
  } else if constexpr (std::is_same_v<M, double>) {
    p.type = PropertyType::Double;
  } else if constexpr (std::is_same_v<M, std::string>) {
    p.type = PropertyType::String;
  } else {
    static_assert(Record<M>, "unsupported field type");
    p.type = PropertyType::Object;
    p.objectType = M::recordType().name();
    p.isLink = M::recordType().kind() == Kind::Stored;
  }
}

// JSON form of a value; a non-finite number has none.
template <class M>
Json encodeValue(const M& v) {
  if constexpr (IsOptional<M>::value) {
    return v ? encodeValue(*v) : Json(nullptr);
  } else if constexpr (IsVector<M>::value) {
    Json array = Json::array();
    for (const auto& e : v) array.push_back(encodeValue(e));
    return array;
  } else if constexpr (std::is_floating_point_v<M>) {
    if (!std::isfinite(v)) throw EncodeError("a number that is not finite has no JSON form");
    return static_cast<double>(v);
  } else if constexpr (Record<M>) {
    return M::recordType().encode(v);
  } else {
    return v;
  }
}

// Reads a JSON value of the expected type. False when the value is of another JSON type;
// a nested record that fails to decode throws DecodeError.
template <class M>
bool decodeValue(const Json& j, M& out) {
  if constexpr (IsOptional<M>::value) {
    if (j.is_null()) {
      out.reset();
      return true;
    }
    typename IsOptional<M>::Inner inner{};
    if (!decodeValue(j, inner)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (IsVector<M>::value) {
    if (!j.is_array()) return false;
    M list;
    for (const auto& e : j) {
      typename IsVector<M>::Inner inner{};
      if (!decodeValue(e, inner)) throw DecodeError("element of another type");
      list.push_back(std::move(inner));
    }
    out = std::move(list);
    return true;
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!j.is_boolean()) return false;
    out = j.get<bool>();
    return true;
  } else if constexpr (std::is_integral_v<M>) {
    // Range checks compare integers: through a double, -2^63 - 1 would pass as -2^63.
    if (j.is_number_unsigned()) {
      const auto n = j.get<std::uint64_t>();
      if (!std::in_range<M>(n)) return false;
      out = static_cast<M>(n);
      return true;
    }
    if (j.is_number_integer()) {
      const auto n = j.get<std::int64_t>();
      if (!std::in_range<M>(n)) return false;
      out = static_cast<M>(n);
      return true;
    }
    // A whole number written with a fraction part ("12.0") still reads as an integer. An integer
    // text outside 64 bits arrives here rounded, so a double at +-2^63 is out of range.
    if (j.is_number_float()) {
      const double d = j.get<double>();
      if (d != std::trunc(d) || !(std::fabs(d) < 0x1p63)) return false;
      const auto n = static_cast<std::int64_t>(d);
      if (!std::in_range<M>(n)) return false;
      out = static_cast<M>(n);
      return true;
    }
    return false;
  } else if constexpr (std::is_floating_point_v<M>) {
    if (!j.is_number()) return false;
    out = static_cast<M>(j.get<double>());
    return true;
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (!j.is_string()) return false;
    out = j.get<std::string>();
    return true;
  } else {
    if (!j.is_object()) return false;
    out = M::recordType().decode(j);
    return true;
  }
}

// JSON has no number that is not finite, so the body keeps one as a text ("NaN", "Infinity",
// "-Infinity") and reads it back unchanged.
inline std::string nonFiniteText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "Infinity" : "-Infinity";
}
inline double nonFiniteValue(const std::string& text) {
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  return std::numeric_limits<double>::quiet_NaN();
}

// Store body form: embedded records inline by property name, stored records by row.
template <class M>
Json saveValue(M& v, Transaction* tx) {
  if constexpr (IsOptional<M>::value) {
    return v ? saveValue(*v, tx) : Json(nullptr);
  } else if constexpr (IsVector<M>::value) {
    Json array = Json::array();
    for (auto& e : v) array.push_back(saveValue(e, tx));
    return array;
  } else if constexpr (std::is_floating_point_v<M>) {
    return std::isfinite(v) ? Json(static_cast<double>(v)) : Json(nonFiniteText(v));
  } else if constexpr (Record<M>) {
    if constexpr (StoredRecord<M>) {
      if (!tx) throw StoreError("a link can only be written inside a write transaction");
      return tx->saveLinked(v);
    } else {
      return M::recordType().toBody(v, tx);
    }
  } else {
    return v;
  }
}

template <class M>
void loadValue(M& out, const Json& j, Store* store) {
  if constexpr (IsOptional<M>::value) {
    if (j.is_null()) return out.reset();
    typename IsOptional<M>::Inner inner{};
    loadValue(inner, j, store);
    if constexpr (StoredRecord<typename IsOptional<M>::Inner>) {
      if (!inner.isManaged()) return out.reset();  // the linked object is gone
    }
    out = std::move(inner);
  } else if constexpr (IsVector<M>::value) {
    out.clear();
    if (!j.is_array()) return;
    for (const auto& e : j) {
      typename IsVector<M>::Inner inner{};
      loadValue(inner, e, store);
      if constexpr (StoredRecord<typename IsVector<M>::Inner>) {
        if (!inner.isManaged()) continue;
      }
      out.push_back(std::move(inner));
    }
  } else if constexpr (Record<M>) {
    if constexpr (StoredRecord<M>) {
      if (!store || !j.is_number_integer()) return;
      if (auto linked = store->objectAtRow<M>(j.get<std::int64_t>())) out = std::move(*linked);
    } else {
      if (j.is_object()) out = M::recordType().fromBody(j, store);
    }
  } else if constexpr (std::is_floating_point_v<M>) {
    if (j.is_string()) {
      out = static_cast<M>(nonFiniteValue(j.get_ref<const std::string&>()));
    } else if (!j.is_null()) {
      decodeValue(j, out);
    }
  } else {
    if (!j.is_null()) decodeValue(j, out);
  }
}

// The values whose body text is written without a tree: strings, integers, booleans.
template <class M>
constexpr bool hasBodyText() {
  if constexpr (IsOptional<M>::value) return hasBodyText<typename IsOptional<M>::Inner>();
  else return std::is_same_v<M, std::string> || std::is_integral_v<M>;
}

template <class M>
void appendBodyText(const M& v, std::string& out) {
  if constexpr (IsOptional<M>::value) {
    if (v) appendBodyText(*v, out);
    else out += "null";
  } else if constexpr (std::is_same_v<M, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    appendJsonInteger(out, static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<M>) {
    appendJsonInteger(out, static_cast<std::uint64_t>(v));
  } else {
    appendJsonString(out, v);
  }
}

template <class M>
void detachValue(M& v) {
  if constexpr (IsOptional<M>::value) {
    if (v) detachValue(*v);
  } else if constexpr (IsVector<M>::value) {
    for (auto& e : v) detachValue(e);
  } else if constexpr (Record<M>) {
    M::recordType().detach(v);
  }
}

}  // namespace detail

template <class T, class M>
FieldInfo<T> stored(std::string name, M T::*member) {
  FieldInfo<T> f;
  f.property.name = std::move(name);
  detail::describe<M>(f.property);
  f.save = [member](T& v, Transaction* tx) { return detail::saveValue(v.*member, tx); };
  f.load = [member](T& v, const Json& j, Store* s) { detail::loadValue(v.*member, j, s); };
  f.column = [member](const T& v) { return detail::encodeValue(v.*member); };
  f.detach = [member](T& v) { detail::detachValue(v.*member); };
  if constexpr (detail::hasBodyText<M>())
    f.appendBody = [member](const T& v, std::string& out) { detail::appendBodyText(v.*member, out); };
  return f;
}

// A stored property coded under the same key, read by the rules of the coding.
template <class T, class M>
FieldInfo<T> field(std::string name, M T::*member, Coding coding) {
  FieldInfo<T> f = stored(name, member);
  f.key = std::move(name);
  f.coding = coding;
  f.encode = [member](const T& v, Json& object, const std::string& key) {
    object[key] = detail::encodeValue(v.*member);
  };
  f.decode = [member, coding](T& v, const Json& object, const std::string& key) {
    auto it = object.find(key);
    bool missing = it == object.end() || it->is_null();
    if (coding == Coding::Tolerant) {
      if (missing) return;
      try {
        M value{};
        if (detail::decodeValue(*it, value)) v.*member = std::move(value);
      } catch (const DecodeError&) {
        // a nested failure leaves the default, like any other failure of a tolerant key
      }
      return;
    }
    if (missing) {
      if (coding == Coding::Required) throw DecodeError("key \"" + key + "\" is missing or null");
      return;
    }
    try {
      M value{};
      if (!detail::decodeValue(*it, value)) throw DecodeError("key \"" + key + "\" holds another JSON type");
      v.*member = std::move(value);
    } catch (const DecodeError& e) {
      if (std::string_view(e.what()).starts_with("key \"" + key)) throw;
      throw DecodeError("key \"" + key + "\": " + e.what());
    }
  };
  return f;
}

// A stored property whose key is read by its own rule: reader(object, key, member) throws
// DecodeError to fail the record.
template <class T, class M, class Reader>
requires std::invocable<Reader, const Json&, const std::string&, M&> FieldInfo<T> field(std::string name, M T::*member,
                                                                                        Reader reader) {
  FieldInfo<T> f = field(std::move(name), member, Coding::Required);
  f.decode = [member, reader](T& v, const Json& object, const std::string& key) { reader(object, key, v.*member); };
  return f;
}

// A key written from a value worked out at encoding time (any encodable type: an absent optional
// is written as null); never read back.
template <class T, class Compute>
requires std::invocable<Compute, const T&> FieldInfo<T> computed(std::string key, Compute compute) {
  FieldInfo<T> f;
  f.key = std::move(key);
  using Value = std::invoke_result_t<Compute, const T&>;
  if constexpr (detail::hasBodyText<Value>())
    f.appendComputed = [compute](const T& v, std::string& out) { detail::appendBodyText(compute(v), out); };
  f.encode = [compute = std::move(compute)](const T& v, Json& object, const std::string& k) {
    object[k] = detail::encodeValue(compute(v));
  };
  return f;
}

}  // namespace ltv::store
