/*
 * Reads .env text in one forward pass and can put the result into the process environment. The
 * reading methods share one position and one line counter: each picks up where the previous one
 * stopped, and the counter gives errors their line. A finished pair joins the result list and a
 * name-to-value map, so that later lines can refer to it. Loading parses the whole text before it
 * sets a variable.
 */
#include "dotenv/dotenv.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

namespace dotenv {
namespace {

// Compared with ">" after expansion, so exactly 1048576 bytes still pass.
constexpr size_t kMaxValueBytes = 1 << 20;

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// A name being defined may hold dots after its first character. An unbraced $NAME reference stops
// at a dot, so such a variable is reached as ${a.b}.
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Holds a view and a reference, not copies, so the text and the lookup must outlive it. It is good
// for one Run, which uses up the text and moves the pairs out.
class Parser {
 public:
  Parser(std::string_view text, const Lookup& lookup) : text_(text), lookup_(lookup) {}

  base::Result<Pairs> Run() {
    while (pos_ < text_.size()) {
      SkipBlanks();
      if (AtLineEnd()) {
        NextLine();
        continue;
      }
      if (text_[pos_] == '#') {
        SkipToLineEnd();
        NextLine();
        continue;
      }
      auto pair = ReadPair();
      if (!pair) return base::Fail(pair.error());
      // Copied into the map before the move below empties the pair. A repeated name overwrites its
      // map entry but stays twice in the list.
      known_[pair->first] = pair->second;
      pairs_.push_back(std::move(*pair));
    }
    return std::move(pairs_);
  }

 private:
  base::Result<std::pair<std::string, std::string>> ReadPair() {
    std::string name = ReadName();
    // "export" is a prefix only when a blank follows it: "export=1" defines a variable called
    // export.
    if (name == "export" && pos_ < text_.size() && IsBlank(text_[pos_])) {
      SkipBlanks();
      name = ReadName();
    }
    if (name.empty()) return Error("expected a variable name");
    SkipBlanks();
    if (pos_ >= text_.size() || text_[pos_] != '=') return Error("expected '=' after " + name);
    ++pos_;
    SkipBlanks();
    auto value = ReadValue();
    if (!value) return base::Fail(value.error());
    SkipBlanks();
    if (!AtLineEnd() && text_[pos_] == '#') SkipToLineEnd();
    if (!AtLineEnd()) return Error("unexpected text after the value of " + name);
    NextLine();
    return std::make_pair(std::move(name), std::move(*value));
  }

  std::string ReadName() {
    size_t start = pos_;
    if (pos_ < text_.size() && IsNameStart(text_[pos_])) {
      while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  base::Result<std::string> ReadValue() {
    if (pos_ < text_.size() && text_[pos_] == '\'') return ReadQuoted('\'');
    if (pos_ < text_.size() && text_[pos_] == '"') return ReadQuoted('"');
    // Unquoted: up to the line end or a " #" comment, trimmed.
    std::string raw;
    while (!AtLineEnd()) {
      char c = text_[pos_];
      // The blanks at the end of raw are not trimmed yet, which is how "1 # c" ends at the "#"
      // while "x#y" keeps it.
      if (c == '#' && (raw.empty() || IsBlank(raw.back()))) break;
      raw += c;
      ++pos_;
    }
    while (!raw.empty() && IsBlank(raw.back())) raw.pop_back();
    return ExpandBounded(raw);
  }

  base::Result<std::string> ReadQuoted(char quote) {
    int start_line = line_;
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) {
        // The counter has moved past the newlines inside the value, so it goes back to the line of
        // the opening quote for the message.
        line_ = start_line;
        return Error("unterminated quoted value");
      }
      char c = text_[pos_++];
      if (c == quote) break;
      if (c == '\n') ++line_;
      if (quote == '"' && c == '\\' && pos_ < text_.size()) {
        char e = text_[pos_++];
        switch (e) {
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case '$': out += "\\$"; break;  // kept escaped through expansion
          default: out += e; break;
        }
        continue;
      }
      out += c;
    }
    if (quote == '\'') return out;
    return ExpandBounded(out);
  }

