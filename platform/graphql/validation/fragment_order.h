// The fragments of a document in the order of their spreads, for the limits
// that add up what fragments bring in (nesting depth, field selections).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace graphql::validation {

// Calls finish(name, local) once for every fragment of `locals` (name -> what
// a scan of its selections found, with a `spreads` list), each after the
// fragments it spreads. The walk keeps its own stack, so any chain of
// fragments is safe. `target(spread)` is the fragment name of an entry of
// `spreads`. Spreads of names not in `locals` are passed over; a spread that
// closes a cycle (its target still waits for its own spreads) calls
// on_cycle() and is passed over too. When finish runs, the targets finished
// before are exactly those the caller has stored a result for.
template <class Local, class Target, class Finish, class OnCycle>
void FinishFragmentsSpreadsFirst(std::unordered_map<std::string_view, Local>& locals, Target target,
                                 Finish finish, OnCycle on_cycle) {
  enum State : uint8_t { kNew, kOpen, kFinished };
  std::unordered_map<std::string_view, State> state;
  struct Frame {
    std::string_view name;
    size_t next;
  };
  for (auto& [name, local] : locals) {
    if (state[name] != kNew) continue;
    std::vector<Frame> stack{{name, 0}};
    state[name] = kOpen;
    while (!stack.empty()) {
      Frame& top = stack.back();
      Local& l = locals[top.name];
      if (top.next < l.spreads.size()) {
        std::string_view next = target(l.spreads[top.next++]);
        if (!locals.count(next)) continue;
        State& s = state[next];
        if (s == kOpen) on_cycle();
        if (s == kNew) {
          s = kOpen;
          stack.push_back({next, 0});
        }
        continue;
      }
      std::string_view done = top.name;
      finish(done, l);
      state[done] = kFinished;
      stack.pop_back();
    }
  }
}

}  // namespace graphql::validation
