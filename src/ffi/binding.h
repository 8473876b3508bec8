// The binding toolkit: every Python-visible method of the module is one row built from a text
// signature and a body function, and this file does the rest once — argument binding with the
// interpreter's error texts, conversion into plain C++ values, the shared borrow of `self`, the
// usable guard, the interpreter lock released around engine work, result conversion, and the
// capture of native failures ("panics": C++ exceptions escaping a body).
//
// A row:
//   RODAD_METHOD(Engine, close, "$self, force=False", "prose", close_body, Guard::unchecked)
// The body's parameter types say how each argument converts (std::string, bool, int64_t,
// std::optional<...>, Bytes, PyObject* ...). A body whose first parameter is
// `const engine::Handle&` runs with the interpreter lock released inside the panic catcher and
// returns a value or a std::expected; a body taking the Python object itself runs with the lock
// held and returns a new reference.
//
// Thread-safety: everything here runs with the interpreter lock held, except the released part
// of a call, which touches no Python object.
#pragma once

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <variant>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "engine/cell.h"
#include "ffi/exceptions.h"
#include "ffi/py.h"
#include "ffi/text_guard.h"
#include "store/release_gate.h"

namespace rodad::ffi {

inline constexpr std::string_view kLogTarget = "rodad_ovizara::ffi::binding";

// Marks a function whose handler catches the forced unwind by which the C library ends a thread, to
// throw it on. That unwind carries no object, so the handler's reference is bound to none, which the
// undefined-behaviour sanitizer reports as a null reference: such a function is left out of that
// one check (the handler never reads the reference).
#define RODAD_RETHROWS_FORCED_UNWIND __attribute__((no_sanitize("null")))

// ---------------------------------------------------------------------------------------------
// Python objects of the module's classes

struct EngineObject {
  PyObject_HEAD
  engine::Handle* handle;
  std::atomic<Py_ssize_t> borrow;
  PyObject* capsule_cache[4];
};

// Counts shared borrows of an object for the duration of a call; -1 would mark an exclusive one.
template <class Obj>
class SharedBorrow {
 public:
  explicit SharedBorrow(Obj* o) : obj_(o) {
    auto v = o->borrow.load(std::memory_order_relaxed);
    do {
      if (v == -1) {
        obj_ = nullptr;
        raise(PyExc_RuntimeError, "Already mutably borrowed");
        return;
      }
    } while (!o->borrow.compare_exchange_weak(v, v + 1, std::memory_order_acquire));
  }
  ~SharedBorrow() {
    if (obj_) obj_->borrow.fetch_sub(1, std::memory_order_release);
  }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  Obj* obj_;
};

// A call's pin on its engine's store (release_gate.h), from its usability check to its end.
using CallPin = std::optional<store::ReleaseGate::Hold>;

// Raises EngineClosed or EngineUsedAcrossFork; false when it did. A usable engine's store is
// pinned in `pin` first, so that a close that lands after the check lets the store go only once
// the call has ended; the call then runs to its end and its writes commit.
bool ensure_usable(const engine::Handle& handle, CallPin& pin);

// Lets the call's pin go; the store's release it may run waits without the interpreter lock.
void let_go(const engine::Handle& handle, CallPin& pin);

// ---------------------------------------------------------------------------------------------
// Signatures and argument binding

struct Param {
  std::string name;
  PyObject* default_value = nullptr;  // owned for the life of the process; nullptr: required
};

struct Signature {
  std::string full_name;  // "Engine.close()"
  std::vector<Param> params;
  size_t required = 0;

  // From a text signature such as "close($self, force=False)"; defaults may be None, True,
  // False, integers, floats and quoted texts.
  static Signature parse(std::string_view cls, std::string_view text_signature);
};

// Fills out[0 .. params) with borrowed references, defaults for the missing optional ones.
bool bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** out);
bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// Attaches "while processing '{param}'" to the pending exception where the interpreter can.
void note_parameter(std::string_view param);


// ---------------------------------------------------------------------------------------------
// Conversions

struct Bytes {
  std::string data;
};

// The contents of a `bytes` argument read in place, without a copy. The caller's reference keeps
// the object (immutable) alive for the whole call, the released part included.
struct BytesView {
  std::string_view data;
};

// Anything the interpreter turns into a float: float, int, objects with __float__ or __index__.
struct Real {
  double value = 0;
};

