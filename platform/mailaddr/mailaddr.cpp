#include "mailaddr/mailaddr.h"

#include <cstring>

#include "base/utf8.h"

namespace mailaddr {
namespace {

// A recursive-descent reader of the address grammar of RFC 5322 section 3.4.
// Each rule either consumes its text and returns true, or returns false; the
// callers that try alternatives restore pos_ themselves. Comments nest, but
// are read with a depth counter, so no input can exhaust the stack.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  base::Result<Mailbox> Parse() {
    if (!SkipCFWS()) return Invalid();
    if (AtEnd()) return base::Fail("mailaddr: no address", base::ErrorCode::kInvalidArgument);
    pos_ = 0;

    Mailbox mailbox;
    if (ReadMailbox(mailbox)) {
      if (AtEnd()) return mailbox;
      if (Peek() == ',') return NotOne();
    }
    // Not a lone mailbox: a group "display-name : mailbox-list ; [CFWS]".
    pos_ = 0;
    mailbox = Mailbox{};
    std::string group_name;
    if (!ReadPhrase(group_name) || !Take(':')) return Invalid();
    if (!SkipCFWS()) return Invalid();
    if (Peek() == ';') return NotOne();  // a group of none
    if (!ReadMailbox(mailbox)) return Invalid();
    if (Peek() == ',') return NotOne();
    if (!Take(';') || !SkipCFWS() || !AtEnd()) return Invalid();
    return mailbox;
  }

 private:
  static std::unexpected<base::Error> Invalid() {
    return base::Fail("mailaddr: invalid address", base::ErrorCode::kInvalidArgument);
  }
  static std::unexpected<base::Error> NotOne() {
    return base::Fail("mailaddr: expected exactly one mailbox", base::ErrorCode::kInvalidArgument);
  }

