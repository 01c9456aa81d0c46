// How the model records (server/graph/model/models.h) meet the GraphQL
// runtime: each record type has one table, in tables.h, that pairs every field
// of its schema type with a getter, and both ways a record is answered come
// from that table:
//   - field by field, as a query selects them (graphql::Record): a resolver
//     hands the record over as it is and no JSON object is built for it;
//   - as a whole JSON object, for lists and for a record that is the parent of
//     a field with a resolver of its own (graphql::RecordType::json).
// Input records are read from the coerced `params` argument through a table
// of the same kind.
//
//   template <>
//   struct ObjectType<model::Response> {
//     static constexpr std::string_view kName = "Response";  // the schema type
//     static constexpr Field<model::Response> kFields[] = {{"message", Get<&model::Response::message>}};
//   };
//
// A getter is a data member (Get<&T::member>) or a function of the record
// (Get<&Function>, taking `const T&`, for a value that is not a record). A
// value is text (std::string), bool, int64_t, a record with a table, a list
// (std::vector) of these, or an std::optional of one (absent = null). The
// start-up check in binding.h makes sure that the tables and the schema name
// the same fields.
#pragma once

#include <boost/json.hpp>

#include <concepts>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "graphql/execution.h"

namespace keyvane::graph::binding {

namespace json = boost::json;

// Specialised, one per record type, in tables.h.
template <class T>
struct ObjectType;
template <class T>
struct InputType;

template <class T>
concept Object = requires {
  { ObjectType<T>::kName } -> std::convertible_to<std::string_view>;
  std::size(ObjectType<T>::kFields);
};
template <class T>
concept Input = requires {
  { InputType<T>::kName } -> std::convertible_to<std::string_view>;
  std::size(InputType<T>::kFields);
};

// One field of the record type T and how it is read.
template <class T>
struct Getter {
  // The field of the record `data` (a T): a record of its own shares `data`.
  graphql::FieldResult (*field)(const std::shared_ptr<const void>& data, const json::storage_ptr& sp);
  // The field of the record `data` (a T) as JSON.
  json::value (*json)(const void* data, const json::storage_ptr& sp);
};
template <class T>
struct Field {
  std::string_view name;
  Getter<T> get;
};

// One input field of the record type T and how it is stored.
template <class T>
struct InputField {
  std::string_view name;
  void (*set)(T& record, const json::value& value);
};

namespace detail {

template <class V>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};
template <class V>
struct IsVector : std::false_type {};
template <class V>
struct IsVector<std::vector<V>> : std::true_type {};

template <class M>
struct GetterTraits;
template <class C, class V>
struct GetterTraits<V C::*> {
  using Class = C;
};
template <class C, class V>
struct GetterTraits<V (*)(const C&)> {
  using Class = C;
  using Value = std::remove_cvref_t<V>;
};

// Whether a value of type V holds a record (which a function getter could not share).
template <class V>
constexpr bool HoldsRecord() {
  if constexpr (IsOptional<V>::value || IsVector<V>::value) {
    return HoldsRecord<typename V::value_type>();
  } else {
    return Object<V>;
  }
}

}  // namespace detail

template <Object T>
json::object ToJson(const T& record, const json::storage_ptr& sp);

template <class V>
json::value JsonOf(const V& value, const json::storage_ptr& sp) {
  if constexpr (detail::IsOptional<V>::value) {
    return value ? JsonOf(*value, sp) : json::value(sp);
  } else if constexpr (detail::IsVector<V>::value) {
    json::array out(sp);
    out.reserve(value.size());
    for (const auto& item : value) out.emplace_back(JsonOf(item, sp));
    return out;
  } else if constexpr (Object<V>) {
    return ToJson(value, sp);
  } else if constexpr (std::same_as<V, std::string>) {
    return json::string(value, sp);
  } else {
    static_assert(std::same_as<V, bool> || std::same_as<V, int64_t>, "a field of an unsupported C++ type");
    return json::value(value, sp);
  }
}

// The answer for a name that T's table lacks: past the start-up check none
// gets here; one that does is logged and answered as an internal error.
graphql::FieldResult UnknownField(std::string_view type, std::string_view name);

// The field `name` from the I-th line of T's table on: the names and getters
// being constants here, this compiles to the chain of comparisons and direct
// calls one would write by hand.
template <Object T, size_t I = 0>
graphql::FieldResult ReadField(const std::shared_ptr<const void>& data, std::string_view name,
                               const json::storage_ptr& sp) {
  constexpr const Field<T>& field = ObjectType<T>::kFields[I];
  if (name == field.name) return field.get.field(data, sp);
  if constexpr (I + 1 < std::size(ObjectType<T>::kFields)) {
    return ReadField<T, I + 1>(data, name, sp);
  } else {
    return UnknownField(ObjectType<T>::kName, name);
  }
}

