/*
 * Converts values between GraphQL literals, JSON input and JSON results, checking them against
 * schema types. CoerceLiteral and CoerceJson peel off non-null and list wrappers, fill in input
 * objects and recurse; literals end in CoerceLeafLiteral, which validation also calls directly.
 * SerializeLeaf works the other way, for results, and converts more freely than input does. Custom
 * scalars go through their hooks, or pass as they are without one. The coercing functions return
 * false with a message in `error` and write `out` only on success. LiteralToJson and
 * PrintInputValue report no errors.
 */
#include "graphql/values.h"

#include "graphql/json_writer.h"
#include "graphql/suggestions.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace graphql {
namespace {

constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// Always false, so a caller can set the message and leave in one return statement.
bool Fail(std::string* error, std::string message) {
  *error = std::move(message);
  return false;
}

// An integral JSON number as int64 (false for fractions and for values out of
// the int64 range).
bool JsonToInt64(const boost::json::value& v, int64_t* out) {
  switch (v.kind()) {
    case boost::json::kind::int64: *out = v.get_int64(); return true;
    case boost::json::kind::uint64:
      if (v.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      *out = static_cast<int64_t>(v.get_uint64());
      return true;
    case boost::json::kind::double_: {
      double d = v.get_double();
      // 2^63 is exactly representable; anything at or above it is out of range.
      if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
          d >= 9223372036854775808.0) {
        return false;
      }
      *out = static_cast<int64_t>(d);
      return true;
    }
    default: return false;
  }
}

// Wider than JsonToInt64: 1e20 is integral but has no int64. Callers ask this first to tell "not
// an integer" from "out of range".
bool IsIntegralNumber(const boost::json::value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  if (v.is_double()) return std::isfinite(v.get_double()) && std::trunc(v.get_double()) == v.get_double();
  return false;
}

bool JsonToDouble(const boost::json::value& v, double* out) {
  switch (v.kind()) {
    case boost::json::kind::int64: *out = static_cast<double>(v.get_int64()); return true;
    case boost::json::kind::uint64: *out = static_cast<double>(v.get_uint64()); return true;
    case boost::json::kind::double_: *out = v.get_double(); return std::isfinite(*out);
    default: return false;
  }
}

std::string DoubleText(double d) {
  char buf[32];
  // With no precision given, to_chars writes the shortest text that reads back as the same double,
  // so 0.1 gives "0.1"; 32 characters are enough for that form.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// The integer text of an integral number ("5" for 5.0).
std::string IntegerText(const boost::json::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v.get_double(), std::chars_format::fixed, 0);
  return std::string(buf, r.ptr);
}

bool IsBuiltin(const NamedType& t, std::string_view name) { return t.builtin && t.name == name; }

}  // namespace

