// A decoded Redis reply (RESP2).
#pragma once

#include <string>
#include <vector>

namespace redis {

struct Reply {
  // A top-level error reply never appears here: Client::Do turns it into an
  // error. Inside an array (the replies of EXEC) it stays an element of kError.
  enum class Type { kNil, kString, kStatus, kInteger, kArray, kError };

  Type type = Type::kNil;
  std::string str;              // kString (bulk string), kStatus ("OK", "PONG"), kError
  long long integer = 0;        // kInteger
  std::vector<Reply> elements;  // kArray

  bool IsNil() const { return type == Type::kNil; }
};

}  // namespace redis
