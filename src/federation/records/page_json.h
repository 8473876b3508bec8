// The JSON page of a keyset-paged listing: `{"items": [...], "next_cursor": ...}`, the cursor set
// at the last row when the page is full and null otherwise.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/record_json.h"
#include "verify/vocabularies.h"

namespace rodad::federation {

// A page's rows with the id the store keeps its last row under, which its keyset orders by. A row
// kept beside another key's row under the id it was sent under reads as that id; a cursor at it
// names the id it is kept under, or the next page would go on from the other row's place and pass
// over the rows of its time between the two.
template <class R>
struct KeysetRows {
  std::vector<R> items;
  std::string last_key;
};

template <class Cursor, class R>
std::string page_json(const KeysetRows<R>& page, std::int64_t limit, codec::Instant R::*time) {
  json::Writer w(256);
  w.begin_object().key("items");
  encode_list(w, page.items);
  w.key("next_cursor");
  if (!page.items.empty() && static_cast<std::int64_t>(page.items.size()) == limit)
    encode(w, verify::page_cursor_v1<Cursor>(page.items.back().*time, page.last_key));
  else
    w.null();
  w.end_object();
  return w.take();
}

}  // namespace rodad::federation