// The whole text must be one number: "" and "12a" fail, as do "+5", since from_chars takes no plus
// sign, and values past the int64 range.
bool ParseInt64(std::string_view text, int64_t* out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Numbers too small for a double become zero, while too large ones fail: 1e-400 gives 0, 1e400 is
// refused. from_chars reports both as out of range, hence the digit counting below.
bool ParseFloat(std::string_view text, double* out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
  // from_chars reads "inf" and "nan" as numbers; isfinite turns them away.
  if (r.ec == std::errc()) return std::isfinite(*out);
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range: too small rounds to zero, too large cannot be represented.
  // The decimal magnitude decides which: the position of the first non-zero
  // digit plus the exponent.
  size_t i = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  size_t j = i;
  while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
  std::string_view int_part = text.substr(i, j - i);
  while (int_part.size() > 1 && int_part[0] == '0') int_part.remove_prefix(1);
  // The power of ten of the first non-zero digit: 2 for "123.4", -3 for "0.001" (two zeros after
  // the point).
  long magnitude;
  if (!int_part.empty() && int_part != "0") {
    magnitude = static_cast<long>(int_part.size()) - 1;
  } else {
    long zeros = 0;
    if (j < text.size() && text[j] == '.') {
      for (++j; j < text.size() && text[j] == '0'; ++j) ++zeros;
    }
    magnitude = -(zeros + 1);
  }
  size_t e = text.find_first_of("eE");
  long exponent = 0;
  if (e != std::string_view::npos && e + 1 < text.size()) {
    const char* first = text.data() + e + 1;
    // from_chars would stop at a plus sign.
    if (*first == '+') ++first;
    std::from_chars(first, text.data() + text.size(), exponent);
  }
  // The sign is enough, as only numbers beyond about 1e308 or below about 1e-308 get here:
  // 123.4e-400 gives 2 - 400 = -398 and becomes zero, 0.001e400 gives 397 and fails.
  if (magnitude + exponent < 0) {
    *out = text[0] == '-' ? -0.0 : 0.0;
    return true;
  }
  return false;
}

// " Did you mean the enum value ...?" for a value `type` does not have.
static std::string EnumValueHint(const NamedType& type, std::string_view text) {
  std::vector<std::string_view> names;
  for (const EnumValue& v : type.enum_values) names.push_back(v.name);
  return DidYouMean(SuggestionList(text, names), "the enum value");
}

// `variables` matters only to custom scalars; built-in types and enums ignore it.
// ValuesOfCorrectType passes null and keeps custom scalar literals with variables away.
bool CoerceLeafLiteral(const ast::Value& literal, const NamedType& type, const boost::json::object* variables,
                       boost::json::value* out, std::string* error) {
  using K = ast::ValueKind;
  if (type.kind == TypeKind::kEnum) {
    // The literal must be a bare name: the quoted string "RED" is refused for RED, although
    // CoerceJson takes a string, JSON having no enum form.
    if (literal.kind != K::kEnum) {
      std::string text = PrintValue(literal);
      return Fail(error, "Enum \"" + type.name + "\" cannot represent non-enum value: " + text + "." +
                             EnumValueHint(type, text));
    }
    if (!type.FindEnumValue(literal.text)) {
      return Fail(error, "Value \"" + std::string(literal.text) + "\" does not exist in \"" + type.name +
                             "\" enum." + EnumValueHint(type, literal.text));
    }
    *out = boost::json::string(literal.text);
    return true;
  }
  if (!type.builtin) {
    if (type.hooks.parse_literal) {
      ScalarResult r = type.hooks.parse_literal(literal, variables);
      if (!r) return Fail(error, std::move(r.error()));
      *out = std::move(*r);
      return true;
    }
    *out = LiteralToJson(literal, variables);
    return true;
  }
  if (IsBuiltin(type, "Int")) {
    if (literal.kind != K::kInt)
      return Fail(error, "Int cannot represent non-integer value: " + PrintValue(literal));
    int64_t v;
    // Literals past int64 fail in ParseInt64 and the rest in the 32-bit test, with the same
    // message: 2147483647 passes, 2147483648 does not.
    if (!ParseInt64(literal.text, &v) || v < kInt32Min || v > kInt32Max) {
      return Fail(error,
                  "Int cannot represent non 32-bit signed integer value: " + std::string(literal.text));
    }
    *out = v;
    return true;
  }
  if (IsBuiltin(type, "Float")) {
    if (literal.kind != K::kInt && literal.kind != K::kFloat) {
      return Fail(error, "Float cannot represent non numeric value: " + PrintValue(literal));
    }
    double d;
    if (!ParseFloat(literal.text, &d)) {
      return Fail(error, "Float cannot represent non-finite value: " + std::string(literal.text));
    }
    *out = d;
    return true;
  }
  if (IsBuiltin(type, "String")) {
    if (literal.kind != K::kString) {
      return Fail(error, "String cannot represent a non string value: " + PrintValue(literal));
    }
    *out = boost::json::string(literal.text);
    return true;
  }
  if (IsBuiltin(type, "Boolean")) {
    if (literal.kind != K::kBoolean) {
      return Fail(error, "Boolean cannot represent a non boolean value: " + PrintValue(literal));
    }
    *out = literal.boolean;
    return true;
  }
  if (IsBuiltin(type, "ID")) {
    // The digits are kept as text and not parsed, so an integer ID may be longer than int64
    // allows.
    if (literal.kind != K::kString && literal.kind != K::kInt) {
      return Fail(error, "ID cannot represent a non-string and non-integer value: " + PrintValue(literal));
    }
    *out = boost::json::string(literal.text);
    return true;
  }
  return Fail(error, "Type \"" + type.name + "\" is not a leaf type.");
}

// A coerced OneOf input object has exactly one entry, and it is not null.
static bool CheckOneOf(const NamedType& type, const boost::json::object& object, std::string* error) {
  if (object.size() != 1)
    return Fail(error, "Exactly one key must be specified for OneOf type \"" + type.name + "\".");
  if (object.begin()->value().is_null()) {
    return Fail(error, "Field \"" + std::string(object.begin()->key()) + "\" must be non-null.");
  }
  return true;
}

// Checks go in a fixed order: variable, non-null, null, list, input object, leaf. Each step relies
// on the ones before, and a null `variables` marks a place where variables are not allowed.
bool CoerceLiteral(const ast::Value& literal, const TypeRef& type, const boost::json::object* variables,
                   boost::json::value* out, std::string* error) {
  using K = ast::ValueKind;
  if (literal.kind == K::kVariable) {
    if (!variables)
      return Fail(error, "Variable \"$" + std::string(literal.text) + "\" is not allowed here.");
    // Apart from null, the stored value is used without checking it against `type`, so `variables`
    // must already hold coerced values.
    auto it = variables->find(literal.text);
    // An absent variable and a null one count alike here; the input object branch tells them
    // apart.
    if (it == variables->end() || it->value().is_null()) {
      if (type.IsNonNull()) {
        return Fail(error, "Expected non-nullable type \"" + type.ToString() + "\" not to be null.");
      }
      *out = nullptr;
      return true;
    }
    *out = it->value();
    return true;
  }
  if (type.IsNonNull()) {
    if (literal.kind == K::kNull) {
      return Fail(error, "Expected non-nullable type \"" + type.ToString() + "\" not to be null.");
    }
    return CoerceLiteral(literal, *type.of, variables, out, error);
  }
  // Has to come before the list branch, which would turn null into [null].
  if (literal.kind == K::kNull) {
    *out = nullptr;
    return true;
  }
  if (type.IsList()) {
    boost::json::array items;
    if (literal.kind == K::kList) {
      items.reserve(literal.items.size());
      for (const ast::Value* item : literal.items) {
        boost::json::value v;
        if (!CoerceLiteral(*item, *type.of, variables, &v, error)) return false;
        items.push_back(std::move(v));
      }
    } else {
      // A single value becomes a one-item list at each level: 5 for [[Int]] gives [[5]].
      boost::json::value v;
      if (!CoerceLiteral(literal, *type.of, variables, &v, error)) return false;
      items.push_back(std::move(v));
    }
    *out = std::move(items);
    return true;
  }
  const NamedType& named = *type.named;
  if (named.kind == TypeKind::kInputObject) {
    if (literal.kind != K::kObject) {
      return Fail(error, "Expected value of type \"" + named.name + "\", found " + PrintValue(literal) + ".");
    }
    // Unknown names need their own pass: the loop below goes by the type's fields and would drop
    // them silently.
    for (const ast::ObjectField& field : literal.fields) {
      if (!named.FindInputField(field.name)) {
        return Fail(error, "Field \"" + std::string(field.name) + "\" is not defined by type \"" +
                               named.name + "\".");
      }
    }
    boost::json::object object;
    object.reserve(named.input_fields.size());
    // Follows the type's order, so the result does not depend on the order in the literal. If a
    // name is given twice, the first counts.
    for (const InputValue& def : named.input_fields) {
      const ast::ObjectField* given = nullptr;
      for (const ast::ObjectField& field : literal.fields) {
        if (field.name == def.name) {
          given = &field;
          break;
        }
      }
      bool absent = given == nullptr;
      // A field set to a variable that was not provided counts as left out. For {limit: $n} with a
      // default of 10, a missing $n gives 10, while $n set to null goes on to CoerceLiteral and
      // gives null or an error.
      if (given && given->value->kind == K::kVariable && variables &&
          !variables->contains(given->value->text)) {
        absent = true;
      }
      if (absent) {
        if (def.has_default) {
          object.emplace(def.name, def.default_value);
        } else if (def.type->IsNonNull()) {
          return Fail(error, "Field \"" + named.name + "." + def.name + "\" of required type \"" +
                                 def.type->ToString() + "\" was not provided.");
        }
        // A nullable field without a default is left out, not set to null.
        continue;
      }
      boost::json::value v;
      if (!CoerceLiteral(*given->value, *def.type, variables, &v, error)) return false;
      object.emplace(def.name, std::move(v));
    }
    if (named.one_of && !CheckOneOf(named, object, error)) return false;
    *out = std::move(object);
    return true;
  }
  return CoerceLeafLiteral(literal, named, variables, out, error);
}

// `path` names the value being coerced. On success it is back to what it was on entry; on failure
// it stays at the culprit, so {"a": {"b": [1, "x"]}} with Int items adds "a.b[1]" to an empty
// path.
bool CoerceJson(const boost::json::value& in, const TypeRef& type, boost::json::value* out,
                std::string* error, std::string* path) {
  if (type.IsNonNull()) {
    if (in.is_null()) {
      return Fail(error, "Expected non-nullable type \"" + type.ToString() + "\" not to be null.");
    }
    return CoerceJson(in, *type.of, out, error, path);
  }
  if (in.is_null()) {
    *out = nullptr;
    return true;
  }
  if (type.IsList()) {
    boost::json::array items;
    if (const auto* array = in.if_array()) {
      items.reserve(array->size());
      size_t mark = path->size();
      for (size_t i = 0; i < array->size(); ++i) {
        *path += "[" + std::to_string(i) + "]";
        boost::json::value v;
        if (!CoerceJson((*array)[i], *type.of, &v, error, path)) return false;
        path->resize(mark);
        items.push_back(std::move(v));
      }
    } else {
      boost::json::value v;
      if (!CoerceJson(in, *type.of, &v, error, path)) return false;
      items.push_back(std::move(v));
    }
    *out = std::move(items);
    return true;
  }
  const NamedType& named = *type.named;
  switch (named.kind) {
    case TypeKind::kInputObject: {
      const auto* given = in.if_object();
      if (!given) return Fail(error, "Expected type \"" + named.name + "\" to be an object.");
      for (const auto& member : *given) {
        if (!named.FindInputField(member.key())) {
          std::vector<std::string_view> names;
          for (const InputValue& def : named.input_fields) names.push_back(def.name);
          return Fail(error, "Field \"" + std::string(member.key()) + "\" is not defined by type \"" +
                                 named.name + "\"." + DidYouMean(SuggestionList(member.key(), names)));
        }
      }
      boost::json::object object;
      object.reserve(named.input_fields.size());
      size_t mark = path->size();
      for (const InputValue& def : named.input_fields) {
        auto it = given->find(def.name);
        // The name has not been added yet, so a missing required field is reported at the path of
        // the object.
        if (it == given->end()) {
          if (def.has_default) {
            object.emplace(def.name, def.default_value);
          } else if (def.type->IsNonNull()) {
            return Fail(error, "Field \"" + def.name + "\" of required type \"" + def.type->ToString() +
                                   "\" was not provided.");
          }
          continue;
        }
        // No dot at the very start: "a", then "a.b"; after a list index, "[0].a".
        if (!path->empty()) *path += '.';
        *path += def.name;
        boost::json::value v;
        if (!CoerceJson(it->value(), *def.type, &v, error, path)) return false;
        path->resize(mark);
        object.emplace(def.name, std::move(v));
      }
      if (named.one_of && !CheckOneOf(named, object, error)) {
        // One entry and still a failure means the entry is null. With none or several, the path
        // stays at the object.
        if (object.size() == 1) {  // the null is the field's
          if (!path->empty()) *path += '.';
          path->append(object.begin()->key());
        }
        return false;
      }
      *out = std::move(object);
      return true;
    }
    case TypeKind::kEnum: {
      const auto* s = in.if_string();
      if (!s) {
        return Fail(error, "Enum \"" + named.name + "\" cannot represent non-string value: " +
                               InspectText(in) + "." + EnumValueHint(named, InspectText(in)));
      }
      if (!named.FindEnumValue(*s)) {
        return Fail(error, "Value \"" + std::string(*s) + "\" does not exist in \"" + named.name +
                               "\" enum." + EnumValueHint(named, *s));
      }
      *out = *s;
      return true;
    }
    case TypeKind::kScalar: break;
    default: return Fail(error, "Type \"" + named.name + "\" is not an input type.");
  }
  if (!named.builtin) {
    if (named.hooks.parse_value) {
      ScalarResult r = named.hooks.parse_value(in);
      if (!r) return Fail(error, std::move(r.error()));
      *out = std::move(*r);
      return true;
    }
    *out = in;
    return true;
  }
  if (named.name == "Int") {
    int64_t v;
    // Asked first so that 1.5 is called a non-integer and 3000000000 out of the 32-bit range. 5.0
    // passes as 5.
    if (!IsIntegralNumber(in))
      return Fail(error, "Int cannot represent non-integer value: " + InspectText(in));
    if (!JsonToInt64(in, &v) || v < kInt32Min || v > kInt32Max) {
      return Fail(error, "Int cannot represent non 32-bit signed integer value: " + JsonText(in));
    }
    *out = v;
    return true;
  }
  if (named.name == "Float") {
    double d;
    if (!JsonToDouble(in, &d))
      return Fail(error, "Float cannot represent non numeric value: " + InspectText(in));
    *out = d;
    return true;
  }
  // Input is strict: 5 is not turned into "5" here, though SerializeLeaf would do so for a result.
  if (named.name == "String") {
    if (!in.is_string()) return Fail(error, "String cannot represent a non string value: " + InspectText(in));
    *out = in;
    return true;
  }
  if (named.name == "Boolean") {
    if (!in.is_bool()) return Fail(error, "Boolean cannot represent a non boolean value: " + InspectText(in));
    *out = in;
    return true;
  }
  if (named.name == "ID") {
    if (in.is_string()) {
      *out = in;
      return true;
    }
    if (IsIntegralNumber(in)) {
      *out = boost::json::string(IntegerText(in));
      return true;
    }
    return Fail(error, "ID cannot represent value: " + InspectText(in));
  }
  return Fail(error, "Unknown scalar \"" + named.name + "\".");
}

namespace {

// Whether result coercion gives `in` back unchanged: a known enum value, a
// value of a custom scalar without a serialize hook, a string for String.
bool PassesAsItIs(const NamedType& type, const boost::json::value& in) {
  if (type.kind == TypeKind::kEnum) return in.is_string() && type.FindEnumValue(in.get_string());
  if (!type.builtin) return !type.hooks.serialize;
  return type.name == "String" && in.is_string();
}

}  // namespace

// Moves the value when the result equals the input, sparing a copy of long strings and large
// custom values. Otherwise the copying overload does the work, and `in` is left as it was.
bool SerializeLeaf(const NamedType& type, boost::json::value&& in, boost::json::value* out,
                   std::string* error) {
  if (!PassesAsItIs(type, in))
    return SerializeLeaf(type, static_cast<const boost::json::value&>(in), out, error);
  *out = std::move(in);
  return true;
}

bool SerializeLeaf(const NamedType& type, const boost::json::value& in, boost::json::value* out,
                   std::string* error) {
  if (PassesAsItIs(type, in)) {
    *out = in;
    return true;
  }
  if (type.kind == TypeKind::kEnum) {
    return Fail(error, "Enum \"" + type.name + "\" cannot represent value: " + JsonText(in));
  }
  if (!type.builtin) {  // a custom scalar with a serialize hook
    // The hook is set: PassesAsItIs has already returned true for custom scalars without one.
    ScalarResult r = type.hooks.serialize(in);
    if (!r) return Fail(error, std::move(r.error()));
    *out = std::move(*r);
    return true;
  }
  // From here on the built-in scalars convert what input coercion would refuse, such as "42" for
  // Int or true for String.
  const std::string& name = type.name;
  if (name == "String") {
    switch (in.kind()) {
      case boost::json::kind::bool_: *out = in.get_bool() ? "true" : "false"; return true;
      case boost::json::kind::int64:
      case boost::json::kind::uint64: *out = boost::json::string(IntegerText(in)); return true;
      case boost::json::kind::double_:
        if (std::isfinite(in.get_double())) {
          *out = boost::json::string(DoubleText(in.get_double()));
          return true;
        }
        break;
      default: break;
    }
    return Fail(error, "String cannot represent value: " + JsonText(in));
  }
  if (name == "Int") {
    int64_t v;
    if (in.is_bool()) {
      *out = in.get_bool() ? 1 : 0;
      return true;
    }
    if (const auto* s = in.if_string()) {
      // The string must be a whole integer: "42" gives 42, "4.5" fails.
      if (!ParseInt64(*s, &v)) return Fail(error, "Int cannot represent non-integer value: " + JsonText(in));
    } else if (!IsIntegralNumber(in)) {
      return Fail(error, "Int cannot represent non-integer value: " + JsonText(in));
    } else if (!JsonToInt64(in, &v)) {
      // An integral value beyond int64, such as 1e20, gets this maximum just to fail the range
      // test below; it does not reach `out`.
      v = std::numeric_limits<int64_t>::max();
    }
    if (v < kInt32Min || v > kInt32Max) {
      return Fail(error, "Int cannot represent non 32-bit signed integer value: " + JsonText(in));
    }
    *out = v;
    return true;
  }
  if (name == "Float") {
    double d;
    if (in.is_bool()) {
      *out = in.get_bool() ? 1.0 : 0.0;
      return true;
    }
    if (const auto* s = in.if_string()) {
      if (!ParseFloat(*s, &d))
        return Fail(error, "Float cannot represent non numeric value: " + JsonText(in));
      *out = d;
      return true;
    }
    if (!JsonToDouble(in, &d))
      return Fail(error, "Float cannot represent non numeric value: " + JsonText(in));
    *out = d;
    return true;
  }
  if (name == "Boolean") {
    if (in.is_bool()) {
      *out = in;
      return true;
    }
    double d;
    // Any number but zero is true, so 0.5 is true; strings such as "true" are refused.
    if (JsonToDouble(in, &d)) {
      *out = d != 0;
      return true;
    }
    return Fail(error, "Boolean cannot represent a non boolean value: " + JsonText(in));
  }
  if (name == "ID") {
    if (in.is_string()) {
      *out = in;
      return true;
    }
    if (IsIntegralNumber(in)) {
      *out = boost::json::string(IntegerText(in));
      return true;
    }
    return Fail(error, "ID cannot represent value: " + JsonText(in));
  }
  return Fail(error, "Unknown scalar \"" + name + "\".");
}

// Converts by the literal's own kind, with no type to guide it; CoerceLeafLiteral uses it for
// custom scalars without a parse_literal hook. A missing variable becomes null, also inside lists
// and objects.
boost::json::value LiteralToJson(const ast::Value& literal, const boost::json::object* variables) {
  using K = ast::ValueKind;
  switch (literal.kind) {
    case K::kVariable: {
      if (!variables) return nullptr;
      auto it = variables->find(literal.text);
      return it == variables->end() ? boost::json::value(nullptr) : it->value();
    }
    case K::kInt: {
      int64_t v;
      // Tries the closest form first: an integer past int64 becomes a double, 99999999999999999999
      // giving 1e20, and one too large for a double stays as its digits in a string.
      if (ParseInt64(literal.text, &v)) return v;
      double d;
      return ParseFloat(literal.text, &d) ? boost::json::value(d)
                                          : boost::json::value(boost::json::string(literal.text));
    }
    case K::kFloat: {
      double d;
      return ParseFloat(literal.text, &d) ? boost::json::value(d)
                                          : boost::json::value(boost::json::string(literal.text));
    }
    case K::kString:
    // Enum names become plain strings: JSON keeps no difference between RED and "RED".
    case K::kEnum: return boost::json::string(literal.text);
    case K::kBoolean: return literal.boolean;
    case K::kNull: return nullptr;
    case K::kList: {
      boost::json::array items;
      items.reserve(literal.items.size());
      for (const ast::Value* item : literal.items) items.push_back(LiteralToJson(*item, variables));
      return items;
    }
    case K::kObject: {
      boost::json::object object;
      // Assigning by key means that the last of two equal names wins, unlike in CoerceLiteral,
      // which takes the first.
      for (const ast::ObjectField& field : literal.fields)
        object[field.name] = LiteralToJson(*field.value, variables);
      return object;
    }
  }
  return nullptr;
}

// Writes a JSON value as a GraphQL literal. The type is needed because JSON alone cannot tell: the
// string "RED" prints as a bare RED for an enum and with quotes for a String.
std::string PrintInputValue(const boost::json::value& value, const TypeRef& type) {
  if (value.is_null()) return "null";
  const TypeRef& t = type.Nullable();
  if (t.IsList()) {
    // A value not wrapped in a list prints as the item itself; read as a literal, 5 for [Int] is
    // coerced to [5].
    if (!value.is_array()) return PrintInputValue(value, *t.of);
    std::string out = "[";
    bool first = true;
    for (const auto& item : value.get_array()) {
      if (!first) out += ", ";
      first = false;
      out += PrintInputValue(item, *t.of);
    }
    return out + "]";
  }
  const NamedType& named = *t.named;
  if (named.kind == TypeKind::kInputObject && value.is_object()) {
    std::string out = "{";
    bool first = true;
    // Goes by the type's fields, so the output order is fixed and members the type does not define
    // are left out.
    for (const InputValue& field : named.input_fields) {
      auto it = value.get_object().find(field.name);
      if (it == value.get_object().end()) continue;
      if (!first) out += ", ";
      first = false;
      out += field.name + ": " + PrintInputValue(it->value(), *field.type);
    }
    return out + "}";
  }
  // Must stand before the quoting below, or enum values would come out as strings.
  if (named.kind == TypeKind::kEnum && value.is_string()) return std::string(value.get_string());
  if (value.is_string()) return QuoteString(value.get_string());
  if (value.is_double()) return DoubleText(value.get_double());
  if (value.is_array() || value.is_object()) {
    // A custom scalar holding a structure: print it as GraphQL literals.
    if (value.is_array()) {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out += ", ";
        first = false;
        // Members have no type of their own, so the scalar's type is passed down; strings inside
        // are then quoted and nested structures come back here.
        out += PrintInputValue(item, t);
      }
      return out + "]";
    }
    std::string out = "{";
    bool first = true;
    for (const auto& member : value.get_object()) {
      if (!first) out += ", ";
      first = false;
      out += std::string(member.key()) + ": " + PrintInputValue(member.value(), t);
    }
    return out + "}";
  }
  return JsonText(value);
}

