// Included ahead of every C++ translation unit by the build (-include), never by a source file.
//
// fmt's header instantiates its whole formatting engine (integers, floats with Dragonbox and
// Dragon4, escaping, ...) in every translation unit that formats into a buffer, although the
// shared libfmt already exports that very instance. Declaring it extern here makes each unit
// call the library's copy instead of compiling and optimising its own: about a fifth of the
// compile time of a typical unit, and the same code at run time.
//
// Thread-safety: declarations only.
#pragma once

#include <fmt/core.h>

FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, string_view,
                                              basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
