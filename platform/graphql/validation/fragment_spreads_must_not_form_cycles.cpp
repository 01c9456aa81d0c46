// Fragment Spreads Must Not Form Cycles: following spreads from a fragment
// never leads back to a fragment on the way. Each cycle is reported once, at
// the spreads that form it.
#include "graphql/validation/rules.h"

#include <unordered_map>
#include <unordered_set>

namespace graphql::validation {
namespace {

// Walks spreads depth first, with visited_ kept across calls of From so that each fragment name is
// expanded once.
class CycleFinder {
 public:
  explicit CycleFinder(Context& ctx) : ctx_(ctx) {}

  void From(const ast::FragmentDefinition& fragment) {
    if (visited_.count(fragment.name)) return;
    Visit(fragment);
  }

 private:
  void Visit(const ast::FragmentDefinition& fragment) {
    visited_.insert(fragment.name);
    // This is the index in path_ of the spread that will leave this fragment. With A spreading B,
    // B spreading C and C spreading B, B is entered at 1 and path_ ends as [B, C]; the slice from
    // 1 plus the closing spread gives "B" within itself via "C". A fragment spreading itself gives
    // an empty slice and no via.
    on_path_[fragment.name] = path_.size();
    for (const ast::FragmentSpread* spread : ctx_.Facts(&fragment).spreads) {
      auto it = on_path_.find(spread->name);
      if (it != on_path_.end()) {
        std::vector<const ast::FragmentSpread*> cycle(path_.begin() + static_cast<long>(it->second),
                                                      path_.end());
        cycle.push_back(spread);
        std::string via;
        std::vector<Location> locations;
        for (const ast::FragmentSpread* s : cycle) {
          if (s != cycle.back()) via += (via.empty() ? "" : ", ") + ("\"" + std::string(s->name) + "\"");
          locations.push_back(s->loc);
        }
        ctx_.Report("Cannot spread fragment \"" + std::string(spread->name) + "\" within itself" +
                        (via.empty() ? "" : " via " + via) + ".",
                    locations);
        continue;
      }
      // Must follow the on_path_ test, since fragments on the path are visited too and their
      // cycles would be missed.
      if (visited_.count(spread->name)) continue;
      const ast::FragmentDefinition* next = ctx_.document.FindFragment(spread->name);
      if (!next) continue;
      path_.push_back(spread);
      Visit(*next);
      path_.pop_back();
    }
    // Once left, a fragment reached again by another route is no cycle.
    on_path_.erase(fragment.name);
  }

  Context& ctx_;
  std::unordered_set<std::string_view> visited_;
  std::unordered_map<std::string_view, size_t> on_path_;
  std::vector<const ast::FragmentSpread*> path_;
};

}  // namespace

void FragmentSpreadsMustNotFormCycles(Context& ctx) {
  CycleFinder finder(ctx);
  for (const ast::FragmentDefinition* fragment : ctx.document.fragments()) {
    // Among duplicates of a name, only the one spreads resolve to is walked.
    if (ctx.document.FindFragment(fragment->name) == fragment) finder.From(*fragment);
  }
}

}  // namespace graphql::validation
