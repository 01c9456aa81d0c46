/*
 * Splits the coordinate text into tokens, parses them against a small grammar, and only then looks
 * the names up in the schema. A syntax error therefore wins over an unknown name, as in
 * "Missing.field(", which is refused without any lookup. Syntax errors carry a column, while
 * lookup errors carry only a message. Nothing is copied on success: the tokens view the caller's
 * text, and the element returned holds the pointers that the schema's Find functions gave.
 */
#include "graphql/coordinates.h"

#include <cstdio>
#include <vector>

#include "base/utf8.h"

namespace graphql {
namespace {

// One piece of the coordinate. The end is the token with neither punct nor name, and the parser
// recognises it by exactly that.
struct Token {
  char punct = 0;         // one of ( ) . : @, or 0 for a name or the end
  std::string_view name;  // empty at the end
  uint32_t column = 0;
};

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameContinue(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// The line is always 1: a line break is not part of any token, so tokenizing fails on it before a
// second line could begin.
Error SyntaxError(std::string message, uint32_t column) {
  Error e;
  e.message = "Syntax Error: " + std::move(message);
  e.locations.push_back({1, column});
  return e;
}

std::string Describe(const Token& t) {
  if (t.punct) return std::string("\"") + t.punct + "\"";
  if (!t.name.empty()) return "Name \"" + std::string(t.name) + "\"";
  return "<EOF>";
}

// The tokens of the text, or the error at its first character that is not
// part of one. Columns count UTF-16 code units, as in documents.
std::expected<std::vector<Token>, Error> Tokenize(std::string_view text) {
  std::vector<Token> out;
  uint32_t column = 1;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '(' || c == ')' || c == '.' || c == ':' || c == '@') {
      out.push_back({c, {}, column});
      ++i, ++column;
    } else if (IsNameStart(c)) {
      size_t end = i + 1;
      while (end < text.size() && IsNameContinue(text[end])) ++end;
      out.push_back({0, text.substr(i, end - i), column});
      // Names are ASCII only, so their bytes and UTF-16 units are equal in number. No wider
      // character is ever stepped over, because the first one ends the tokenizing.
      column += static_cast<uint32_t>(end - i);
      i = end;
    } else {
      // The character, or the byte itself when it begins no well-formed sequence.
      const base::Utf8Char decoded = base::DecodeUtf8(text.substr(i));
      // The length has to be tested, not the code point: a failed decode leaves the code point 0,
      // which would pass for a real NUL. A lone byte 0xFF is thus reported as U+00FF.
      const uint32_t cp = decoded.length > 0 ? decoded.code_point : static_cast<unsigned char>(c);
      char buf[16];
      if (cp >= 0x20 && cp < 0x7F) {
        // A double quote is shown inside single quotes, to keep it readable. That format has no
        // conversion, so the extra argument is ignored.
        std::snprintf(buf, sizeof buf, cp == '"' ? "'\"'" : "\"%c\"", static_cast<char>(cp));
      } else {
        std::snprintf(buf, sizeof buf, "U+%04X", cp);
      }
      return std::unexpected(SyntaxError(std::string("Invalid character: ") + buf + ".", column));
    }
  }
  // The parser indexes tokens without a bounds check and relies on this last one: it matches no
  // punctuation and no name, so the position never moves past it. Empty text gives this token
  // alone, at column 1.
  out.push_back({0, {}, column});
  return out;
}

Error NotFound(std::string message) {
  Error e;
  e.message = std::move(message);
  return e;
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

std::string_view SchemaElementKindName(SchemaElement::Kind kind) {
  switch (kind) {
    case SchemaElement::kNamedType: return "NamedType";
    case SchemaElement::kField: return "Field";
    case SchemaElement::kInputField: return "InputField";
    case SchemaElement::kEnumValue: return "EnumValue";
    case SchemaElement::kFieldArgument: return "FieldArgument";
    case SchemaElement::kDirective: return "Directive";
    case SchemaElement::kDirectiveArgument: return "DirectiveArgument";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

std::expected<std::optional<SchemaElement>, Error> ResolveSchemaCoordinate(const Schema& schema,
                                                                           std::string_view coordinate) {
  auto tokens = Tokenize(coordinate);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  size_t at = 0;
  const auto& t = *tokens;
  // Moves on only when the token matches, so a failed try leaves the same token for the next test
  // or for the error message.
  auto optional = [&](char punct) {
    if (t[at].punct != punct) return false;
    ++at;
    return true;
  };
  std::string error;
  uint32_t error_column = 0;
  auto expect = [&](char punct) {
    if (optional(punct)) return true;
    if (error.empty()) {
      error = "Expected \"" + std::string(1, punct) + "\", found " + Describe(t[at]) + ".";
      error_column = t[at].column;
    }
    return false;
  };
  auto name = [&](std::string_view* out) {
    if (t[at].punct == 0 && !t[at].name.empty()) {
      *out = t[at++].name;
      return true;
    }
    if (error.empty()) {
      error = "Expected Name, found " + Describe(t[at]) + ".";
      error_column = t[at].column;
    }
    return false;
  };
  std::string_view first, member, argument;
  bool directive = optional('@');
  bool ok = name(&first);
  bool has_member = false, has_argument = false;
  // For "User.name(id:)" this takes "name" as the member, then the next step takes "id" as the
  // argument. A dot after a directive, or "(" straight after a type name, is not consumed here and
  // ends up in the <EOF> check below.
  if (ok && !directive && optional('.')) ok = has_member = name(&member);
  if (ok && (directive || has_member) && optional('(')) {
    ok = has_argument = name(&argument);
    ok = ok && expect(':') && expect(')');
  }
  // Checked only while ok holds, so that an earlier and more precise error is not overwritten.
  if (ok && !(t[at].punct == 0 && t[at].name.empty())) {
    error = "Expected <EOF>, found " + Describe(t[at]) + ".";
    error_column = t[at].column;
    ok = false;
  }
  if (!ok) return std::unexpected(SyntaxError(error, error_column));

  SchemaElement element{};
  if (directive) {
    const DirectiveDefinition* d = schema.FindDirective(first);
    if (!has_argument) {
      if (!d) return std::nullopt;
      element.kind = SchemaElement::kDirective;
      element.directive = d;
      return element;
    }
    if (!d)
      return std::unexpected(
          NotFound("Expected " + Quoted(first) + " to be defined as a directive in the schema."));
    const InputValue* arg = d->FindArgument(argument);
    if (!arg) return std::nullopt;
    element.kind = SchemaElement::kDirectiveArgument;
    element.directive = d;
    element.input_value = arg;
    return element;
  }
  const NamedType* type = schema.FindType(first);
  if (!has_member) {
    if (!type) return std::nullopt;
    element.kind = SchemaElement::kNamedType;
    element.type = type;
    return element;
  }
  if (!type)
    return std::unexpected(NotFound("Expected " + Quoted(first) + " to be defined as a type in the schema."));
  // Set before the branches below, so each kind of member or argument element also carries the
  // type it was found through.
  element.type = type;
  bool has_fields = type->kind == TypeKind::kObject || type->kind == TypeKind::kInterface;
  if (has_argument) {
    // The grammar accepts an argument after any member, so "Color.RED(x:)" on an enum gets this
    // far and is refused here, before the member is looked up.
    if (!has_fields) {
      return std::unexpected(
          NotFound("Expected " + Quoted(first) + " to be an object type or interface type."));
    }
    const FieldDefinition* field = type->FindField(member);
    if (!field) {
      return std::unexpected(NotFound("Expected " + Quoted(member) + " to exist as a field of type " +
                                      Quoted(first) + " in the schema."));
    }
    const InputValue* arg = field->FindArgument(argument);
    if (!arg) return std::nullopt;
    element.kind = SchemaElement::kFieldArgument;
    element.field = field;
    element.input_value = arg;
    return element;
  }
  switch (type->kind) {
    case TypeKind::kEnum:
      // The pointer is stored first and tested afterwards; when it is null the half-filled element
      // is dropped.
      element.enum_value = type->FindEnumValue(member);
      if (!element.enum_value) return std::nullopt;
      element.kind = SchemaElement::kEnumValue;
      return element;
    case TypeKind::kInputObject:
      element.input_value = type->FindInputField(member);
      if (!element.input_value) return std::nullopt;
      element.kind = SchemaElement::kInputField;
      return element;
    case TypeKind::kObject:
    case TypeKind::kInterface:
      element.field = type->FindField(member);
      if (!element.field) return std::nullopt;
      element.kind = SchemaElement::kField;
      return element;
    // Other kinds, such as scalars, have no member a coordinate could name, so this is an error
    // about the type and not an empty result.
    default:
      return std::unexpected(
          NotFound("Expected " + Quoted(first) + " to be an Enum, Input Object, Object or Interface type."));
  }
}

}  // namespace graphql