  bool AtEnd() const { return pos_ >= s_.size(); }
  unsigned char Peek() const { return AtEnd() ? 0 : static_cast<unsigned char>(s_[pos_]); }
  bool Take(char c) {
    if (AtEnd() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  static bool IsWSP(unsigned char c) { return c == ' ' || c == '\t'; }
  static bool IsVCHAR(unsigned char c) { return c >= 33 && c <= 126; }
  static bool IsAText(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
  }
  static bool IsQText(unsigned char c) { return c == 33 || (c >= 35 && c <= 91) || (c >= 93 && c <= 126); }
  static bool IsDText(unsigned char c) { return (c >= 33 && c <= 90) || (c >= 94 && c <= 126); }
  static bool IsCText(unsigned char c) {
    return (c >= 33 && c <= 39) || (c >= 42 && c <= 91) || (c >= 93 && c <= 126);
  }

  // Length of the well-formed UTF-8 sequence of a non-ASCII character at pos_
  // (RFC 3629: no overlong forms, no surrogates, at most U+10FFFF), or 0.
  size_t Utf8NonAscii() const { return pos_ < s_.size() ? base::DecodeUtf8(s_.substr(pos_)).length : 0; }

  // Consumes one character of a class extended by RFC 6532 with UTF-8, appending it to out.
  template <class Pred>
  bool TakeChar(Pred ascii_class, std::string* out) {
    unsigned char c = Peek();
    size_t n = 0;
    if (c < 0x80) {
      n = !AtEnd() && ascii_class(c) ? 1 : 0;
    } else {
      n = Utf8NonAscii();
    }
    if (n == 0) return false;
    if (out) out->append(s_.substr(pos_, n));
    pos_ += n;
    return true;
  }

  // quoted-pair = "\" (VCHAR / WSP); appends the quoted character.
  bool TakeQuotedPair(std::string* out) {
    if (Peek() != '\\') return false;
    size_t start = pos_++;
    if (TakeChar([](unsigned char c) { return IsVCHAR(c) || IsWSP(c); }, out)) return true;
    pos_ = start;
    return false;
  }

  // comment = "(" *([FWS] ccontent) [FWS] ")", ccontent = ctext / quoted-pair / comment.
  bool SkipComment() {
    int depth = 0;
    do {
      unsigned char c = Peek();
      if (AtEnd()) return false;
      if (c == '(') {
        ++depth;
        ++pos_;
      } else if (c == ')') {
        --depth;
        ++pos_;
      } else if (IsWSP(c)) {
        ++pos_;
      } else if (!TakeQuotedPair(nullptr) && !TakeChar(IsCText, nullptr)) {
        return false;
      }
    } while (depth > 0);
    return true;
  }

  // CFWS, possibly empty. False only for a malformed comment.
  bool SkipCFWS() {
    for (;;) {
      if (IsWSP(Peek()) && !AtEnd()) {
        ++pos_;
      } else if (Peek() == '(') {
        if (!SkipComment()) return false;
      } else {
        return true;
      }
    }
  }

  // 1*atext
  bool ReadAtomText(std::string* out) {
    size_t start = pos_;
    while (TakeChar(IsAText, out)) {}
    return pos_ > start;
  }

  // dot-atom-text = 1*atext *("." 1*atext)
  bool ReadDotAtomText(std::string* out) {
    if (!ReadAtomText(out)) return false;
    while (Peek() == '.') {
      ++pos_;
      if (out) out->push_back('.');
      if (!ReadAtomText(out)) return false;
    }
    return true;
  }

  // quoted-string without its CFWS: DQUOTE *([FWS] qcontent) [FWS] DQUOTE.
  // `raw` gets the text as written, `decoded` its content without the escapes.
  bool ReadQuotedString(std::string* raw, std::string* decoded) {
    size_t start = pos_;
    if (!Take('"')) return false;
    for (;;) {
      unsigned char c = Peek();
      if (AtEnd()) return false;
      if (c == '"') {
        ++pos_;
        break;
      }
      if (IsWSP(c)) {
        if (decoded) decoded->push_back(static_cast<char>(c));
        ++pos_;
      } else if (!TakeQuotedPair(decoded) && !TakeChar(IsQText, decoded)) {
        return false;
      }
    }
    if (raw) raw->append(s_.substr(start, pos_ - start));
    return true;
  }

  // domain-literal without its CFWS: "[" *([FWS] dtext) [FWS] "]".
  bool ReadDomainLiteral(std::string* raw) {
    size_t start = pos_;
    if (!Take('[')) return false;
    for (;;) {
      unsigned char c = Peek();
      if (AtEnd()) return false;
      if (c == ']') {
        ++pos_;
        break;
      }
      if (IsWSP(c)) {
        ++pos_;
      } else if (!TakeChar(IsDText, nullptr)) {
        return false;
      }
    }
    raw->append(s_.substr(start, pos_ - start));
    return true;
  }

  // phrase = 1*word, plus the obsolete periods after the first word; word = atom / quoted-string.
  bool ReadPhrase(std::string& out) {
    int words = 0;
    bool space = false;
    if (!SkipCFWS()) return false;
    for (;;) {
      std::string word;
      unsigned char c = Peek();
      if (AtEnd()) break;
      if (c == '"') {
        if (!ReadQuotedString(nullptr, &word)) return false;
      } else if (c == '.' && words > 0) {
        ++pos_;
        word = ".";
      } else if (!ReadAtomText(&word)) {
        break;
      }
      if (space && !out.empty()) out.push_back(' ');
      out += word;
      ++words;
      size_t before = pos_;
      if (!SkipCFWS()) return false;
      space = pos_ > before;
    }
    return words > 0;
  }

  // addr-spec = local-part "@" domain, each with the CFWS around it.
  bool ReadAddrSpec(Mailbox& m) {
    if (!SkipCFWS()) return false;
    bool local = Peek() == '"' ? ReadQuotedString(&m.local_part, nullptr) : ReadDotAtomText(&m.local_part);
    if (!local || !SkipCFWS() || !Take('@') || !SkipCFWS()) return false;
    bool domain = Peek() == '[' ? ReadDomainLiteral(&m.domain) : ReadDotAtomText(&m.domain);
    return domain && SkipCFWS();
  }

  // angle-addr = [CFWS] "<" addr-spec ">" [CFWS]
  bool ReadAngleAddr(Mailbox& m) {
    return SkipCFWS() && Take('<') && ReadAddrSpec(m) && Take('>') && SkipCFWS();
  }

  // mailbox = name-addr / addr-spec; name-addr = [display-name] angle-addr.
  bool ReadMailbox(Mailbox& m) {
    size_t start = pos_;
    if (SkipCFWS() && (Peek() == '<' || ReadPhrase(m.display_name)) && ReadAngleAddr(m)) return true;
    pos_ = start;
    m = Mailbox{};
    return ReadAddrSpec(m);
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

base::Result<Mailbox> ParseMailbox(std::string_view text) { return Parser(text).Parse(); }

bool IsValidEmail(std::string_view email) { return ParseMailbox(email).has_value(); }

}  // namespace mailaddr
