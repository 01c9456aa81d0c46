/*
 * Accepts the input exactly when the mailbox parser yields a value.
 */
#include "server/utils/validator.h"

#include "mailaddr/mailaddr.h"

namespace keyvane::utils {

bool IsValidEmail(std::string_view email) { return mailaddr::ParseMailbox(email).has_value(); }

}  // namespace keyvane::utils
