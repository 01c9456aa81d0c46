// The RFC 5322 mailbox parser. Beyond not crashing: the address of an accepted
// mailbox (local part "@" domain, as written) is itself an accepted mailbox
// with the same two parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mailaddr/mailaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto mailbox = mailaddr::ParseMailbox(text);
  if (!mailbox) return 0;
  auto again = mailaddr::ParseMailbox(mailbox->Address());
  if (!again || again->local_part != mailbox->local_part || again->domain != mailbox->domain ||
      !again->display_name.empty()) {
    std::abort();
  }
  return 0;
}
