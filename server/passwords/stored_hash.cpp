/*
 * Reads a stored password hash in one of several text formats and checks a password against it.
 * ParseStoredHash picks a parser from the leading characters; that parser splits the fields, holds
 * the costs within fixed bounds and fills a StoredHash, so an unaffordable hash is refused before
 * any derivation starts. MatchesDerived then repeats the derivation with the parsed salt and
 * costs, to the length of the stored digest, and compares the two in constant time. Bcrypt is only
 * checked for shape and cost here, since ComparePassword computes it from the original text.
 * Nothing is shared between calls.
 */
#include "server/passwords/stored_hash.h"

#include <argon2.h>

#include <charconv>
#include <optional>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/status_macros.h"

namespace keyvane::passwords {
namespace {

// Keeps empty fields, so a leading separator gives an empty first part:
// "$scrypt$ln=16,r=8,p=1$salt$hash" becomes five parts, the first one empty. Even empty text
// yields one part, so parts[0] can be read without a check. The parts are views into the caller's
// text and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A decimal number of at most nine digits (no sign, no blank), so that no
// bound check can overflow.
std::optional<std::uint64_t> Number(std::string_view text) {
  // The largest value, 999999999, is below 2^30, so the product of two such numbers stays below
  // 2^60.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so "12x" would read as 12 if the end
  // were not checked. Leading zeros are accepted, which bcrypt's "05" relies on.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "name=<number>" for the given name.
std::optional<std::uint64_t> Param(std::string_view text, std::string_view name) {
  // The size test comes first: it guarantees that the '=' position exists and that at least one
  // character follows it.
  if (text.size() <= name.size() + 1 || text.substr(0, name.size()) != name || text[name.size()] != '=') {
    return std::nullopt;
  }
  return Number(text.substr(name.size() + 1));
}

// PHC base64: the standard alphabet or passlib's ("." for "+"), no padding.
std::optional<std::string> PhcBase64(std::string_view text) {
  // A remainder of one character carries only 6 bits, less than a byte, so no encoder produces
  // that length.
  if (text.empty() || text.size() % 4 == 1) return std::nullopt;
  std::string standard;
  standard.reserve(text.size() + 2);
  for (char c : text) {
    const bool alphabet =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '.') {
      standard += '+';
    } else if (alphabet) {
      standard += c;
    } else {
      // '=' ends up here too, so text that already has padding is refused.
      return std::nullopt;
    }
  }
  while (standard.size() % 4 != 0) standard += '=';
  // Padding is restored because the decoder is given the standard form: "c2FsdA" becomes
  // "c2FsdA==", which decodes to "salt".
  return base::Base64Decode(standard);
}

StoredHash Of(HashScheme scheme) {
  StoredHash hash;
  hash.scheme = scheme;
  return hash;
}

// The text names the scheme and the reason; ComparePassword replaces it with its own general
// message.
base::Result<StoredHash> Refuse(HashScheme scheme, std::string_view what) {
  return base::Fail(base::Error::Invalid(std::string(SchemeName(scheme)) + " hash: " + std::string(what)));
}

// The salt and digest bounds every scheme shares.
base::Result<StoredHash> WithBytes(StoredHash hash, std::optional<std::string> salt,
                                   std::optional<std::string> digest) {
  // The parsers pass decoder results straight in, so an empty optional means the decoding failed
  // and must be caught before the sizes are read.
  if (!salt || !digest) return Refuse(hash.scheme, "salt or hash is not base64");
  if (salt->size() < kMinSaltBytes || salt->size() > kMaxSaltBytes)
    return Refuse(hash.scheme, "salt size out of range");
  // The digest's size later becomes the output length asked of the derivation, so this bounds that
  // work as well.
  if (digest->size() < kMinDigestBytes || digest->size() > kMaxDigestBytes) {
    return Refuse(hash.scheme, "hash size out of range");
  }
  hash.salt = std::move(*salt);
  hash.digest = std::move(*digest);
  return hash;
}

// Expects the caller to have matched the four-character version prefix. Salt and digest stay
// unset: the comparison hands the whole text to libxcrypt as its setting.
base::Result<StoredHash> ParseBcrypt(std::string_view text) {
  StoredHash hash = Of(HashScheme::kBcrypt);
  // "$2a$10$" + 22 salt characters + 31 hash characters.
  if (text.size() != 60 || text[6] != '$') return Refuse(hash.scheme, "malformed");
  for (char c : text.substr(7)) {
    const bool alphabet =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
    if (!alphabet) return Refuse(hash.scheme, "malformed");
  }
  // Characters 4 and 5 are the cost digits: "$2a$05$" gives 5, while "$2a$99$" gives 99 and is
  // refused. The cost is a base-2 logarithm, so each step doubles the work.
  std::optional<std::uint64_t> cost = Number(text.substr(4, 2));
  if (!cost || *cost < kMinBcryptCost || *cost > kMaxBcryptCost)
    return Refuse(hash.scheme, "cost out of range");
  hash.cost = static_cast<unsigned>(*cost);
  return hash;
}

// $argon2id$v=19$m=65536,t=3,p=4$salt$hash (the version may be absent: 0x10).
base::Result<StoredHash> ParseArgon2(HashScheme scheme, const std::vector<std::string_view>& parts) {
  StoredHash hash = Of(scheme);
  // Index of the next field. With six parts the version is at 2, the costs at 3, salt and hash at
  // 4 and 5; without a version, each of the later ones moves down by one.
  std::size_t at = 2;
  hash.version = ARGON2_VERSION_10;
  if (parts.size() == 6) {
    std::optional<std::uint64_t> version = Param(parts[at++], "v");
    if (!version || (*version != ARGON2_VERSION_10 && *version != ARGON2_VERSION_13)) {
      return Refuse(scheme, "unknown version");
    }
    hash.version = static_cast<std::uint32_t>(*version);
  } else if (parts.size() != 5) {
    return Refuse(scheme, "malformed");
  }
  std::vector<std::string_view> costs = Split(parts[at++], ',');
  if (costs.size() != 3) return Refuse(scheme, "malformed parameters");
  std::optional<std::uint64_t> m = Param(costs[0], "m"), t = Param(costs[1], "t"), p = Param(costs[2], "p");
  if (!m || !t || !p) return Refuse(scheme, "malformed parameters");
  if (*p < 1 || *p > kMaxArgon2Lanes) return Refuse(scheme, "parallelism out of range");
  if (*t < 1 || *t > kMaxArgon2Passes) return Refuse(scheme, "passes out of range");
  // Argon2 needs at least 8 KiB per lane, so p=4 requires m of 32 or more. The product of memory
  // and passes is bounded separately, because each may be acceptable alone and still cost too much
  // together.
  if (*m < 8 * *p || *m > kMaxArgon2MemoryKiB || *m * *t > kMaxArgon2Work) {
    return Refuse(scheme, "memory out of range");
  }
  hash.memory_kib = static_cast<std::uint32_t>(*m);
  hash.passes = static_cast<std::uint32_t>(*t);
  hash.lanes = static_cast<std::uint32_t>(*p);
  return WithBytes(std::move(hash), PhcBase64(parts[at]), PhcBase64(parts[at + 1]));
}

// A count that could not be read arrives as nullopt and is refused just like zero or one past the
// bound.
base::Result<StoredHash> Iterations(StoredHash hash, std::optional<std::uint64_t> iterations) {
  if (!iterations || *iterations < 1 || *iterations > kMaxPbkdf2Iterations) {
    return Refuse(hash.scheme, "iterations out of range");
  }
  hash.cost = static_cast<unsigned>(*iterations);
  return hash;
}

// $pbkdf2-sha256$29000$salt$hash, or with "i=29000[,l=32]" for the count.
base::Result<StoredHash> ParsePhcPbkdf2(HashScheme scheme, const std::vector<std::string_view>& parts) {
  if (parts.size() != 5) return Refuse(scheme, "malformed");
  std::optional<std::uint64_t> iterations, length;
  // A leading 'i' marks the named form; otherwise the field is a bare count. An empty field goes
  // to Number, which gives nullopt, and Iterations then refuses it.
  if (!parts[2].empty() && parts[2][0] == 'i') {
    std::vector<std::string_view> params = Split(parts[2], ',');
    if (params.size() > 2) return Refuse(scheme, "malformed parameters");
    iterations = Param(params[0], "i");
    if (params.size() == 2 && !(length = Param(params[1], "l")))
      return Refuse(scheme, "malformed parameters");
  } else {
    iterations = Number(parts[2]);
  }
  KV_ASSIGN_OR_RETURN(StoredHash hash, Iterations(Of(scheme), iterations));
  KV_ASSIGN_OR_RETURN(hash, WithBytes(std::move(hash), PhcBase64(parts[3]), PhcBase64(parts[4])));
  // Can be checked only after decoding, as the length counts bytes, not characters: l=32 goes with
  // 43 unpadded base64 characters.
  if (length && *length != hash.digest.size()) return Refuse(scheme, "hash size differs from its length");
  return hash;
}

// pbkdf2_sha256$870000$<salt as text>$<padded base64 hash>.
base::Result<StoredHash> ParseDjangoPbkdf2(HashScheme scheme, const std::vector<std::string_view>& parts) {
  // Four parts rather than five, because this format has no leading '$'.
  if (parts.size() != 4) return Refuse(scheme, "malformed");
  KV_ASSIGN_OR_RETURN(StoredHash hash, Iterations(Of(scheme), Number(parts[1])));
  // The salt's characters are themselves the salt bytes and are not decoded; only 0x21 to 0x7e
  // pass.
  for (char c : parts[2]) {
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) {
      return Refuse(scheme, "salt is not printable");
    }
  }
  return WithBytes(std::move(hash), std::string(parts[2]), base::Base64Decode(parts[3]));
}

// $scrypt$ln=16,r=8,p=1$salt$hash.
base::Result<StoredHash> ParseScrypt(const std::vector<std::string_view>& parts) {
  constexpr HashScheme scheme = HashScheme::kScrypt;
  if (parts.size() != 5) return Refuse(scheme, "malformed");
  std::vector<std::string_view> costs = Split(parts[2], ',');
  if (costs.size() != 3) return Refuse(scheme, "malformed parameters");
  std::optional<std::uint64_t> ln = Param(costs[0], "ln"), r = Param(costs[1], "r"), p = Param(costs[2], "p");
  if (!ln || !r || !p) return Refuse(scheme, "malformed parameters");
  // The bound on ln must come before the shift below, which is undefined for 64 or more.
  if (*ln < 1 || *ln > kMaxScryptLog2N || *r < 1 || *p < 1) return Refuse(scheme, "cost out of range");
  // For ln=16, r=8, p=1, N is 65536, N * r is 524288 and the memory figure is 128 * 8 * 65537 =
  // 67109888 bytes.
  const std::uint64_t n = std::uint64_t{1} << *ln;
  // In this order no product overflows: r, p and then N * r are at most 2^24 each.
  if (*r > kMaxScryptWork || *p > kMaxScryptWork || n * *r > kMaxScryptWork || n * *r * *p > kMaxScryptWork ||
      128 * *r * (n + *p) > kMaxScryptMemory) {
    return Refuse(scheme, "cost out of range");
  }
  StoredHash hash = Of(scheme);
  hash.log2_n = static_cast<unsigned>(*ln);
  hash.r = static_cast<unsigned>(*r);
  hash.p = static_cast<unsigned>(*p);
  return WithBytes(std::move(hash), PhcBase64(parts[3]), PhcBase64(parts[4]));
}

// The output length is itself an input of Argon2, so it has to equal the stored digest's size; a
// longer output cut short would not match.
bool Argon2Matches(const StoredHash& hash, std::string_view password) {
  std::string out(hash.digest.size(), '\0');
  std::string pwd(password);
  std::string salt(hash.salt);
  argon2_context ctx{};
  ctx.out = reinterpret_cast<std::uint8_t*>(out.data());
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(pwd.data());
  ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
  ctx.salt = reinterpret_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = hash.passes;
  ctx.m_cost = hash.memory_kib;
  // The lanes change the result and must be those of the stored hash; the thread count does not.
  ctx.lanes = hash.lanes;
  ctx.threads = 1;  // the pool is the parallelism: one computation per thread
  ctx.version = hash.version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const argon2_type type = hash.scheme == HashScheme::kArgon2id ? Argon2_id : Argon2_i;
  const int result = argon2_ctx(&ctx, type);
  // The local copy of the password is wiped before the result is looked at, so this happens on
  // failure too.
  base::SecureErase(pwd.data(), pwd.size());
  return result == ARGON2_OK && base::ConstantTimeEqual(out, hash.digest);
}

}  // namespace

