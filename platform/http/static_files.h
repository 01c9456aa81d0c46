// Static files below a directory.
//
// GET and HEAD; content type from the extension (else from the first bytes);
// Last-Modified with If-Modified-Since (304) and If-Unmodified-Since (412);
// one byte range per request (206, or 416 when unsatisfiable; several ranges
// get the whole file). No directory listing. A path that could leave the
// directory ("." or ".." segments, encoded "/" or "\", NUL, a symlink
// pointing outside) or names no regular file answers 404 with an empty body.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/context.h"

namespace http {

// The handler of the route `prefix` + "/*filepath": the file is the rest of
// the raw request path after `prefix`, looked up below `root`.
Handler StaticHandler(std::string prefix, std::filesystem::path root);

// The file that the raw (still percent-encoded) path `rest` names below
// `root`, with symlinks resolved; nullopt when it could leave `root`, is
// malformed, or is not an existing regular file.
std::optional<std::filesystem::path> ResolveStaticPath(const std::filesystem::path& root,
                                                       std::string_view rest);

// The Content-Type for a file name by its extension, or empty when unknown.
std::string_view ContentTypeByExtension(std::string_view file_name);

}  // namespace http
