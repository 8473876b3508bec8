// The members of an object in a canonical order, each key once with its last value: the one rule
// both canonical forms share for objects, whatever order they sort in.
//
// Thread-safety: pure function; the result points into the value and lives no longer than it.
#pragma once

#include <algorithm>
#include <vector>

#include "json/json.h"

namespace rodad::json {

// `less(a, b)` orders two members by key; members whose keys are equal keep document order, so
// the last of each run of equal keys is the value that counts.
template <class Less>
std::vector<const Value::Member*> sorted_members(const Value& object, Less less) {
  const auto& members = object.members();
  std::vector<const Value::Member*> order;
  order.reserve(members.size());
  for (const auto& m : members) order.push_back(&m);
  std::stable_sort(order.begin(), order.end(),
                   [&](const Value::Member* a, const Value::Member* b) { return less(*a, *b); });
  std::vector<const Value::Member*> out;
  out.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i)
    if (i + 1 == order.size() || order[i]->first != order[i + 1]->first) out.push_back(order[i]);
  return out;
}

}  // namespace rodad::json
