// The route table: per method, a tree of path segments. Built before serving,
// then only read (safe for concurrent lookups).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/context.h"

namespace http {

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds a route (see Engine::Handle for the path syntax). Fails on a path
  // that does not start with "/", an empty ":"/"*" name, a "*name" that is
  // not the last segment, a route already present, or a parameter whose name
  // differs from the one already at the same place.
  base::Status Add(std::string_view method, std::string_view path, HandlersChain handlers);

  struct Match {
    const HandlersChain* handlers = nullptr;                  // nullptr: no route
    std::vector<std::pair<std::string, std::string>> params;  // decoded values
    // Set when there is no route but the path with a trailing "/" added or
    // removed has one of the same method: that path (raw form).
    std::string redirect_path;
  };
  // Looks up the raw (percent-encoded) path; segments are decoded before they
  // are compared.
  Match Find(std::string_view method, std::string_view raw_path) const;

 private:
  struct Node;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees_;
};

}  // namespace http
