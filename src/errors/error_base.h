// Building blocks of the engine's error types. An error type is a closed set of variants in a
// fixed order (the order is part of the contract: the code tables at the Python boundary index
// by it). Each variant is a plain struct that names its message template (`text`), its fields
// (`fields()`, in template order) and, where the type has codes, its code (`code()`). The type
// renders the template on demand, so an error that is never shown is never formatted.
//
// A wrapping variant keeps the whole inner error, prints its prefix before the inner message and
// hands on the inner code: prefixes stack outermost first while the innermost code survives any
// depth of wrapping.
//
// Errors are plain values: they own their texts, numbers and nested errors, move cheaply, and
// serve as the E of std::expected<T, E>.
//
// Thread-safety: values share nothing; an error is built on one thread (usually a runtime
// worker) and moved to another (the calling thread) without any lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "errors/render.h"

namespace rodad::errors {

// A string literal usable as a template argument, so variant structs can carry their code and
// template as compile-time constants.
template <std::size_t N>
struct FixedString {
  char data[N]{};
  consteval FixedString(const char (&s)[N]) { std::copy_n(s, N, data); }
  constexpr std::string_view view() const { return {data, N - 1}; }
  constexpr bool empty() const { return N == 1; }
};

// A code assembled at compile time from a domain token and a kind token ("tickets" and
// "not_found" give "tickets_not_found"), for the types whose domain is chosen by the caller.
struct CodeText {
  char data[64]{};
  std::size_t size = 0;
  constexpr std::string_view view() const { return {data, size}; }
};

constexpr CodeText join_code(std::string_view domain, std::string_view kind) {
  CodeText c;
  if (domain.size() + 1 + kind.size() > sizeof c.data) throw "code longer than CodeText holds";
  for (char ch : domain) c.data[c.size++] = ch;
  c.data[c.size++] = '_';
  for (char ch : kind) c.data[c.size++] = ch;
  return c;
}

// The code argument of variants of types that answer no code.
inline constexpr FixedString<1> kNoCode{""};

template <class V>
concept HasCode = requires(const V& v) {
  { v.code() } -> std::convertible_to<std::string_view>;
};

// A variant without fields: its message is the text itself.
template <FixedString Code, FixedString Text>
struct Fixed {
  static constexpr std::string_view text = Text.view();
  static constexpr std::string_view code()
    requires(!Code.empty())
  {
    return Code.view();
  }
  std::tuple<> fields() const { return {}; }
};

// A variant with one detail text.
template <FixedString Code, FixedString Text>
struct Detail {
  std::string detail;
  static constexpr std::string_view text = Text.view();
  static constexpr std::string_view code()
    requires(!Code.empty())
  {
    return Code.view();
  }
  auto fields() const { return std::tie(detail); }
};

// A variant whose one detail is a fixed text chosen where the error is raised.
template <FixedString Code, FixedString Text>
struct StaticDetail {
  StaticText detail;
  static constexpr std::string_view text = Text.view();
  static constexpr std::string_view code()
    requires(!Code.empty())
  {
    return Code.view();
  }
  auto fields() const { return std::tie(detail); }
};

// Wraps another domain's error and answers its code.
template <FixedString Text, class Inner>
struct Wrap {
  Inner inner;
  static constexpr std::string_view text = Text.view();
  std::string_view code() const
    requires HasCode<Inner>
  {
    return inner.code();
  }
  auto fields() const { return std::tie(inner); }
};

// Wraps an error that is never a code by itself (a scope refusal); the wrapper's code stands.
template <FixedString Code, FixedString Text, class Inner>
struct WrapCoded {
  Inner inner;
  static constexpr std::string_view text = Text.view();
  static constexpr std::string_view code() { return Code.view(); }
  auto fields() const { return std::tie(inner); }
};

// Common base of all error types, so one formatter serves them.
struct ErrorBase {};

namespace detail {

template <class T>
decltype(auto) field_arg(const T& f) {
  if constexpr (std::is_integral_v<T> || std::is_base_of_v<ErrorBase, T>) return (f);
  else return Shown<T>{f};
}

template <class V>
void render_variant(std::string& out, const V& v) {
  std::apply(
      [&](const auto&... f) { fmt::format_to(std::back_inserter(out), V::text, field_arg(f)...); },
      v.fields());
}

}  // namespace detail

// The variants of an error type, in their declared order.
template <class... Vs>
struct Variants {};

template <class List>
class ErrorOf;

// Copying, moving, destroying, coding and rendering an error visit its std::variant, and the
// compiler builds a visit table per variant type in every unit that does so; with dozens of
// error types travelling through every std::expected, that was a third of the build. These
// members are therefore compiled once per type (errors/instances.cpp, from error_of_impl.h); each
// error header declares its instance extern, so other units only call them.
template <class... Vs>
class ErrorOf<Variants<Vs...>> : public ErrorBase {
 public:
  using Variant = std::variant<Vs...>;
  static constexpr std::size_t variant_count = sizeof...(Vs);

  template <class V>
    requires(std::is_same_v<std::remove_cvref_t<V>, Vs> || ...)
  ErrorOf(V&& v) : v_(std::forward<V>(v)) {}

  ErrorOf(const ErrorOf&);
  ErrorOf(ErrorOf&&) noexcept;
  ErrorOf& operator=(const ErrorOf&);
  ErrorOf& operator=(ErrorOf&&) noexcept;
  ~ErrorOf();

  // Position of the variant in the type's declared order.
  std::size_t index() const noexcept { return v_.index(); }

  std::string_view code() const
    requires(HasCode<Vs> && ...);

  void render_to(std::string& out) const;
  std::string message() const {
    std::string out;
    render_to(out);
    return out;
  }

  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&v_);
  }
  const Variant& variant() const noexcept { return v_; }

 private:
  Variant v_;
};

}  // namespace rodad::errors

template <class E>
struct fmt::formatter<E, char, std::enable_if_t<std::is_base_of_v<rodad::errors::ErrorBase, E>>> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const E& e, Ctx& ctx) const {
    std::string text;
    e.render_to(text);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
