// An RFC 5322 address parser (section 3.4, with the UTF-8 text of RFC 6532)
// that accepts exactly one mailbox:
//
//   addr-spec                    jane.doe@example.com, "jane doe"@[192.0.2.1]
//   name-addr                    Jane Doe <jane@example.com>, <jane@example.com>
//   group of exactly one mailbox Team: jane@example.com;
//
// with white space and (nested) comments wherever the syntax allows CFWS,
// quoted strings, dot-atoms and domain literals. Refused: the empty text, lists
// of two or more addresses, groups of none or of several, and everything the
// syntax rejects. Of the obsolete syntax only the periods of display names
// ("John Q. Public") are accepted; obsolete local parts ("a..b", "a."), routes
// and empty list elements are not. The value is taken as an unfolded header
// field body: a CR or LF anywhere is refused. Nothing beyond syntax is checked
// (no length limits, the domain need not hold a dot and is not looked up).
//
// Stateless; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace mailaddr {

struct Mailbox {
  std::string display_name;  // unquoted, words joined by single spaces; empty when absent
  std::string local_part;    // as written, without the CFWS around it ("\"jane doe\"" keeps its quotes)
  std::string domain;        // as written, without the CFWS around it ("[192.0.2.1]" keeps its brackets)

  std::string Address() const { return local_part + "@" + domain; }
};

// Parses `text` as exactly one mailbox. Errors (code kInvalidArgument):
// "mailaddr: no address" for an empty or blank text, "mailaddr: expected
// exactly one mailbox" for lists and for groups of none or of several, and
// "mailaddr: invalid address" for any other syntax error.
base::Result<Mailbox> ParseMailbox(std::string_view text);

// True when ParseMailbox accepts `email`: the check of an address a user gives
// (sign-up, a new address, a reset request).
bool IsValidEmail(std::string_view email);

}  // namespace mailaddr
