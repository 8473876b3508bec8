// The members of an object in a canonical order, each key once with its last value: the one rule
// both canonical forms share for objects, whatever order they sort in, for `Value` trees and
// `Document` tapes alike.
//
// Thread-safety: pure functions; the result points into the value and lives no longer than it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "json/json.h"

namespace rodad::json {

// Sorts `entries[from..]` with `less`, keeping document order among equal keys, then keeps only
// the last entry of each run whose keys are the same bytes (`same_key`), so the last of a repeated
// key is the value that counts. Small objects, the usual case, are sorted in place without the
// buffer `std::stable_sort` allocates.
template <class T, class Less, class SameKey>
void canonical_member_order(std::vector<T>& entries, std::size_t from, Less less, SameKey same_key) {
  const auto first = entries.begin() + static_cast<std::ptrdiff_t>(from);
  if (entries.size() - from <= 1) return;
  if (entries.size() - from <= 16) {
    for (auto it = first + 1; it < entries.end(); ++it) {
      T moving = *it;
      auto hole = it;
      for (; hole != first && less(moving, *(hole - 1)); --hole) *hole = *(hole - 1);
      *hole = moving;
    }
  } else {
    std::stable_sort(first, entries.end(), less);
  }
  std::size_t kept = from;
  for (std::size_t i = from; i < entries.size(); ++i)
    if (i + 1 == entries.size() || !same_key(entries[i], entries[i + 1])) entries[kept++] = entries[i];
  entries.resize(kept);
}

// `less(a, b)` orders two members by key; members whose keys are equal keep document order, so
// the last of each run of equal keys is the value that counts.
template <class Less>
std::vector<const Value::Member*> sorted_members(const Value& object, Less less) {
  const auto& members = object.members();
  std::vector<const Value::Member*> order;
  order.reserve(members.size());
  for (const auto& m : members) order.push_back(&m);
  canonical_member_order(
      order, 0, [&](const Value::Member* a, const Value::Member* b) { return less(*a, *b); },
      [](const Value::Member* a, const Value::Member* b) { return a->first == b->first; });
  return order;
}

}  // namespace rodad::json