  // References may double a value per line (A=${B}${B}), so a few lines could
  // otherwise ask for gigabytes: an expanded value is bounded.
  base::Result<std::string> ExpandBounded(const std::string& in) {
    std::string out = Expand(in);
    if (out.size() > kMaxValueBytes) return Error("value longer than 1 MiB after expansion");
    return out;
  }

  // Expands ${NAME} and $NAME; "\$" stands for a literal "$".
  std::string Expand(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '\\' && i + 1 < in.size() && in[i + 1] == '$') {
        out += '$';
        ++i;
        continue;
      }
      if (in[i] != '$' || i + 1 >= in.size()) {
        out += in[i];
        continue;
      }
      size_t j = i + 1;
      std::string name;
      if (in[j] == '{') {
        size_t close = in.find('}', j);
        if (close == std::string::npos) {
          out += in[i];
          continue;
        }
        name = in.substr(j + 1, close - j - 1);
        i = close;
      } else if (IsNameStart(in[j])) {
        while (j < in.size() && (IsNameStart(in[j]) || (in[j] >= '0' && in[j] <= '9'))) ++j;
        name = in.substr(i + 1, j - i - 1);
        // The loop's ++i steps on from the last character consumed: for "$A-x", j is 2, i becomes
        // 1 and the next turn reads "-".
        i = j - 1;
      } else {
        out += in[i];
        continue;
      }
      // The inserted text is not scanned again, so a "$" that came out of a referenced value stays
      // literal.
      out += Resolve(name);
    }
    return out;
  }

  std::string Resolve(const std::string& name) {
    // The real environment wins over the file, so a reference sees its value first.
    if (lookup_) {
      // An empty string from the lookup is still a value and hides the file's pair; only nullopt
      // falls through to the map.
      if (auto v = lookup_(name)) return *v;
    }
    if (auto it = known_.find(name); it != known_.end()) return it->second;
    return "";
  }

  std::unexpected<base::Error> Error(const std::string& what) const {
    return base::Fail(base::Error::Invalid("line " + std::to_string(line_) + ": " + what));
  }

  void SkipBlanks() {
    while (pos_ < text_.size() && (IsBlank(text_[pos_]) || text_[pos_] == '\r')) ++pos_;
  }
  void SkipToLineEnd() {
    while (!AtLineEnd()) ++pos_;
  }
  // A "\r" ends the line only before "\n" or at the end of the text; in the middle of an unquoted
  // value it is kept.
  bool AtLineEnd() const {
    return pos_ >= text_.size() || text_[pos_] == '\n' ||
           (text_[pos_] == '\r' && (pos_ + 1 >= text_.size() || text_[pos_ + 1] == '\n'));
  }
  void NextLine() {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    if (pos_ < text_.size()) {
      ++pos_;
      ++line_;
    }
  }

  std::string_view text_;
  const Lookup& lookup_;
  size_t pos_ = 0;
  int line_ = 1;
  Pairs pairs_;
  std::map<std::string, std::string> known_;
};

}  // namespace

base::Result<Pairs> Parse(std::string_view text, const Lookup& lookup) { return Parser(text, lookup).Run(); }

// Calls getenv and setenv, which are not synchronised with each other, so run it while no other
// thread uses the environment.
base::Status Load(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return base::Fail(base::Error::NotFound("open " + path + ": no such file or readable"));
  // Read errors show only through ferror (a directory opens, then fails to read).
  std::string text;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, file)) text.append(chunk, n);
  bool read_failed = std::ferror(file) != 0;
  std::fclose(file);
  if (read_failed) return base::Fail("read " + path + " failed");
  auto env_lookup = [](const std::string& name) -> std::optional<std::string> {
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
  };
  auto pairs = Parse(text, env_lookup);
  if (!pairs) return base::Fail(pairs.error());
  // Only the variables of the real environment win; among the file's own
  // lines the last one of a name counts, as its references already saw.
  std::set<std::string> from_environment;
  // The names are collected before the first setenv: after it, a name the file repeats would look
  // like one from the real environment and keep its first value. A variable set to empty text
  // counts as present.
  for (const auto& [name, value] : *pairs) {
    if (std::getenv(name.c_str()) != nullptr) from_environment.insert(name);
  }
  for (const auto& [name, value] : *pairs) {
    if (!from_environment.contains(name)) setenv(name.c_str(), value.c_str(), 1);
  }
  return {};
}

}  // namespace dotenv
