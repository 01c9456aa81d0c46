/*
 * Reads CBOR in two passes: a recursive walk over the raw bytes proves the input well formed and
 * measures it, and only then does libcbor build the item tree. Load ties the two together, and
 * ItemSize offers the walk alone for an item followed by other data. Get searches a map by
 * comparing keys through Int or Text, and the pointer it returns borrows from the map, so the
 * owning Item must outlive it. Int, Bytes and Text take a null item as nullopt, so a lookup can be
 * passed straight into them.
 */
#include "webauthn/cbor.h"

#include <limits>

namespace webauthn::cbor {
namespace {

constexpr int kMaxDepth = 16;

// Returns how many bytes the item at p takes, keeping pos <= n throughout so that n - pos cannot
// wrap. The bytes 19 01 00 give major 0 and info 25, so len is 2, arg becomes 256 and the result
// is 3.
std::optional<std::size_t> Size(const unsigned char* p, std::size_t n, int depth) {
  // The n test protects the read of p[0]; the depth test ends the recursion on deep nesting before
  // it can use up the stack.
  if (n == 0 || depth > kMaxDepth) return std::nullopt;
  const unsigned major = p[0] >> 5, info = p[0] & 31;
  std::size_t pos = 1;
  std::uint64_t arg = info;
  if (info >= 24) {
    if (info > 27) return std::nullopt;  // reserved, or an indefinite length
    const std::size_t len = std::size_t{1} << (info - 24);
    if (n - pos < len) return std::nullopt;
    arg = 0;
    for (std::size_t i = 0; i < len; ++i) arg = (arg << 8) | p[pos + i];
    pos += len;
  }
  switch (major) {
    case 0:
    case 1:
    // For integers, simple values and floats the argument is the value itself, so nothing follows
    // the head.
    case 7: return pos;
    case 2:
    case 3:
      // Compared in 64 bits before the cast: pos + arg could wrap for a huge declared length.
      if (arg > n - pos) return std::nullopt;
      return pos + static_cast<std::size_t>(arg);
    case 4:
    case 5: {
      // Every item takes at least one byte.
      if (arg > (n - pos) / (major == 5 ? 2 : 1)) return std::nullopt;
      // The bound above keeps arg at or below half the remaining bytes, so doubling it for key and
      // value cannot overflow.
      const std::uint64_t items = major == 5 ? arg * 2 : arg;
      for (std::uint64_t i = 0; i < items; ++i) {
        const auto size = Size(p + pos, n - pos, depth + 1);
        if (!size) return std::nullopt;
        pos += *size;
      }
      return pos;
    }
    default: return std::nullopt;  // tags
  }
}

// An optional without a value never equals want, so a key of another type is passed over and is
// not an error.
bool KeyIs(const cbor_item_t* key, std::int64_t want) { return Int(key) == want; }
bool KeyIs(const cbor_item_t* key, std::string_view want) { return Text(key) == want; }

// Scans the whole map even after a match, as a repeated key shows up only that way; the last value
// wins. *duplicate is set but never cleared, so one flag, initialised to false by the caller, can
// cover several lookups.
template <class K>
const cbor_item_t* Find(const cbor_item_t* map, K key, bool* duplicate) {
  if (!cbor_isa_map(map)) return nullptr;
  const cbor_item_t* found = nullptr;
  const std::size_t n = cbor_map_size(map);
  const cbor_pair* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < n; ++i) {
    if (!KeyIs(pairs[i].key, key)) continue;
    if (found != nullptr) *duplicate = true;
    found = pairs[i].value;
  }
  return found;
}

}  // namespace

std::optional<std::size_t> ItemSize(std::string_view bytes) {
  return Size(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0);
}

Item Load(std::string_view bytes) {
  // A nullopt size differs from every length, so this one test refuses both malformed input and
  // bytes after the item.
  if (ItemSize(bytes) != bytes.size()) return nullptr;
  cbor_load_result result;
  Item item(cbor_load(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &result));
  if (!item || result.error.code != CBOR_ERR_NONE || result.read != bytes.size()) return nullptr;
  return item;
}

const cbor_item_t* Get(const cbor_item_t* map, std::int64_t key, bool* duplicate) {
  return Find(map, key, duplicate);
}
const cbor_item_t* Get(const cbor_item_t* map, std::string_view key, bool* duplicate) {
  return Find(map, key, duplicate);
}

std::optional<std::int64_t> Int(const cbor_item_t* item) {
  if (item == nullptr) return std::nullopt;
  const bool negative = cbor_isa_negint(item);
  if (!negative && !cbor_isa_uint(item)) return std::nullopt;
  const std::uint64_t v = cbor_get_int(item);
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  // CBOR stores a negative integer n as -1 - n: a stored 6 means -7. With v capped at the int64
  // maximum the lowest result is the int64 minimum, so neither branch overflows.
  return negative ? -1 - static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
}

std::optional<std::string> Bytes(const cbor_item_t* item) {
  if (item == nullptr || !cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item))
    return std::nullopt;
  const std::size_t n = cbor_bytestring_length(item);
  // An empty string is built without touching the handle, which may be null when there is no data.
  return n == 0 ? std::string() : std::string(reinterpret_cast<const char*>(cbor_bytestring_handle(item)), n);
}

std::optional<std::string> Text(const cbor_item_t* item) {
  // The bytes are not tested for valid UTF-8 here; a caller that needs it checks for itself.
  if (item == nullptr || !cbor_isa_string(item) || !cbor_string_is_definite(item)) return std::nullopt;
  const std::size_t n = cbor_string_length(item);
  return n == 0 ? std::string() : std::string(reinterpret_cast<const char*>(cbor_string_handle(item)), n);
}

}  // namespace webauthn::cbor
