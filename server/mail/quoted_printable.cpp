#include "server/mail/quoted_printable.h"

#include <cstddef>

namespace keyvane::mail {
namespace {

constexpr std::size_t kMaxLineLength = 76;  // the soft break's "=" included
constexpr char kHex[] = "0123456789ABCDEF";

// The output under construction and the length of its current line.
class Encoder {
 public:
  explicit Encoder(std::size_t size_hint) { out_.reserve(size_hint + size_hint / 8); }

  void Plain(char c) {
    if (column_ == kMaxLineLength - 1) SoftBreak();
    out_ += c;
    ++column_;
  }

  void Encoded(unsigned char b) {
    if (column_ + 3 > kMaxLineLength - 1) SoftBreak();
    out_ += '=';
    out_ += kHex[b >> 4];
    out_ += kHex[b & 0x0F];
    column_ += 3;
  }

  // Ends the current line, first encoding a blank left at its end (a blank
  // written literally is always the last byte of the output when column_ > 0).
  void EndLine(bool with_break) {
    if (column_ > 0 && (out_.back() == ' ' || out_.back() == '\t')) {
      unsigned char blank = static_cast<unsigned char>(out_.back());
      out_.pop_back();
      --column_;
      Encoded(blank);
    }
    if (with_break) {
      out_ += "\r\n";
      column_ = 0;
    }
  }

  std::string Take() { return std::move(out_); }

 private:
  void SoftBreak() {
    out_ += "=\r\n";
    column_ = 0;
  }

  std::string out_;
  std::size_t column_ = 0;
};

}  // namespace

std::string EncodeQuotedPrintable(std::string_view body) {
  Encoder encoder(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '\r' || c == '\n') {
      encoder.EndLine(/*with_break=*/true);
      if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;  // CR LF is one break
    } else if ((c >= '!' && c <= '~' && c != '=') || c == ' ' || c == '\t') {
      encoder.Plain(static_cast<char>(c));
    } else {
      encoder.Encoded(c);
    }
  }
  encoder.EndLine(/*with_break=*/false);
  return encoder.Take();
}

}  // namespace keyvane::mail
