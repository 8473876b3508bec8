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

template <class Cursor, class R>
std::string page_json(const std::vector<R>& rows, std::int64_t limit, codec::Instant R::*time, std::string R::*id) {
  json::Writer w(256);
  w.begin_object().key("items");
  encode_list(w, rows);
  w.key("next_cursor");
  if (!rows.empty() && static_cast<std::int64_t>(rows.size()) == limit)
    encode(w, verify::page_cursor_v1<Cursor>(rows.back().*time, rows.back().*id));
  else
    w.null();
  w.end_object();
  return w.take();
}

}  // namespace rodad::federation