// Hooks for a custom scalar whose three directions each give a JSON int64. Unlike the built-in
// Int, results are not converted from strings or booleans.
ScalarHooks Int64Scalar() {
  ScalarHooks hooks;
  hooks.serialize = [](const boost::json::value& v) -> ScalarResult {
    int64_t n;
    if (!JsonToInt64(v, &n)) return std::unexpected("Int64 cannot represent value: " + JsonText(v));
    return boost::json::value(n);
  };
  hooks.parse_value = [](const boost::json::value& v) -> ScalarResult {
    int64_t n;
    // Two tests for two messages: 1.5 is no integer, 1e20 is one but does not fit. 5.0 passes as
    // 5.
    if (!IsIntegralNumber(v))
      return std::unexpected("Int64 cannot represent non-integer value: " + JsonText(v));
    if (!JsonToInt64(v, &n)) {
      return std::unexpected("Int64 cannot represent non 64-bit signed integer value: " + JsonText(v));
    }
    return boost::json::value(n);
  };
  // The variables go unused because just an integer literal is accepted; a variable standing for
  // the whole value is resolved in CoerceLiteral before a hook is called.
  hooks.parse_literal = [](const ast::Value& literal, const boost::json::object*) -> ScalarResult {
    if (literal.kind != ast::ValueKind::kInt) {
      return std::unexpected("Int64 cannot represent non-integer value: " + PrintValue(literal));
    }
    int64_t n;
    // Takes the full signed range: 9223372036854775807 passes and 9223372036854775808 fails.
    if (!ParseInt64(literal.text, &n)) {
      return std::unexpected("Int64 cannot represent non 64-bit signed integer value: " +
                             std::string(literal.text));
    }
    return boost::json::value(n);
  };
  return hooks;
}

}  // namespace graphql