template <Object T>
json::value RecordJson(const void* data, const json::storage_ptr& sp) {
  return ToJson(*static_cast<const T*>(data), sp);
}

template <Object T>
inline constexpr graphql::RecordType kRecordType{&ReadField<T>, &RecordJson<T>};

// `value` as a field's answer; `holder` owns it (a record inside it is shared, not copied).
template <class V>
graphql::FieldResult FieldOf(const V& value, const std::shared_ptr<const void>& holder,
                             const json::storage_ptr& sp) {
  if constexpr (detail::IsOptional<V>::value) {
    if (!value) return nullptr;
    return FieldOf(*value, holder, sp);
  } else if constexpr (Object<V>) {
    return graphql::Record{std::shared_ptr<const void>(holder, &value), &kRecordType<V>};
  } else if constexpr (std::same_as<V, std::string>) {
    return json::string(value, sp);
  } else if constexpr (std::same_as<V, bool> || std::same_as<V, int64_t>) {
    return value;
  } else {
    return JsonOf(value, sp);
  }
}

template <auto M>
graphql::FieldResult GetField(const std::shared_ptr<const void>& data, const json::storage_ptr& sp) {
  using Traits = detail::GetterTraits<decltype(M)>;
  const auto& record = *static_cast<const typename Traits::Class*>(data.get());
  if constexpr (std::is_member_object_pointer_v<decltype(M)>) {
    return FieldOf(record.*M, data, sp);
  } else {
    static_assert(!detail::HoldsRecord<typename Traits::Value>(), "a record field is a data member");
    return JsonOf(M(record), sp);
  }
}

template <auto M>
json::value GetJson(const void* data, const json::storage_ptr& sp) {
  using Traits = detail::GetterTraits<decltype(M)>;
  const auto& record = *static_cast<const typename Traits::Class*>(data);
  if constexpr (std::is_member_object_pointer_v<decltype(M)>) {
    return JsonOf(record.*M, sp);
  } else {
    return JsonOf(M(record), sp);
  }
}

// The getter of a data member (&T::member) or of a function taking `const T&`.
template <auto M>
inline constexpr Getter<typename detail::GetterTraits<decltype(M)>::Class> Get{&GetField<M>, &GetJson<M>};

template <Object T>
json::object ToJson(const T& record, const json::storage_ptr& sp) {
  json::object out(sp);
  out.reserve(std::size(ObjectType<T>::kFields));
  for (const Field<T>& f : ObjectType<T>::kFields) out.emplace(f.name, f.get.json(&record, sp));
  return out;
}

// --- input records ------------------------------------------------------------
// The runtime has coerced the argument: non-null fields are present, absent
// optional fields are missing or null, and no unknown field gets through.

template <class V>
void ReadInto(V& out, const json::value& value) {
  if constexpr (detail::IsOptional<V>::value) {
    if (value.is_null()) return;
    typename V::value_type inner{};
    ReadInto(inner, value);
    out = std::move(inner);
  } else if constexpr (std::same_as<V, std::string>) {
    if (value.is_string()) out = std::string(value.get_string());
  } else if constexpr (std::same_as<V, bool>) {
    if (value.is_bool()) out = value.get_bool();
  } else if constexpr (detail::IsVector<V>::value) {
    // A single value where a list is expected has been coerced to a list of one.
    if (!value.is_array()) return;
    for (const json::value& element : value.get_array()) {
      typename V::value_type inner{};
      ReadInto(inner, element);
      out.push_back(std::move(inner));
    }
  } else {
    static_assert(std::same_as<V, int64_t>, "an input field of an unsupported C++ type");
    if (value.is_int64()) out = value.get_int64();
  }
}

template <class C, class V>
C ClassOfMember(V C::*);

template <auto M>
void SetMember(decltype(ClassOfMember(M))& record, const json::value& value) {
  ReadInto(record.*M, value);
}

// The setter of the data member &T::member.
template <auto M>
inline constexpr auto Set = &SetMember<M>;

template <Input T>
T FromJson(const json::object& params) {
  T out{};
  for (const InputField<T>& f : InputType<T>::kFields) {
    if (const json::value* v = params.if_contains(f.name)) f.set(out, *v);
  }
  return out;
}

}  // namespace keyvane::graph::binding
