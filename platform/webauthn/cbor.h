// The CBOR reading the ceremonies share (internal to kv_webauthn): libcbor
// behind a check of well-formedness that bounds every length by the input.
#pragma once

#include <cbor.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace webauthn::cbor {

struct Decref {
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using Item = std::unique_ptr<cbor_item_t, Decref>;

// The size of the CBOR item at the start of `bytes`: nullopt unless it is
// well formed, of definite lengths, without tags, at most 16 levels deep, and
// every declared length fits in the bytes given (so that nothing is allocated
// for lengths the input cannot hold).
std::optional<std::size_t> ItemSize(std::string_view bytes);

// Exactly one item filling `bytes`; nullptr otherwise.
Item Load(std::string_view bytes);

// The value under an integer or a text key of `map`; nullptr when absent,
// and `*duplicate` is set when the key appears more than once.
const cbor_item_t* Get(const cbor_item_t* map, std::int64_t key, bool* duplicate);
const cbor_item_t* Get(const cbor_item_t* map, std::string_view key, bool* duplicate);

// An integer item's value (nullopt for other items and beyond int64).
std::optional<std::int64_t> Int(const cbor_item_t* item);
// A definite byte or text string's bytes (nullopt for other items).
std::optional<std::string> Bytes(const cbor_item_t* item);
std::optional<std::string> Text(const cbor_item_t* item);

}  // namespace webauthn::cbor
