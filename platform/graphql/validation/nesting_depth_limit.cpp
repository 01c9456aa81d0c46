// Not one of the GraphQL validation rules but a limit of ours: refuses selections nested deeper than
// kMaxNestingDepth levels, counting fields with selections, inline fragments
// and fragment spreads. The parser bounds the nesting of one definition, but
// fragments spreading fragments can chain any number of definitions, and
// validation and execution recurse along that chain.
//
// Definitions are visited without recursion across fragments (an explicit
// stack), so the check itself is safe for any chain length. Spreads of unknown
// fragments and back edges of cycles add nothing (other rules report them).
#include "graphql/parser.h"
#include "graphql/validation/fragment_order.h"
#include "graphql/validation/rules.h"

#include <unordered_map>

namespace graphql::validation {
namespace {

struct Local {
  int depth = 0;                                          // deepest level within the definition
  std::vector<std::pair<std::string_view, int>> spreads;  // fragment name, level of the spread
};

void Scan(ast::SelectionSet set, int level, Local& out) {
  if (level > out.depth) out.depth = level;
  for (const ast::Selection* selection : set) {
    switch (selection->kind) {
      case ast::SelectionKind::kField:
        if (!ast::AsField(*selection).selection_set.empty())
          Scan(ast::AsField(*selection).selection_set, level + 1, out);
        break;
      case ast::SelectionKind::kFragmentSpread:
        out.spreads.emplace_back(ast::AsSpread(*selection).name, level + 1);
        break;
      case ast::SelectionKind::kInlineFragment:
        Scan(ast::AsInline(*selection).selection_set, level + 1, out);
        break;
    }
  }
}

}  // namespace

bool NestingDepthLimit(Context& ctx) {
  const Document& doc = ctx.document;
  std::unordered_map<std::string_view, Local> locals;
  for (const ast::FragmentDefinition* f : doc.fragments()) {
    if (locals.count(f->name)) continue;
    Scan(f->selection_set, 1, locals[f->name]);
  }
  // depth(F) = max(local depth, level of each spread + depth of its target).
  std::unordered_map<std::string_view, int> depth;
  auto effective = [&](const Local& l) {
    int d = l.depth;
    for (auto& [target, level] : l.spreads) {
      auto it = depth.find(target);
      if (it != depth.end()) d = std::max(d, level + it->second);
    }
    return d;
  };
  FinishFragmentsSpreadsFirst(
      locals, [](const auto& spread) { return spread.first; },
      [&](std::string_view name, const Local& l) { depth[name] = effective(l); }, [] {});
  bool ok = true;
  std::string limit = std::to_string(kMaxNestingDepth);
  for (const ast::OperationDefinition* op : doc.operations()) {
    Local l;
    Scan(op->selection_set, 1, l);
    if (effective(l) > kMaxNestingDepth) {
      std::string name = op->name.empty() ? "The operation" : "Operation \"" + std::string(op->name) + "\"";
      ctx.Report(name + " is nested deeper than " + limit + " levels (counting fragment spreads).",
                 {op->loc});
      ok = false;
    }
  }
  for (const ast::FragmentDefinition* f : doc.fragments()) {
    auto it = depth.find(f->name);
    if (it != depth.end() && it->second > kMaxNestingDepth) {
      ctx.Report("Fragment \"" + std::string(f->name) + "\" is nested deeper than " + limit +
                     " levels (counting fragment spreads).",
                 {f->loc});
      ok = false;
    }
  }
  return ok;
}

}  // namespace graphql::validation
