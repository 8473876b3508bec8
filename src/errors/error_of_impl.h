// The members of ErrorOf that visit its variant, for errors/instances.cpp alone: every other unit
// sees them declared extern by the error type's header and calls the one compiled copy.
//
// Thread-safety: as error_base.h.
#pragma once

#include "errors/error_base.h"

namespace rodad::errors {

template <class... Vs>
ErrorOf<Variants<Vs...>>::ErrorOf(const ErrorOf&) = default;
template <class... Vs>
ErrorOf<Variants<Vs...>>::ErrorOf(ErrorOf&&) noexcept = default;
template <class... Vs>
ErrorOf<Variants<Vs...>>& ErrorOf<Variants<Vs...>>::operator=(const ErrorOf&) = default;
template <class... Vs>
ErrorOf<Variants<Vs...>>& ErrorOf<Variants<Vs...>>::operator=(ErrorOf&&) noexcept = default;
template <class... Vs>
ErrorOf<Variants<Vs...>>::~ErrorOf() = default;

template <class... Vs>
std::string_view ErrorOf<Variants<Vs...>>::code() const
  requires(HasCode<Vs> && ...)
{
  return std::visit([](const auto& v) -> std::string_view { return v.code(); }, v_);
}

template <class... Vs>
void ErrorOf<Variants<Vs...>>::render_to(std::string& out) const {
  std::visit([&](const auto& v) { detail::render_variant(out, v); }, v_);
}

}  // namespace rodad::errors
