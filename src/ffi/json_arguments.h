// Two steps the method entries of several domains take alike: a JSON argument decoded while the
// interpreter lock is held, whose failure becomes "{Type} decode: {reason}" as a ValueError, and
// a store result whose success value is turned into the method's answer.
//
// Thread-safety: decoded() needs the interpreter lock; map_ok() is pure.
#pragma once

#include <expected>
#include <string_view>

#include <fmt/format.h>

#include "ffi/binding.h"
#include "json/decode.h"

namespace rodad::ffi {

// The decoded value, or nullptr with the ValueError raised.
template <class R>
R* decoded(std::expected<R, json::DecodeError>& r, std::string_view what) {
  if (r) return &*r;
  raise(PyExc_ValueError, fmt::format("{} decode: {}", what, r.error().to_string()));
  return nullptr;
}

template <class T, class E, class F>
auto map_ok(std::expected<T, E> r, F&& f) -> std::expected<decltype(f(*r)), E> {
  if (!r) return std::unexpected(std::move(r.error()));
  return f(*r);
}

}  // namespace rodad::ffi