std::string_view SchemeName(HashScheme scheme) {
  switch (scheme) {
    case HashScheme::kBcrypt: return "bcrypt";
    case HashScheme::kArgon2id: return "argon2id";
    case HashScheme::kArgon2i: return "argon2i";
    case HashScheme::kPbkdf2Sha256: return "pbkdf2-sha256";
    case HashScheme::kPbkdf2Sha512: return "pbkdf2-sha512";
    case HashScheme::kScrypt: return "scrypt";
  }
  return "unknown";
}

base::Result<StoredHash> ParseStoredHash(std::string_view text) {
  if (text.size() > 512 || text.find('\0') != std::string_view::npos) {
    return base::Fail(base::Error::Invalid("unknown password hash format"));
  }
  // Tested before the split because bcrypt's layout is fixed by position. Text shorter than four
  // characters simply equals none of the prefixes.
  for (std::string_view version : {"$2a$", "$2b$", "$2y$", "$2x$"}) {
    if (text.substr(0, 4) == version) return ParseBcrypt(text);
  }
  const std::vector<std::string_view> parts = Split(text, '$');
  if (parts.size() >= 2 && parts[0].empty()) {
    if (parts[1] == "argon2id") return ParseArgon2(HashScheme::kArgon2id, parts);
    if (parts[1] == "argon2i") return ParseArgon2(HashScheme::kArgon2i, parts);
    if (parts[1] == "pbkdf2-sha256") return ParsePhcPbkdf2(HashScheme::kPbkdf2Sha256, parts);
    if (parts[1] == "pbkdf2-sha512") return ParsePhcPbkdf2(HashScheme::kPbkdf2Sha512, parts);
    if (parts[1] == "scrypt") return ParseScrypt(parts);
  }
  // Names with an underscore and no leading '$' select the format whose salt is plain text; the
  // hyphenated ones above select the base64 form.
  if (parts[0] == "pbkdf2_sha256") return ParseDjangoPbkdf2(HashScheme::kPbkdf2Sha256, parts);
  if (parts[0] == "pbkdf2_sha512") return ParseDjangoPbkdf2(HashScheme::kPbkdf2Sha512, parts);
  return base::Fail(base::Error::Invalid("unknown password hash format"));
}

bool MatchesDerived(const StoredHash& hash, std::string_view password) {
  std::optional<std::string> derived;
  switch (hash.scheme) {
    // ComparePassword handles bcrypt itself and does not come here with it; if another caller did,
    // the answer would be no match.
    case HashScheme::kBcrypt: return false;
    case HashScheme::kArgon2id:
    case HashScheme::kArgon2i: return Argon2Matches(hash, password);
    case HashScheme::kPbkdf2Sha256:
    case HashScheme::kPbkdf2Sha512:
      derived = base::Pbkdf2(
          hash.scheme == HashScheme::kPbkdf2Sha512 ? base::Digest::kSha512 : base::Digest::kSha256, password,
          hash.salt, hash.cost, hash.digest.size());
      break;
    case HashScheme::kScrypt:
      // The memory limit passed on is 1 MiB above the one ParseScrypt enforces, leaving room over
      // the largest accepted parameters.
      derived = base::Scrypt(password, hash.salt, hash.log2_n, hash.r, hash.p, hash.digest.size(),
                             kMaxScryptMemory + (1u << 20));
      break;
  }
  // A derivation that failed leaves no value and counts as no match.
  return derived && base::ConstantTimeEqual(*derived, hash.digest);
}

}  // namespace keyvane::passwords
