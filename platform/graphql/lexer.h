// Tokens of the GraphQL language (the lexical grammar of the GraphQL
// specification, September 2025 edition).
//
// The lexer reads UTF-8 text and hands out one token at a time, skipping
// ignored tokens (white space, line terminators, commas, comments, byte order
// marks). Every Unicode scalar value is a source character; malformed UTF-8
// (surrogates and overlong forms included) is a syntax error. Columns in
// locations count UTF-16 code units, as JavaScript clients count them (a
// character beyond U+FFFF takes two). String tokens carry
// their decoded value: a view into the source when there was nothing to
// decode, otherwise a string kept in the arena.
#pragma once

#include "graphql/ast.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace graphql {

enum class TokenKind : uint8_t {
  kEnd,
  kBang,
  kDollar,
  kAmp,
  kParenL,
  kParenR,
  kSpread,
  kColon,
  kEquals,
  kAt,
  kBracketL,
  kBracketR,
  kBraceL,
  kPipe,
  kBraceR,
  kName,
  kInt,
  kFloat,
  kString,
  kBlockString,
};

// "Name", "Int", "{", "<EOF>", ... for messages.
std::string_view TokenKindName(TokenKind kind);

struct Token {
  TokenKind kind = TokenKind::kEnd;
  Location loc;
  std::string_view text;  // names and numbers: the source; strings: the decoded value
};

class Lexer {
 public:
  Lexer(std::string_view source, Arena& arena) : src_(source), arena_(arena) {}

  // Reads the next token into *token. On a lexical error returns false and
  // leaves the message (without the "Syntax Error: " prefix) and location in
  // error().
  bool Next(Token* token);

  const std::string& error() const { return error_; }
  Location error_location() const { return error_loc_; }

  // The raw source text of the last token read (quotes included for strings).
  std::string_view last_raw() const { return src_.substr(tok_start_, pos_ - tok_start_); }

 private:
  Location LocAt(size_t pos) const;
  bool Fail(size_t pos, std::string message);
  // Decodes one UTF-8 sequence at pos_; returns the code point or -1.
  int32_t ReadCodePoint(size_t* length);
  bool SkipIgnored();
  bool ReadNumber(Token* token);
  bool ReadString(Token* token);
  bool ReadBlockString(Token* token);
  // The escape \u.... or \u{...} at pos_ (a surrogate pair of two escapes
  // counts as one): the character and the length of its escape text.
  bool ReadUnicodeEscape(uint32_t* code_point, size_t* consumed);
  void NewLine(size_t next_line_start);

  std::string_view src_;
  Arena& arena_;
  size_t pos_ = 0;
  size_t tok_start_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;
  // UTF-8 continuation bytes between line_start_ and pos_, so that columns
  // count characters, not bytes.
  size_t line_extra_bytes_ = 0;
  std::string error_;
  Location error_loc_;
  std::string scratch_;
};

// The value of a block string from its raw text between the triple quotes
// (escaped triple quotes already replaced): common indentation and blank
// leading and trailing lines removed, lines joined with "\n".
std::string BlockStringValue(std::string_view raw);

}  // namespace graphql
