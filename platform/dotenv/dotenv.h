// A reader for .env files in the common format:
//
//   # a comment
//   export NAME=value          optional "export", blanks around "=" allowed
//   NAME='single $quoted'      taken literally
//   NAME="double ${OTHER}\n"   escapes \n \r \t \" \\ \$ and ${NAME} / $NAME expanded
//   NAME=plain ${OTHER} # c    trimmed, expanded, " #" starts a comment
//
// Quoted values may span lines. References see the lookup function first
// (normally the process environment, which wins over the file), then the pairs
// read earlier in the file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace dotenv {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Lookup = std::function<std::optional<std::string>(const std::string&)>;

// Parses the text of a .env file. The error names the line ("line 3: ...").
base::Result<Pairs> Parse(std::string_view text, const Lookup& lookup = {});

// Reads and parses `path`; puts each pair into the process environment unless
// the environment already held that variable (the real environment wins); of
// a name the file sets twice, the last value counts. On any failure (no such
// file, a read error, a parse error) nothing is set.
base::Status Load(const std::string& path);

}  // namespace dotenv