// A boolean parameter that also takes a numpy boolean scalar, by its truth value; None and
// integers are still refused.
struct Flag {
  bool value = false;
};

template <class T>
struct Convert;

bool convert_string(PyObject* o, std::string& out, std::string_view param);
bool convert_bool(PyObject* o, bool& out, std::string_view param);
bool convert_i64(PyObject* o, int64_t& out, int64_t lo, int64_t hi, std::string_view param);
bool convert_u64(PyObject* o, uint64_t& out, std::string_view param);
bool convert_double(PyObject* o, double& out, std::string_view param);
bool convert_bytes(PyObject* o, Bytes& out, std::string_view param);
bool convert_bytes_view(PyObject* o, BytesView& out, std::string_view param);
bool convert_real(PyObject* o, Real& out, std::string_view param);
bool convert_string_list(PyObject* o, std::vector<std::string>& out, std::string_view param);
bool convert_flag(PyObject* o, Flag& out, std::string_view param);

template <>
struct Convert<std::string> {
  static bool from(PyObject* o, std::string& out, std::string_view p) { return convert_string(o, out, p); }
};
template <>
struct Convert<bool> {
  static bool from(PyObject* o, bool& out, std::string_view p) { return convert_bool(o, out, p); }
};
template <>
struct Convert<Flag> {
  static bool from(PyObject* o, Flag& out, std::string_view p) { return convert_flag(o, out, p); }
};
template <>
struct Convert<double> {
  static bool from(PyObject* o, double& out, std::string_view p) { return convert_double(o, out, p); }
};
template <>
struct Convert<Bytes> {
  static bool from(PyObject* o, Bytes& out, std::string_view p) { return convert_bytes(o, out, p); }
};
template <>
struct Convert<BytesView> {
  static bool from(PyObject* o, BytesView& out, std::string_view p) { return convert_bytes_view(o, out, p); }
};
template <>
struct Convert<Real> {
  static bool from(PyObject* o, Real& out, std::string_view p) { return convert_real(o, out, p); }
};
template <>
struct Convert<FreeText> {
  static bool from(PyObject* o, FreeText& out, std::string_view p) { return convert_string(o, out.value, p); }
};
template <>
struct Convert<TreeHeadJson> {
  static bool from(PyObject* o, TreeHeadJson& out, std::string_view p) { return convert_string(o, out.value, p); }
};
template <>
struct Convert<IdText> {
  static bool from(PyObject* o, IdText& out, std::string_view p) { return convert_string(o, out.value, p); }
};
template <>
struct Convert<std::vector<std::string>> {
  static bool from(PyObject* o, std::vector<std::string>& out, std::string_view p) {
    return convert_string_list(o, out, p);
  }
};
template <>
struct Convert<uint64_t> {
  static bool from(PyObject* o, uint64_t& out, std::string_view p) { return convert_u64(o, out, p); }
};
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, uint64_t>)
struct Convert<T> {
  static bool from(PyObject* o, T& out, std::string_view p) {
    int64_t v = 0;
    if (!convert_i64(o, v, int64_t(std::numeric_limits<T>::min()), int64_t(std::numeric_limits<T>::max()), p))
      return false;
    out = static_cast<T>(v);
    return true;
  }
};
template <class T>
struct Convert<std::optional<T>> {
  static bool from(PyObject* o, std::optional<T>& out, std::string_view p) {
    if (o == Py_None) {
      out.reset();
      return true;
    }
    T v{};
    if (!Convert<T>::from(o, v, p)) return false;
    out = std::move(v);
    return true;
  }
};
// Any object, kept as it is (a callable, a dict read later).
template <>
struct Convert<PyObject*> {
  static bool from(PyObject* o, PyObject*& out, std::string_view) {
    out = o;
    return true;
  }
};

// ---------------------------------------------------------------------------------------------
// Results

