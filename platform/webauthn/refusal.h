// Building refusals (internal to kv_webauthn).
#pragma once

#include <expected>

#include "webauthn/webauthn.h"

namespace webauthn {

inline std::unexpected<Refusal> Refuse(Reason reason) {
  return std::unexpected<Refusal>(Refusal{reason, std::string(ReasonText(reason))});
}

}  // namespace webauthn
