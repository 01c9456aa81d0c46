/*
 * Maps a method and a path to a handler chain through one tree per method, with one level per path
 * segment. Add splits the route and creates nodes as needed, refusing routes that clash. Find
 * splits the request path the same way and lets Walk search the tree, filling in the parameters.
 * When nothing matches, it tries the path with its trailing slash added or removed and offers that
 * as a redirect.
 */
#include "http/router.h"

#include <map>
#include <optional>

#include "http/query.h"

namespace http {

// One position in a route tree. Children are literal segments or a single parameter child, whose
// name all routes through this node share. A catch-all takes the whole rest of the path, so its
// handlers are kept here and not in a child.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::optional<HandlersChain> catch_all;
  std::string catch_all_name;
  std::optional<HandlersChain> handlers;  // a route ends here
};

namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}. The path must start with "/".
void SplitPath(std::string_view path, std::vector<std::string_view>& segments) {
  // The segments are views into `path`, so the text behind it must outlive their use.
  segments.clear();
  path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  SplitPath(path, segments);
  return segments;
}

// Decoding happens after the split, so "/a%2Fb" is the single segment "a/b". A malformed escape is
// kept as it came.
std::string DecodeSegment(std::string_view raw) {
  auto decoded = PercentDecode(raw, false);
  return decoded ? *decoded : std::string(raw);
}

using Params = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// The special members are defined here because destroying a unique_ptr to Node needs the complete
// type.
Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

base::Status Router::Add(std::string_view method, std::string_view path, HandlersChain handlers) {
  std::string route = std::string(method) + " " + std::string(path);
  if (path.empty() || path[0] != '/') return base::Fail("route path must begin with '/': " + route);
  Node* tree = nullptr;
  for (auto& [m, node] : trees_) {
    if (m == method) tree = node.get();
  }
  if (!tree) {
    trees_.emplace_back(std::string(method), std::make_unique<Node>());
    tree = trees_.back().second.get();
  }
  std::vector<std::string_view> segments = SplitPath(path);
  Node* node = tree;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::string_view seg = segments[i];
    if (!seg.empty() && seg[0] == '*') {
      if (i + 1 != segments.size()) return base::Fail("catch-all must be the last segment: " + route);
      if (seg.size() == 1) return base::Fail("catch-all needs a name: " + route);
      if (node->catch_all) return base::Fail("route already registered: " + route);
      node->catch_all = std::move(handlers);
      node->catch_all_name = std::string(seg.substr(1));
      return {};
    }
    if (!seg.empty() && seg[0] == ':') {
      if (seg.size() == 1) return base::Fail("parameter needs a name: " + route);
      // The first route through here fixes the name: after "/u/:id", adding "/u/:name/x" is
      // refused, since a node can hold only one parameter name.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(seg.substr(1));
      } else if (node->param_name != seg.substr(1)) {
        return base::Fail("parameter :" + std::string(seg.substr(1)) +
                          " conflicts with :" + node->param_name + " in " + route);
      }
      node = node->param.get();
      continue;
    }
    auto it = node->literals.find(seg);
    if (it == node->literals.end())
      it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
    node = it->second.get();
  }
  // Handlers already here mean the same route was added before. "/a" and "/a/" don't clash, as the
  // second ends in an empty literal segment.
  if (node->handlers) return base::Fail("route already registered: " + route);
  node->handlers = std::move(handlers);
  return {};
}

namespace {

// Tries the literal child first, then the parameter, then the catch-all, and falls back when a
// deeper level fails. With "/a/x" and "/:p/y", the path "/a/y" enters "a", finds no "y" and then
// matches through :p. Returns a pointer into the tree, or null.
const HandlersChain* Walk(const auto& node, const std::vector<std::string_view>& segs, std::size_t i,
                          Params& params) {
  if (i == segs.size()) return node.handlers ? &*node.handlers : nullptr;
  std::string seg = DecodeSegment(segs[i]);
  if (auto it = node.literals.find(seg); it != node.literals.end()) {
    if (const HandlersChain* h = Walk(*it->second, segs, i + 1, params)) return h;
  }
  // A parameter needs text, so "/u/" does not match "/u/:id".
  if (node.param && !seg.empty()) {
    params.emplace_back(node.param_name, seg);
    if (const HandlersChain* h = Walk(*node.param, segs, i + 1, params)) return h;
    // Takes back this level's value after a failed branch. Deeper levels have removed theirs by
    // then, so the last entry is the right one.
    params.pop_back();
  }
  if (node.catch_all) {
    std::string rest;
    for (std::size_t j = i; j < segs.size(); ++j) {
      rest += '/';
      rest += DecodeSegment(segs[j]);
    }
    params.emplace_back(node.catch_all_name, std::move(rest));
    return &*node.catch_all;
  }
  return nullptr;
}

}  // namespace

Router::Match Router::Find(std::string_view method, std::string_view raw_path) const {
  Match match;
  if (raw_path.empty() || raw_path[0] != '/') return match;
  const Node* tree = nullptr;
  for (const auto& [m, node] : trees_) {
    if (m == method) tree = node.get();
  }
  if (!tree) return match;
  // The segments of every request's path go into one list per thread (no allocation once it has grown).
  thread_local std::vector<std::string_view> segments;
  SplitPath(raw_path, segments);
  match.handlers = Walk(*tree, segments, 0, match.params);
  if (match.handlers) return match;
  match.params.clear();
  // The root path has no other form to try.
  if (raw_path.size() > 1) {
    std::string other = raw_path.back() == '/' ? std::string(raw_path.substr(0, raw_path.size() - 1))
                                               : std::string(raw_path) + "/";
    Params ignored;
    // Never "//host": a browser reads that Location as another site.
    if (other.starts_with("//")) return match;
    SplitPath(other, segments);
    // Walk reads views into `other`, so the string is moved only after the search. `handlers`
    // stays null here, which lets a caller tell a redirect from a match.
    if (Walk(*tree, segments, 0, ignored)) match.redirect_path = std::move(other);
  }
  return match;
}

}  // namespace http