inline PyObject* to_py(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
inline PyObject* to_py(const Bytes& b) {
  return PyBytes_FromStringAndSize(b.data.data(), static_cast<Py_ssize_t>(b.data.size()));
}
inline PyObject* to_py(bool b) { return PyBool_FromLong(b); }
inline PyObject* to_py(double d) { return PyFloat_FromDouble(d); }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
PyObject* to_py(T v) {
  if constexpr (std::is_signed_v<T>) return PyLong_FromLongLong(v);
  else return PyLong_FromUnsignedLongLong(v);
}
inline PyObject* to_py(std::monostate) { Py_RETURN_NONE; }
template <class T>
PyObject* to_py(const std::optional<T>& v) {
  if (!v) Py_RETURN_NONE;
  return to_py(*v);
}
PyObject* to_py(const std::vector<std::string>& v);

// The Python type a result converts to, as the docstring's "Returns:" line and the type stub write
// it. A result type of the module's own states its own beside its to_py; a body that builds its
// Python object itself (PyObject*) has none, and its row states the type (RODAD_METHOD_RETURNING).
template <class T>
struct PyType;
template <>
struct PyType<std::string> {
  static std::string name() { return "str"; }
};
template <>
struct PyType<Bytes> {
  static std::string name() { return "bytes"; }
};
template <>
struct PyType<bool> {
  static std::string name() { return "bool"; }
};
template <>
struct PyType<double> {
  static std::string name() { return "float"; }
};
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct PyType<T> {
  static std::string name() { return "int"; }
};
template <>
struct PyType<std::monostate> {
  static std::string name() { return "None"; }
};
template <class T>
struct PyType<std::optional<T>> {
  static std::string name() { return PyType<T>::name() + " | None"; }
};
template <>
struct PyType<std::vector<std::string>> {
  static std::string name() { return "list[str]"; }
};

// The Python type a body's parameter of type T takes, as the docstring's "Arguments:" line and the
// type stub write it: what the parameter's converter accepts.
template <class T>
struct PyParamType {
  static std::string name() { return PyType<T>::name(); }
};
template <>
struct PyParamType<FreeText> {
  static std::string name() { return "str"; }
};
template <>
struct PyParamType<TreeHeadJson> {
  static std::string name() { return "str"; }
};
template <>
struct PyParamType<IdText> {
  static std::string name() { return "str"; }
};
template <>
struct PyParamType<BytesView> {
  static std::string name() { return "bytes"; }
};
template <>
struct PyParamType<Real> {
  static std::string name() { return "float"; }
};
template <>
struct PyParamType<Flag> {
  static std::string name() { return "bool"; }
};
template <>
struct PyParamType<PyObject*> {
  static std::string name() { return "Any"; }
};
template <class T>
struct PyParamType<std::optional<T>> {
  static std::string name() { return PyParamType<T>::name() + " | None"; }
};

// "name: type, ..." for the parameters of a text signature whose converted types are `Tuple`.
template <class Tuple, size_t... I>
std::string parameter_types_of(const std::vector<std::string>& names, std::index_sequence<I...>) {
  std::string out;
  ((out += (I ? ", " : "") + names[I] + ": " + PyParamType<std::tuple_element_t<I, Tuple>>::name()), ...);
  return out;
}
// The parameter names of a text signature, "$self" left out; throws on a malformed one.
std::vector<std::string> text_signature_names(std::string_view text_signature);
template <class Tuple>
std::string parameter_types(std::string_view text_signature) {
  const auto names = text_signature_names(text_signature);
  if (names.size() != std::tuple_size_v<Tuple>)
    throw std::logic_error("text signature and body disagree on the parameters: " + std::string(text_signature));
  return parameter_types_of<Tuple>(names, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// The Python type of a body's result: its value's, None for std::expected<void, E>.
template <class R>
std::string py_result_type() {
  using T = std::remove_cvref_t<R>;
  if constexpr (requires { typename T::error_type; typename T::value_type; }) {
    if constexpr (std::is_void_v<typename T::value_type>) return "None";
    else return PyType<std::remove_cvref_t<typename T::value_type>>::name();
  } else {
    return PyType<T>::name();
  }
}

// How an error value of type E becomes a Python exception: each error type specialises this
// once, next to the table that maps its codes (one place per type, not one per method).
template <class E>
struct ErrorConverter;

// Failures raised as the built-in exceptions with a ready text, for bodies without an error
// code of their own.
struct RuntimeErrorText {
  std::string message;
};
struct ValueErrorText {
  std::string message;
};
template <>
struct ErrorConverter<RuntimeErrorText> {
  static PyObject* raise(RuntimeErrorText e) { return ffi::raise(PyExc_RuntimeError, e.message); }
};
template <>
struct ErrorConverter<ValueErrorText> {
  static PyObject* raise(ValueErrorText e) { return ffi::raise(PyExc_ValueError, e.message); }
};

// A body that fails in more than one way returns a variant of their error types; each
// alternative raises through its own converter.
template <class... Es>
struct ErrorConverter<std::variant<Es...>> {
  static PyObject* raise(std::variant<Es...> e) {
    return std::visit(
        [](auto&& alt) { return ErrorConverter<std::decay_t<decltype(alt)>>::raise(std::move(alt)); }, std::move(e));
  }
};

template <class R>
PyObject* result_to_py(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (requires { typename T::error_type; typename T::value_type; }) {
    if (!r) return ErrorConverter<typename T::error_type>::raise(std::move(r).error());
    if constexpr (std::is_void_v<typename T::value_type>) Py_RETURN_NONE;
    else return to_py(std::move(*r));
  } else {
    return to_py(std::forward<R>(r));
  }
}

// ---------------------------------------------------------------------------------------------
// Refusal of text holding NUL or a number beyond numeric (see text_guard.h)

// An error type's invalid-argument variant: one carrying a single detail under the text
// "invalid argument: {}".
template <class V>
constexpr bool is_invalid_argument_variant() {
  if constexpr (requires {
                  { V::text } -> std::convertible_to<std::string_view>;
                  V{std::string()};
                })
    return V::text == std::string_view("invalid argument: {}");
  else
    return false;
}

template <class Variant>
struct InvalidArgumentOf {
  using type = void;
};
template <class V, class... Vs>
struct InvalidArgumentOf<std::variant<V, Vs...>> {
  using type = std::conditional_t<is_invalid_argument_variant<V>(), V,
                                  typename InvalidArgumentOf<std::variant<Vs...>>::type>;
};

// Builds E's own invalid-argument error from a detail; a type without one answers nullopt and the
// refusal falls back to ValueError.
template <class E>
struct InputRefusal {
  static std::optional<E> make(const std::string& detail) {
    if constexpr (requires { typename E::Variant; }) {
      using V = typename InvalidArgumentOf<typename E::Variant>::type;
      if constexpr (!std::is_void_v<V>) return E(V{detail});
    }
    return std::nullopt;
  }
};
template <>
struct InputRefusal<ValueErrorText> {
  static std::optional<ValueErrorText> make(const std::string& detail) {
    return ValueErrorText{"invalid argument: " + detail};
  }
};
template <class... Es>
struct InputRefusal<std::variant<Es...>> {
  static std::optional<std::variant<Es...>> make(const std::string& detail) {
    std::optional<std::variant<Es...>> out;
    ((out || (out = lift(InputRefusal<Es>::make(detail)), true)), ...);
    return out;
  }

 private:
  template <class E>
  static std::optional<std::variant<Es...>> lift(std::optional<E> e) {
    if (!e) return std::nullopt;
    return std::variant<Es...>(std::move(*e));
  }
};

// The refusal's detail for an argument, if it has one. Numbers, flags, bytes and FreeText carry no
// text the store could refuse.
template <class T>
std::optional<std::string> refusal_detail_of(std::string_view, const T&) {
  return std::nullopt;
}
inline std::optional<std::string> refusal_detail_of(std::string_view param, const std::string& v) {
  return refusal_detail(param, std::string_view(v));
}
inline std::optional<std::string> refusal_detail_of(std::string_view param, const std::vector<std::string>& v) {
  return refusal_detail(param, v);
}
inline std::optional<std::string> refusal_detail_of(std::string_view param, PyObject* v) {
  return refusal_detail(param, v);
}
inline std::optional<std::string> refusal_detail_of(std::string_view param, const TreeHeadJson& v) {
  return tree_head_refusal(param, v.value);
}
inline std::optional<std::string> refusal_detail_of(std::string_view param, const IdText& v) {
  return id_text_refusal(param, v.value);
}
template <class T>
std::optional<std::string> refusal_detail_of(std::string_view param, const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return refusal_detail_of(param, *v);
}

// Raises the binding's refusal `e` of an argument, whose detail is `detail`. A converter whose
// message is the error's code alone takes the detail beside it (errors_py.h), so the exception
// names the field and not only the log line.
template <class E>
void raise_refusal(E e, const std::string& detail) {
  if constexpr (requires { std::variant_size<E>::value; }) {
    std::visit([&](auto&& alt) { raise_refusal(std::move(alt), detail); }, std::move(e));
  } else if constexpr (requires { ErrorConverter<E>::raise(std::move(e), std::optional<std::string_view>()); }) {
    ErrorConverter<E>::raise(std::move(e), std::optional<std::string_view>(detail));
  } else {
    ErrorConverter<E>::raise(std::move(e));
  }
}

// The error a body that runs with the lock held (and answers a Python object, so its result names
// no error type) raises for invalid input. A method file whose held bodies raise their domain's
// errors declares, in its own namespace scope, an overload taking int that names that type, e.g.
//   template <class = void> errors::GraphError held_invalid_input(int);
// (declared only); the rows of that file then pick it over this default.
template <class = void>
ValueErrorText held_invalid_input(long);

// Raises the refusal of invalid input `detail` in the form of a body whose result is R: its error
// type's invalid argument, else ValueError "invalid argument: …". HeldE is the error of a body
// whose result names none.
template <class R, class HeldE>
void raise_input_refusal(const std::string& detail) {
  using T = std::remove_cvref_t<R>;
  using E = typename std::conditional_t<requires { typename T::error_type; }, T, std::expected<void, HeldE>>::error_type;
  if (auto e = InputRefusal<E>::make(detail)) {
    raise_refusal(std::move(*e), detail);
    return;
  }
  raise(PyExc_ValueError, "invalid argument: " + detail);
}

// Raises the refusal of a body whose result is R for the first argument the guard refuses (a NUL,
// a number the store cannot hold, an id beyond the bound), if any; false when it did. HeldE is the
// error of a body whose result names none.
template <class R, class HeldE, class Tuple, size_t... I>
bool refuse_unstorable(const Signature& sig, const Tuple& values, std::index_sequence<I...>) {
  std::optional<std::string> refused;
  ((refused || (refused = refusal_detail_of(sig.params[I].name, std::get<I>(values)), true)), ...);
  if (!refused) return true;
  raise_input_refusal<R, HeldE>(*refused);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Panic capture

// The text of a caught native failure; "(opaque panic payload)" when it carries none.
std::string current_panic_message();
// Logs the panic at ERROR and raises VidiQueryError("native_panic: ...").
PyObject* raise_caught_panic(const std::string& text);

// Runs engine work with the interpreter lock released, on the engine's runtime, inside the panic
// catcher; converts the result or error with the lock held again.
// The call's pin, when it has one, goes as the work ends, still without the lock.
template <class F>
RODAD_RETHROWS_FORCED_UNWIND PyObject* run_released(const engine::Handle& handle, F&& work, CallPin* pin = nullptr) {
  using R = decltype(work());
  const std::shared_ptr<engine::Runtime> runtime = handle.runtime;
  std::optional<R> result;
  std::string panic;
  bool panicked = false;
  {
    WithoutGil released;
    try {
      result.emplace(runtime->block_on(std::forward<F>(work)));
    } catch (const abi::__forced_unwind&) {
      throw;  // the runtime ending this thread (a host call inside Python as the interpreter exits)
    } catch (...) {
      panicked = true;
      panic = current_panic_message();
    }
    if (pin) pin->reset();
  }
  if (panicked) return raise_caught_panic(panic);
  return result_to_py(std::move(*result));
}

// Entry frame of every slot and method: applies deferred decrements and turns a native failure
// outside the engine's own catcher into the binding layer's panic exception. Not noexcept: the
// forced unwind by which the runtime ends a thread that is inside a host call as the interpreter
// exits must pass through to the thread's start (a frame that cannot unwind aborts the process);
// the thread parks on the way, where it gives the interpreter lock back up.
template <class F>
RODAD_RETHROWS_FORCED_UNWIND PyObject* trampoline(F&& f) {
  try {
    apply_deferred_decrefs();
    return f();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    const std::string text = current_panic_message();
    return raise(panic_exception_class(), text);
  }
}

// ---------------------------------------------------------------------------------------------
// Method rows

enum class Guard { checked, unchecked };

template <size_t N>
struct FixedString {
  char data[N];
  constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, data); }
  constexpr std::string_view view() const { return {data, N - 1}; }
};

template <class F>
struct FnTraits;
template <class R, class First, class... A>
struct FnTraits<R (*)(First, A...)> {
  using result = R;
  using first = First;
  using args = std::tuple<std::decay_t<A>...>;
  static constexpr size_t arity = sizeof...(A);
};

// The first parameter of a static method's body: there is no object to borrow, and the body
// runs with the interpreter lock held.
struct NoSelf {};

template <class First>
struct SelfOf {
  using type = std::remove_pointer_t<std::decay_t<First>>;
};
template <>
struct SelfOf<const engine::Handle&> {
  using type = EngineObject;
};

// Converts every bound argument into its declared type, in declaration order; a failure keeps
// the converter's exception (a lone surrogate's is the interpreter's UnicodeEncodeError) and notes
// the parameter's name on it. A JSON text whose escapes write a lone surrogate converts: it is a
// text that does not decode, which the body's decoder reports after the engine's guard.
template <class Tuple, size_t... I>
bool convert_args(const Signature& sig, PyObject** bound, Tuple& values, std::index_sequence<I...>) {
  const auto convert_one = [&](auto& value, size_t i) {
    using V = std::decay_t<decltype(value)>;
    const std::string& name = sig.params[i].name;
    if (!Convert<V>::from(bound[i], value, name)) {
      note_parameter(name);
      return false;
    }
    return true;
  };
  (void)convert_one;  // unused when the method takes no arguments
  return (convert_one(std::get<I>(values), I) && ...);
}

// A body that runs with the lock held answers a new reference, or a value or std::expected that
// converts like a released body's result.
template <class R>
PyObject* held_result(R&& r) {
  if constexpr (std::is_same_v<std::decay_t<R>, PyObject*>) return r;
  else return result_to_py(std::forward<R>(r));
}

template <auto Body, Guard G, class HeldE, size_t... I>
PyObject* invoke_on_object(PyObject* self_obj, const Signature& sig, PyObject** bound, std::index_sequence<I...> seq) {
  using Traits = FnTraits<decltype(Body)>;
  using Self = typename SelfOf<typename Traits::first>::type;
  auto* self = reinterpret_cast<Self*>(self_obj);
  SharedBorrow<Self> borrow(self);
  if (!borrow) return nullptr;
  typename Traits::args values;
  if (!convert_args(sig, bound, values, seq)) return nullptr;
  CallPin pin;
  if constexpr (G == Guard::checked) {
    static_assert(std::is_same_v<Self, EngineObject>, "only Engine methods are guarded");
    if (!ensure_usable(*self->handle, pin)) return nullptr;
  }
  if constexpr (std::is_same_v<Self, EngineObject>)
    if (!refuse_unstorable<typename Traits::result, HeldE>(sig, values, seq)) {
      let_go(*self->handle, pin);
      return nullptr;
    }
  if constexpr (std::is_same_v<typename Traits::first, const engine::Handle&>) {
    const engine::Handle& handle = *self->handle;
    return run_released(handle, [&] { return Body(handle, std::move(std::get<I>(values))...); }, &pin);
  } else {
    PyObject* result = held_result(Body(self, std::move(std::get<I>(values))...));
    if constexpr (std::is_same_v<Self, EngineObject>) let_go(*self->handle, pin);
    return result;
  }
}

template <auto Body, Guard G, class HeldE, size_t... I>
PyObject* invoke(PyObject* self_obj, const Signature& sig, PyObject** bound, std::index_sequence<I...> seq) {
  using Traits = FnTraits<decltype(Body)>;
  if constexpr (std::is_same_v<typename Traits::first, NoSelf>) {
    static_assert(G == Guard::unchecked, "a static method has no engine to guard");
    typename Traits::args values;
    if (!convert_args(sig, bound, values, seq)) return nullptr;
    return held_result(Body(NoSelf{}, std::move(std::get<I>(values))...));
  } else {
    return invoke_on_object<Body, G, HeldE>(self_obj, sig, bound, seq);
  }
}

// Whether results are checked against the type their rows state (by hand, or through a result
// type's PyType): on when RODAD_OVIZARA_CHECK_RETURNS is "1" (read once), as the test suite runs, so
// that no such statement, which the docstring and the type stub repeat, can drift from what the
// method gives.
bool check_stated_returns();
// `result` when it is of `stated` (in the stub's forms); else raises TypeError naming the method,
// drops the result and answers nullptr.
PyObject* stated_return(PyObject* result, std::string_view stated, std::string_view method);

// The type a row states for its result: its own words, else its result type's (PyType).
template <auto Body, FixedString Returns>
const std::string& stated_type() {
  static const std::string stated = [] {
    if constexpr (Returns.view().empty()) return py_result_type<typename FnTraits<decltype(Body)>::result>();
    else return std::string(Returns.view());
  }();
  return stated;
}

template <auto Body, FixedString Returns>
PyObject* checked_result(PyObject* result, const Signature& sig) {
  return result && check_stated_returns() ? stated_return(result, stated_type<Body, Returns>(), sig.full_name) : result;
}

template <FixedString Cls, FixedString Sig, auto Body, Guard G, class HeldE, FixedString Returns>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return trampoline([&]() -> PyObject* {
    static const Signature sig = Signature::parse(Cls.view(), Sig.view());
    constexpr size_t n = FnTraits<decltype(Body)>::arity;
    PyObject* bound[n > 0 ? n : 1] = {};
    if (!bind_fastcall(sig, args, nargs, kwnames, bound)) return nullptr;
    return checked_result<Body, Returns>(invoke<Body, G, HeldE>(self, sig, bound, std::make_index_sequence<n>{}), sig);
  });
}

template <FixedString Cls, FixedString Sig, auto Body, Guard G, FixedString Returns>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return trampoline([&]() -> PyObject* {
    static const Signature sig = Signature::parse(Cls.view(), Sig.view());
    return checked_result<Body, Returns>(invoke<Body, G, ValueErrorText>(self, sig, nullptr, std::index_sequence<>{}), sig);
  });
}

