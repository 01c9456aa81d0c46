// What a client reads of a failed lookup.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace keyvane::resolvers {

// `not_found` when nothing matched; any other failure of the store is passed
// on as it is (base::ErrorCode::kInternal, answered "internal server error"),
// never taken for "nothing matched".
inline base::Error NotFoundAs(const base::Error& error, std::string_view not_found) {
  if (error.IsNotFound()) return base::Error(std::string(not_found));
  return error;
}

}  // namespace keyvane::resolvers
