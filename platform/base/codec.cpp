#include "base/codec.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using SextetTable = std::array<std::int8_t, 256>;

constexpr SextetTable MakeTable(std::string_view alphabet) {
  SextetTable values{};
  values.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}

constexpr SextetTable kStdValues = MakeTable(kStdAlphabet);
constexpr SextetTable kUrlValues = MakeTable(kUrlAlphabet);

// The characters percent-encoding leaves as they are (RFC 3986 "unreserved").
constexpr std::array<bool, 256> kUnreserved = [] {
  std::array<bool, 256> is{};
  for (unsigned char c :
       std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~")) {
    is[c] = true;
  }
  return is;
}();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of the escape "%XY" at text[i], or -1 when it is not one.
int EscapeAt(std::string_view text, std::size_t i) {
  if (i + 2 >= text.size()) return -1;
  const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Strict: nullopt on a malformed escape; otherwise such a "%" stays as it is.
std::optional<std::string> DecodePercent(std::string_view text, PlusIs plus, bool strict) {
  // Most text holds nothing to decode: copied as it is up to the first escape.
  std::size_t first = text.find('%');
  if (plus == PlusIs::kSpace) first = std::min(first, text.find('+'));
  if (first == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, first));
  for (std::size_t i = first; i < text.size(); ++i) {
    const char c = text[i];
    const int byte = c == '%' ? EscapeAt(text, i) : -1;
    if (byte >= 0) {
      out += static_cast<char>(byte);
      i += 2;
    } else if (c == '%' && strict) {
      return std::nullopt;
    } else {
      out += c == '+' && plus == PlusIs::kSpace ? ' ' : c;
    }
  }
  return out;
}

std::size_t EncodedSize(std::size_t n, bool pad) {
  return n / 3 * 4 + (n % 3 == 0 ? 0 : pad ? 4 : n % 3 + 1);
}

// Writes EncodedSize(bytes.size(), pad) characters at `o`; the padding ones
// are left as they are.
void EncodeInto(std::string_view bytes, std::string_view alphabet, char* o) {
  const std::size_t whole = bytes.size() / 3, rest = bytes.size() % 3;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t g = 0; g < whole; ++g, in += 3, o += 4) {
    const std::uint32_t n = in[0] << 16 | in[1] << 8 | in[2];
    o[0] = alphabet[n >> 18 & 63];
    o[1] = alphabet[n >> 12 & 63];
    o[2] = alphabet[n >> 6 & 63];
    o[3] = alphabet[n & 63];
  }
  if (rest > 0) {
    std::uint32_t n = in[0] << 16;
    if (rest == 2) n |= in[1] << 8;
    o[0] = alphabet[n >> 18 & 63];
    o[1] = alphabet[n >> 12 & 63];
    if (rest == 2) o[2] = alphabet[n >> 6 & 63];
  }
}

std::string Encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out(EncodedSize(bytes.size(), pad), '=');
  EncodeInto(bytes, alphabet, out.data());
  return out;
}

// Decodes characters of one alphabet, without padding; a final group of two
// or three characters gives one or two bytes, one of a single character is
// refused.
std::optional<std::string> DecodeSextets(std::string_view text, const SextetTable& values) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out(text.size() * 3 / 4, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // Whole groups of four characters, three bytes each; then the rest.
  const std::size_t whole = text.size() / 4;
  for (std::size_t g = 0; g < whole; ++g, in += 4, o += 3) {
    const int a = values[in[0]], b = values[in[1]], c = values[in[2]], d = values[in[3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t n = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    o[0] = static_cast<char>(n >> 16);
    o[1] = static_cast<char>(n >> 8 & 0xff);
    o[2] = static_cast<char>(n & 0xff);
  }
  std::uint32_t bits = 0;
  int nbits = 0;
  for (char c : text.substr(whole * 4)) {
    const int v = values[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    bits = (bits << 6 | static_cast<std::uint32_t>(v)) & 0xffffff;
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      *o++ = static_cast<char>(bits >> nbits & 0xff);
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, PlusIs plus) {
  return DecodePercent(text, plus, /*strict=*/true);
}

std::string PercentDecodeLenient(std::string_view text, PlusIs plus) {
  return *DecodePercent(text, plus, /*strict=*/false);
}

void AppendPercentEncoded(std::string& out, std::string_view text, PlusIs plus) {
  out.reserve(out.size() + text.size());
  while (!text.empty()) {
    // A run of unreserved characters goes over in one copy.
    std::size_t plain = 0;
    while (plain < text.size() && kUnreserved[static_cast<unsigned char>(text[plain])]) ++plain;
    out.append(text.substr(0, plain));
    if (plain == text.size()) return;
    const unsigned char c = static_cast<unsigned char>(text[plain]);
    if (c == ' ' && plus == PlusIs::kSpace) {
      out += '+';
    } else {
      const char escaped[3] = {'%', kUpperHex[c >> 4], kUpperHex[c & 15]};
      out.append(escaped, 3);
    }
    text.remove_prefix(plain + 1);
  }
}

std::string PercentEncode(std::string_view text, PlusIs plus) {
  std::string out;
  AppendPercentEncoded(out, text, plus);
  return out;
}

std::vector<std::pair<std::string_view, std::string_view>> SplitQuery(std::string_view query) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    pairs.emplace_back(pair.substr(0, eq),
                       eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
  return pairs;
}

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStdAlphabet, true); }

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string body;
  body.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') body += c;
  }
  if (body.size() % 4 != 0) return std::nullopt;
  std::string_view rest = body;
  for (int pad = 0; pad < 2 && !rest.empty() && rest.back() == '='; ++pad) rest.remove_suffix(1);
  return DecodeSextets(rest, kStdValues);  // a "=" left in `rest` is outside the alphabet
}

std::string Base64UrlEncode(std::string_view bytes) { return Encode(bytes, kUrlAlphabet, false); }

std::size_t Base64UrlEncodeInto(std::string_view bytes, char* out) {
  EncodeInto(bytes, kUrlAlphabet, out);
  return EncodedSize(bytes.size(), false);
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  for (int pad = 0; pad < 2 && !text.empty() && text.back() == '='; ++pad) text.remove_suffix(1);
  return DecodeSextets(text, kUrlValues);
}

}  // namespace base