// A row's docstring with its "Arguments:" line (when it takes any) and its "Returns:" line, kept for
// the life of the process (the method table points at it). The type stub is written from these two
// lines, so it says what the binding itself converts.
const char* doc_with_return(std::string_view doc, std::string_view arguments, std::string_view returns);

template <FixedString Cls, FixedString Sig, auto Body, Guard G, class HeldE, FixedString Returns = "">
PyMethodDef method_row(const char* name, const char* prose) {
  using Result = typename FnTraits<decltype(Body)>::result;
  static_assert(!Returns.view().empty() || !std::is_same_v<std::decay_t<Result>, PyObject*>,
                "a body that builds its own Python object states its type: RODAD_METHOD_RETURNING");
  const std::string& returns = stated_type<Body, Returns>();
  const char* doc =
      doc_with_return(prose, parameter_types<typename FnTraits<decltype(Body)>::args>(Sig.view()), returns);
  constexpr int kStatic = std::is_same_v<typename FnTraits<decltype(Body)>::first, NoSelf> ? METH_STATIC : 0;
  if constexpr (FnTraits<decltype(Body)>::arity == 0)
    return {name, reinterpret_cast<PyCFunction>(noargs_entry<Cls, Sig, Body, G, Returns>), METH_NOARGS | kStatic, doc};
  else
    return {name,
            reinterpret_cast<PyCFunction>(
                reinterpret_cast<void (*)()>(fastcall_entry<Cls, Sig, Body, G, HeldE, Returns>)),
            METH_FASTCALL | METH_KEYWORDS | kStatic, doc};
}

// One method row: the class, the method name, its parameters as written in the text signature
// (starting with "$self" for instance methods), the docstring prose, the body and the guard.
#define RODAD_METHOD(cls, name, params, prose, body, guard)                                    \
  ::rodad::ffi::method_row<#cls, #name "(" params ")", body, ::rodad::ffi::Guard::guard,   \
                           decltype(held_invalid_input(0))>(#name, #name "(" params ")\n--\n\n" prose)
// The same, for a body that builds its Python object itself: `returns` is the type it gives, as
// a stub writes it ("dict[str, Any]", "str | None").
#define RODAD_METHOD_RETURNING(cls, name, params, returns, prose, body, guard)                  \
  ::rodad::ffi::method_row<#cls, #name "(" params ")", body, ::rodad::ffi::Guard::guard,    \
                           decltype(held_invalid_input(0)), returns>(#name, #name "(" params ")\n--\n\n" prose)

}  // namespace rodad::ffi
