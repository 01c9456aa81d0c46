/*
 * Turns GraphQL source text into tokens, one per call of Next, in a single forward pass over the
 * bytes. Next lets SkipIgnored drop blanks and comments, then picks a reader by the first
 * character, and that reader advances pos_ and fills the token. line_, line_start_ and
 * line_extra_bytes_ must move along with pos_, since token columns are worked out from them. A
 * failure goes through Fail, which records message and location, and false travels up to the
 * caller. Strings with escapes and block strings are assembled in scratch_ and then copied to the
 * arena.
 */
#include "graphql/lexer.h"

#include <algorithm>
#include <cstdio>

#include "base/utf8.h"

namespace graphql {
namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameContinue(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string CodePointText(int32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

// How a character reads in a message: "a" for printable ASCII, U+XXXX otherwise.
std::string DescribeChar(int32_t cp) {
  if (cp >= 0x20 && cp < 0x7F) {
    // The quote itself goes between single quotes, since double ones would read as three quotes in
    // a row.
    if (cp == '"') return "'\"'";
    return std::string("\"") + static_cast<char>(cp) + "\"";
  }
  return CodePointText(cp);
}

// Columns count UTF-16 code units, as clients and tools do: a character
// written in UTF-8 with `len` bytes takes this many bytes more than columns.
size_t ExtraBytes(size_t len) { return len == 4 ? 2 : len - 1; }

}  // namespace

std::string_view TokenKindName(TokenKind kind) {
  switch (kind) {
    case TokenKind::kEnd: return "<EOF>";
    case TokenKind::kBang: return "!";
    case TokenKind::kDollar: return "$";
    case TokenKind::kAmp: return "&";
    case TokenKind::kParenL: return "(";
    case TokenKind::kParenR: return ")";
    case TokenKind::kSpread: return "...";
    case TokenKind::kColon: return ":";
    case TokenKind::kEquals: return "=";
    case TokenKind::kAt: return "@";
    case TokenKind::kBracketL: return "[";
    case TokenKind::kBracketR: return "]";
    case TokenKind::kBraceL: return "{";
    case TokenKind::kPipe: return "|";
    case TokenKind::kBraceR: return "}";
    case TokenKind::kName: return "Name";
    case TokenKind::kInt: return "Int";
    case TokenKind::kFloat: return "Float";
    case TokenKind::kString: return "String";
    case TokenKind::kBlockString: return "BlockString";
  }
  return "?";
}

Location Lexer::LocAt(size_t pos) const {
  // Only for errors: measure the line up to pos.
  const size_t end = std::min(pos, src_.size());
  // Counts the line afresh, because line_extra_bytes_ covers only what has been read and pos may
  // lie ahead of pos_. pos must be on the current line: line_ and line_start_ describe no other.
  const size_t units =
      end > line_start_ ? base::CountUtf16Units(src_.substr(line_start_, end - line_start_)) : 0;
  return {line_, static_cast<uint32_t>(pos - end + units + 1)};
}

// The result is false in every case, so a reader can end with "return Fail(...)". pos_ stays where
// it was.
bool Lexer::Fail(size_t pos, std::string message) {
  error_ = std::move(message);
  error_loc_ = LocAt(pos);
  return false;
}

// The three fields change together: a stale line_extra_bytes_ would pull the columns of the new
// line too far left.
void Lexer::NewLine(size_t next_line_start) {
  ++line_;
  line_start_ = next_line_start;
  line_extra_bytes_ = 0;
}

// Does not advance pos_. On malformed input *length is left unset, so callers must test the result
// before they use it.
int32_t Lexer::ReadCodePoint(size_t* length) {
  const base::Utf8Char c = base::DecodeUtf8(src_.substr(pos_));
  if (c.length == 0) return -1;
  *length = c.length;
  return static_cast<int32_t>(c.code_point);
}

bool Lexer::SkipIgnored() {
  const char* data = src_.data();
  const size_t size = src_.size();
  while (pos_ < size) {
    char c = data[pos_];
    if (c == ' ' || c == '\t' || c == ',') {
      // Runs of blanks (indentation) in one tight loop.
      do { ++pos_; } while (pos_ < size && (data[pos_] == ' ' || data[pos_] == '\t' || data[pos_] == ','));
    } else if (c == '\n') {
      ++pos_;
      NewLine(pos_);
    } else if (c == '\r') {
      ++pos_;
      // "\r\n" is one line terminator; counting both characters would number the following lines
      // too high.
      if (pos_ < src_.size() && src_[pos_] == '\n') ++pos_;
      NewLine(pos_);
    } else if (c == '#') {
      ++pos_;
      // Stops before the line terminator and leaves it to the outer loop, which counts the line.
      while (pos_ < src_.size() && src_[pos_] != '\n' && src_[pos_] != '\r') {
        if (static_cast<unsigned char>(src_[pos_]) < 0x80) {
          ++pos_;
          continue;
        }
        size_t len;
        if (ReadCodePoint(&len) < 0) return Fail(pos_, "Invalid UTF-8 in comment.");
        pos_ += len;
        line_extra_bytes_ += ExtraBytes(len);
      }
    } else if (static_cast<unsigned char>(c) == 0xEF && src_.substr(pos_, 3) == "\xEF\xBB\xBF") {
      pos_ += 3;  // byte order mark
      // The mark takes three bytes but one UTF-16 unit, hence two extra.
      line_extra_bytes_ += 2;
    } else {
      return true;
    }
  }
  return true;
}

bool Lexer::Next(Token* token) {
  if (!SkipIgnored()) return false;
  tok_start_ = pos_;
  // Taken before the token is read, because a block string moves line_ and line_start_. Example:
  // in the line "é" a, quotes included, the name starts at byte 5 with one extra byte before it,
  // so its column is 5 - 0 - 1 + 1 = 5.
  token->loc = {line_, static_cast<uint32_t>(pos_ - line_start_ - line_extra_bytes_ + 1)};
  token->text = {};
  if (pos_ >= src_.size()) {
    // pos_ stays at the end, so further calls give kEnd again.
    token->kind = TokenKind::kEnd;
    return true;
  }
  char c = src_[pos_];
  auto punct = [&](TokenKind kind) {
    token->kind = kind;
    ++pos_;
    return true;
  };
  switch (c) {
    case '!': return punct(TokenKind::kBang);
    case '$': return punct(TokenKind::kDollar);
    case '&': return punct(TokenKind::kAmp);
    case '(': return punct(TokenKind::kParenL);
    case ')': return punct(TokenKind::kParenR);
    case ':': return punct(TokenKind::kColon);
    case '=': return punct(TokenKind::kEquals);
    case '@': return punct(TokenKind::kAt);
    case '[': return punct(TokenKind::kBracketL);
    case ']': return punct(TokenKind::kBracketR);
    case '{': return punct(TokenKind::kBraceL);
    case '|': return punct(TokenKind::kPipe);
    case '}': return punct(TokenKind::kBraceR);
    case '.':
      // substr shortens itself at the end of the source, so one or two trailing dots compare
      // unequal instead of being read past the end.
      if (src_.substr(pos_, 3) == "...") {
        token->kind = TokenKind::kSpread;
        pos_ += 3;
        return true;
      }
      return Fail(pos_, "Unexpected character: \".\".");
    case '"':
      // Must be tested before ReadString, which would take the first two quotes for an empty
      // string.
      if (src_.substr(pos_, 3) == "\"\"\"") return ReadBlockString(token);
      return ReadString(token);
    default: break;
  }
  if (IsNameStart(c)) {
    size_t end = pos_ + 1;
    while (end < src_.size() && IsNameContinue(src_[end])) ++end;
    token->kind = TokenKind::kName;
    token->text = src_.substr(pos_, end - pos_);
    pos_ = end;
    return true;
  }
  if (c == '-' || IsDigit(c)) return ReadNumber(token);
  size_t len;
  int32_t cp = ReadCodePoint(&len);
  if (cp < 0) return Fail(pos_, "Invalid UTF-8 in document.");
  if (cp == '\'')
    return Fail(pos_, "Unexpected single quote character ('), did you mean to use a double quote (\")?");
  return Fail(pos_, "Unexpected character: " + DescribeChar(cp) + ".");
}

// Scans ahead with p and moves pos_ only once the whole number is accepted. The text is not
// converted: "-1.5e3" becomes a kFloat token whose text is those six characters of the source.
bool Lexer::ReadNumber(Token* token) {
  size_t start = pos_;
  size_t p = pos_;
  // Past the end this gives '\0', which is neither digit, sign, dot nor letter, so the scans below
  // stop there without bounds checks of their own.
  auto at = [&](size_t i) { return i < src_.size() ? src_[i] : '\0'; };
  auto describe = [&](size_t i) -> std::string {
    if (i >= src_.size()) return "<EOF>";
    size_t save = pos_;
    pos_ = i;
    size_t len;
    int32_t cp = ReadCodePoint(&len);
    pos_ = save;
    return cp < 0 ? "invalid UTF-8" : DescribeChar(cp);
  };
  bool is_float = false;
  if (at(p) == '-') ++p;
  if (at(p) == '0') {
    ++p;
    // "0", "-0" and "0.5" are numbers, "007" is refused at its second character.
    if (IsDigit(at(p))) return Fail(p, "Invalid number, unexpected digit after 0: " + describe(p) + ".");
  } else if (IsDigit(at(p))) {
    while (IsDigit(at(p))) ++p;
  } else {
    return Fail(p, "Invalid number, expected digit but got: " + describe(p) + ".");
  }
  if (at(p) == '.') {
    is_float = true;
    ++p;
    if (!IsDigit(at(p))) return Fail(p, "Invalid number, expected digit but got: " + describe(p) + ".");
    while (IsDigit(at(p))) ++p;
  }
  if (at(p) == 'e' || at(p) == 'E') {
    // An exponent alone makes a float: "1e3" is kFloat although it has no dot.
    is_float = true;
    ++p;
    if (at(p) == '+' || at(p) == '-') ++p;
    if (!IsDigit(at(p))) return Fail(p, "Invalid number, expected digit but got: " + describe(p) + ".");
    while (IsDigit(at(p))) ++p;
  }
  // A number must not run into a name, a dot or more digits ("123abc", "1.2.3").
  if (at(p) == '.' || IsNameStart(at(p))) {
    return Fail(p, "Invalid number, expected digit but got: " + describe(p) + ".");
  }
  token->kind = is_float ? TokenKind::kFloat : TokenKind::kInt;
  token->text = src_.substr(start, p - start);
  pos_ = p;
  return true;
}

bool Lexer::ReadString(Token* token) {
  size_t start = pos_;
  ++pos_;  // opening quote
  // chunk is the start of the text not yet copied to scratch_. For the source a\nb with its
  // escape, the backslash flushes "a", the line feed is added, chunk moves to "b", and the closing
  // quote appends that rest.
  size_t chunk = pos_;
  bool decoded = false;
  scratch_.clear();
  while (pos_ < src_.size()) {
    char c = src_[pos_];
    if (c == '"') {
      std::string_view tail = src_.substr(chunk, pos_ - chunk);
      ++pos_;
      token->kind = TokenKind::kString;
      if (decoded) {
        scratch_.append(tail);
        // scratch_ is cleared for the next string, so the token needs a copy that outlives it.
        token->text = arena_.CopyString(scratch_);
      } else {
        token->text = tail;
      }
      return true;
    }
    // A raw line terminator ends the loop, and the string is reported as unterminated at that
    // place.
    if (c == '\n' || c == '\r') break;
    if (c == '\\') {
      scratch_.append(src_.substr(chunk, pos_ - chunk));
      decoded = true;
      char e = pos_ + 1 < src_.size() ? src_[pos_ + 1] : '\0';
      switch (e) {
        case '"': scratch_ += '"'; break;
        case '\\': scratch_ += '\\'; break;
        case '/': scratch_ += '/'; break;
        case 'b': scratch_ += '\b'; break;
        case 'f': scratch_ += '\f'; break;
        case 'n': scratch_ += '\n'; break;
        case 'r': scratch_ += '\r'; break;
        case 't': scratch_ += '\t'; break;
        case 'u': {
          uint32_t cp;
          size_t consumed;
          if (!ReadUnicodeEscape(&cp, &consumed)) return false;
          base::AppendUtf8(scratch_, cp);
          pos_ += consumed;
          chunk = pos_;
          // Skips the common step of two bytes below, since this escape has a length of its own.
          continue;
        }
        default: {
          // The backslash and the character after it, whole.
          size_t len = 0;
          if (pos_ + 1 < src_.size()) {
            size_t save = pos_;
            pos_ += 1;
            // A malformed byte after the backslash is quoted as a single byte.
            if (ReadCodePoint(&len) < 0) len = 1;
            pos_ = save;
          }
          return Fail(pos_, "Invalid character escape sequence: \"" +
                                std::string(src_.substr(pos_, 1 + len)) + "\".");
        }
      }
      pos_ += 2;
      chunk = pos_;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      ++pos_;
      continue;
    }
    size_t len;
    if (ReadCodePoint(&len) < 0) return Fail(pos_, "Invalid UTF-8 in string.");
    pos_ += len;
    line_extra_bytes_ += ExtraBytes(len);
  }
  (void)start;
  return Fail(pos_, "Unterminated string.");
}

// Leaves pos_ on the backslash for the caller to advance, and writes the two results only on
// success.
bool Lexer::ReadUnicodeEscape(uint32_t* code_point, size_t* consumed) {
  auto hex = [&](size_t at) -> int32_t { return at < src_.size() ? HexValue(src_[at]) : -1; };
  // Takes a signed value so that -1, the mark of a bad digit, is refused before the cast to
  // char32_t.
  auto scalar = [](int64_t cp) { return cp >= 0 && base::IsScalarValue(static_cast<char32_t>(cp)); };
  auto refuse = [&](size_t size) {
    return Fail(pos_, "Invalid Unicode escape sequence: \"" + std::string(src_.substr(pos_, size)) + "\".");
  };
  if (pos_ + 2 < src_.size() && src_[pos_ + 2] == '{') {
    // \u{...}: one to eight hex digits naming a Unicode scalar value. The
    // digits are gathered in 32 bits, so that the text quoted on refusal ends
    // where other implementations end it too.
    int32_t point = 0;
    size_t size = 3;
    while (size < 12) {
      size_t at = pos_ + size++;
      if (at < src_.size() && src_[at] == '}') {
        if (size < 5 || !scalar(point)) break;
        *code_point = static_cast<uint32_t>(point);
        *consumed = size;
        return true;
      }
      int32_t digit = hex(at);
      point = digit < 0 ? -1 : static_cast<int32_t>(static_cast<uint32_t>(point) << 4) | digit;
      if (point < 0) break;
    }
    return refuse(size);
  }
  auto hex4 = [&](size_t at) -> int32_t {
    int32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
      int32_t h = hex(at + i);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  int32_t cp = hex4(pos_ + 2);
  if (scalar(cp)) {
    *code_point = static_cast<uint32_t>(cp);
    *consumed = 6;
    return true;
  }
  // A UTF-16 surrogate pair written as two escapes is one character.
  if (cp >= 0xD800 && cp <= 0xDBFF && src_.substr(pos_ + 6, 2) == "\\u") {
    int32_t low = hex4(pos_ + 8);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      *code_point =
          0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
      *consumed = 12;
      return true;
    }
  }
  return refuse(6);
}

bool Lexer::ReadBlockString(Token* token) {
  pos_ += 3;
  size_t chunk = pos_;
  scratch_.clear();
  while (pos_ < src_.size()) {
    char c = src_[pos_];
    if (c == '"' && src_.substr(pos_, 3) == "\"\"\"") {
      scratch_.append(src_.substr(chunk, pos_ - chunk));
      pos_ += 3;
      token->kind = TokenKind::kBlockString;
      token->text = arena_.CopyString(BlockStringValue(scratch_));
      return true;
    }
    // The only escape in a block string; other backslashes stay as they are. Taking all four bytes
    // at once keeps these quotes from being seen as the closing ones.
    if (c == '\\' && src_.substr(pos_, 4) == "\\\"\"\"") {
      scratch_.append(src_.substr(chunk, pos_ - chunk));
      scratch_ += "\"\"\"";
      pos_ += 4;
      chunk = pos_;
      continue;
    }
    // Line terminators stay in the chunk as written; only the position is tracked here, and
    // BlockStringValue joins the lines anew.
    if (c == '\n') {
      ++pos_;
      NewLine(pos_);
      continue;
    }
    if (c == '\r') {
      ++pos_;
      if (pos_ < src_.size() && src_[pos_] == '\n') ++pos_;
      NewLine(pos_);
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      ++pos_;
      continue;
    }
    size_t len;
    if (ReadCodePoint(&len) < 0) return Fail(pos_, "Invalid UTF-8 in block string.");
    pos_ += len;
    line_extra_bytes_ += ExtraBytes(len);
  }
  return Fail(pos_, "Unterminated string.");
}

std::string BlockStringValue(std::string_view raw) {
  // Split by \r\n, \n and \r.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n' || raw[i] == '\r') {
      lines.push_back(raw.substr(start, i - start));
      if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // Pushed even when empty, so lines has at least one entry.
  lines.push_back(raw.substr(start));

  auto indent_of = [](std::string_view line) {
    size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    return n;
  };
  size_t common = std::string_view::npos;
  // The first line follows the opening quotes directly, so its indentation neither counts nor is
  // removed.
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t indent = indent_of(lines[i]);
    // Lines of blanks only are passed over. With lines "", "    a", "      b" and "  " the common
    // indent is 4, and the value becomes "a\n  b".
    if (indent < lines[i].size() && indent < common) common = indent;
  }
  if (common != std::string_view::npos) {
    // A blank line may be shorter than the common indent, hence the min.
    for (size_t i = 1; i < lines.size(); ++i) lines[i].remove_prefix(std::min(common, lines[i].size()));
  }
  // When all lines are blank, first meets last and the value is empty.
  size_t first = 0, last = lines.size();
  while (first < last && indent_of(lines[first]) == lines[first].size()) ++first;
  while (last > first && indent_of(lines[last - 1]) == lines[last - 1].size()) --last;
  std::string out;
  for (size_t i = first; i < last; ++i) {
    if (i > first) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

}  // namespace graphql
