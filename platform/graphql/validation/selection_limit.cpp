// Not one of the GraphQL validation rules but a limit of ours: refuses an
// operation whose field selections, each fragment spread counted as the
// fields the fragment brings in (at every place it is spread), exceed
// options.max_selections. A few hundred bytes of fragments that spread the
// next one twice would otherwise expand to millions of fields for the rules
// that follow spreads and for execution. A fragment no operation uses is
// held to the same limit, since the rules check it too.
//
// Fragments are counted once each, without recursion across fragments (an
// explicit stack), with counts that saturate just above the limit. Spreads
// of unknown fragments add nothing; a spread that closes a cycle adds nothing
// either and is noted, for the cycle rule to report.
#include "graphql/validation/fragment_order.h"
#include "graphql/validation/rules.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

namespace graphql::validation {
namespace {

struct Local {
  uint64_t fields = 0;
  std::vector<std::string_view> spreads;  // once per spread
};

void Scan(ast::SelectionSet set, Local& out) {
  for (const ast::Selection* selection : set) {
    switch (selection->kind) {
      case ast::SelectionKind::kField:
        ++out.fields;
        Scan(ast::AsField(*selection).selection_set, out);
        break;
      case ast::SelectionKind::kFragmentSpread: out.spreads.push_back(ast::AsSpread(*selection).name); break;
      case ast::SelectionKind::kInlineFragment: Scan(ast::AsInline(*selection).selection_set, out); break;
    }
  }
}

}  // namespace

bool SelectionLimit(Context& ctx) {
  const Document& doc = ctx.document;
  const uint64_t max = ctx.options.max_selections;
  const uint64_t cap = max == 0 ? UINT64_MAX / 2 : max + 1;
  auto add = [cap](uint64_t a, uint64_t b) { return std::min(cap, a + b); };  // both below cap

  std::unordered_map<std::string_view, Local> locals;
  for (const ast::FragmentDefinition* f : doc.fragments()) {
    if (locals.count(f->name)) continue;
    Scan(f->selection_set, locals[f->name]);
  }
  // count(F) = its own fields + the count of the target of each spread.
  std::unordered_map<std::string_view, uint64_t> count;
  FinishFragmentsSpreadsFirst(
      locals, [](std::string_view spread) { return spread; },
      [&](std::string_view name, const Local& l) {
        uint64_t n = std::min(cap, l.fields);
        for (std::string_view target : l.spreads) {
          if (auto it = count.find(target); it != count.end()) n = add(n, it->second);
        }
        count[name] = n;
      },
      [&] { ctx.fragment_cycles = true; });

  const std::string message = "query is too complex: more than " + std::to_string(max) + " field selections";
  bool ok = true;
  std::unordered_set<std::string_view> used;
  for (const ast::OperationDefinition* op : doc.operations()) {
    Local l;
    Scan(op->selection_set, l);
    uint64_t n = std::min(cap, l.fields);
    for (std::string_view target : l.spreads) {
      used.insert(target);
      if (auto it = count.find(target); it != count.end()) n = add(n, it->second);
    }
    if (max != 0 && n > max) {
      ctx.Report(message, {op->loc});
      ok = false;
    }
  }
  if (max == 0) return ok;
  // Everything an operation reaches is bounded by the operation's count.
  std::vector<std::string_view> pending(used.begin(), used.end());
  while (!pending.empty()) {
    std::string_view name = pending.back();
    pending.pop_back();
    auto it = locals.find(name);
    if (it == locals.end()) continue;
    for (std::string_view target : it->second.spreads) {
      if (used.insert(target).second) pending.push_back(target);
    }
  }
  for (const ast::FragmentDefinition* f : doc.fragments()) {
    if (used.count(f->name) || count[f->name] <= max) continue;
    ctx.Report(message, {f->loc});
    ok = false;
  }
  return ok;
}

}  // namespace graphql::validation
