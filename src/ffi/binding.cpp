/*
 * Turns the arguments of a Python call into plain C++ values, and native failures back into Python
 * exceptions, for the method rows of binding.h. Signature::parse reads a text signature into a
 * parameter table; bind_fastcall and bind_tuple bring two call layouts to bind_core, which fills
 * one slot per parameter with borrowed references for the converters to read. ensure_usable then
 * pins the engine's store for the call, and let_go ends that pin. A false answer from a binder or
 * converter means a Python exception is pending, so the caller returns at once. A malformed
 * signature throws std::logic_error instead.
 */
#include "ffi/binding.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

namespace rodad::ffi {
namespace {

// Strips spaces and tabs only, and answers a view into the same text, so the text must outlive the
// result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits "a, b='x,y', c=1" at the commas outside quotes.
std::vector<std::string_view> split_params(std::string_view s) {
  // The parts are views into `s`. For "$self, force=False" the comma at index 5 yields "$self",
  // start moves to 6, and the rest is trimmed to "force=False" after the loop.
  std::vector<std::string_view> out;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      // Steps over the escaped character too, so a backslash-quote inside a quoted default does
      // not end the quote.
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ',') {
      out.push_back(trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  // An empty tail is dropped, so the text between the parentheses of "close()" gives no parameters
  // rather than one without a name.
  if (auto last = trim(s.substr(start)); !last.empty()) out.push_back(last);
  return out;
}

// Answers a new reference, or nullptr with the interpreter's error pending when the text is no
// integer. The three names must be matched before the float test below: "None", "True" and "False"
// all contain an 'e' and would otherwise reach std::stod, which throws on them.
PyObject* default_literal(std::string_view lit) {
  if (lit == "None") Py_RETURN_NONE;
  if (lit == "True") Py_RETURN_TRUE;
  if (lit == "False") Py_RETURN_FALSE;
  if (lit.size() >= 2 && (lit.front() == '\'' || lit.front() == '"') && lit.back() == lit.front())
    return PyUnicode_FromStringAndSize(lit.data() + 1, static_cast<Py_ssize_t>(lit.size() - 2));
  const std::string text(lit);
  // A dot or an exponent makes a float, so "1e3" becomes 1000.0 while "10" stays an int.
  if (text.find_first_of(".eE") != std::string::npos) return PyFloat_FromDouble(std::stod(text));
  return PyLong_FromString(text.c_str(), nullptr, 10);
}

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

// Answers false in every case, so that a converter can raise and fail in one return statement.
bool cannot_convert(PyObject* o, std::string_view param, std::string_view target) {
  raise(PyExc_TypeError,
        fmt::format("argument '{}': '{}' object cannot be converted to '{}'", param, type_name(o), target));
  return false;
}

// An integer out of its parameter's range: OverflowError with the interpreter's own reason (or
// `reason` where the range is the parameter's), led by the argument's name as a TypeError is.
bool out_of_range(std::string_view param, std::string_view reason = {}) {
  std::string why(reason);
  if (why.empty()) {
    PyObject *type, *value, *tb;
    // Fetching takes ownership of the pending exception and clears the indicator, which lets
    // PyObject_Str run below without an error already set.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    const bool overflow = type && PyErr_GivenExceptionMatches(type, PyExc_OverflowError);
    PyRef text = PyRef::steal(overflow && value ? PyObject_Str(value) : nullptr);
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!utf8) {
      // Another failure (a broken __index__): left as raised.
      PyErr_Clear();
      // Restore takes the three references back, so this path must not decrement them; the
      // overflow path below drops them itself because it raises a new exception.
      PyErr_Restore(type, value, tb);
      return false;
    }
    why = utf8;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
  }
  raise(PyExc_OverflowError, fmt::format("argument '{}': {}", param, why));
  return false;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists missing arguments.
std::string list_names(const std::vector<std::string_view>& names) {
  // For three names the comma is added before each later name and "and" only before the last,
  // while two names get no comma at all.
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ',';
      out += i == names.size() - 1 ? " and " : " ";
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

bool bind_core(const Signature& sig, PyObject* const* pos, size_t npos, PyObject* const* kwvalues,
               PyObject* kwnames, PyObject** out) {
  // `out` must have room for one slot per parameter. The order matters: positionals first, then
  // keywords, then the check for missing arguments, and defaults last, because until then a null
  // slot means that the caller gave nothing.
  const size_t n = sig.params.size();
  if (npos > n) {
    const char* verb = npos == 1 ? "was" : "were";
    // With one required parameter out of two and three arguments given, the message reads "takes
    // from 1 to 2 positional arguments but 3 were given"; the range is left out when nothing is
    // optional.
    if (sig.required == n)
      raise(PyExc_TypeError,
            fmt::format("{} takes {} positional arguments but {} {} given", sig.full_name, n, npos, verb));
    else
      raise(PyExc_TypeError, fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                         sig.full_name, sig.required, n, npos, verb));
    return false;
  }
  for (size_t i = 0; i < n; ++i) out[i] = i < npos ? pos[i] : nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t len = 0;
    const char* name = PyUnicode_AsUTF8AndSize(key, &len);
    if (!name) return false;
    const std::string_view kname(name, static_cast<size_t>(len));
    // n is no valid index, so it stands for a keyword that matches no parameter.
    size_t idx = n;
    for (size_t i = 0; i < n; ++i)
      if (sig.params[i].name == kname) idx = i;
    if (idx == n) {
      raise(PyExc_TypeError, fmt::format("{} got an unexpected keyword argument '{}'", sig.full_name, kname));
      return false;
    }
    // A filled slot here came from a positional argument or an earlier keyword, never from a
    // default, so f(1, a=1) is refused when `a` is the first parameter.
    if (out[idx]) {
      raise(PyExc_TypeError, fmt::format("{} got multiple values for argument '{}'", sig.full_name, kname));
      return false;
    }
    out[idx] = kwvalues[k];
  }
  // All missing names are gathered before raising, so that one error lists them together.
  std::vector<std::string_view> missing;
  for (size_t i = 0; i < sig.required; ++i)
    if (!out[i]) missing.push_back(sig.params[i].name);
  if (!missing.empty()) {
    raise(PyExc_TypeError, fmt::format("{} missing {} required positional {}: {}", sig.full_name,
                                       missing.size(), missing.size() == 1 ? "argument" : "arguments",
                                       list_names(missing)));
    return false;
  }
  // The defaults go out as borrowed references; the signature keeps them alive, and callers must
  // not decrement them.
  for (size_t i = sig.required; i < n; ++i)
    if (!out[i]) out[i] = sig.params[i].default_value;
  return true;
}

}  // namespace

namespace {

// The parameters of a text signature as written, "$self" included.
std::vector<std::string_view> signature_parts(std::string_view text) {
  const auto open = text.find('(');
  // The last closing parenthesis is taken, so one inside a quoted default does not cut the list
  // short.
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    throw std::logic_error(fmt::format("malformed text signature: {}", text));
  return split_params(text.substr(open + 1, close - open - 1));
}

}  // namespace

// Parameter names are copied out of the text, while each default becomes an object that the table
// holds for good. "$self" gets no slot, so the index of a parameter here equals the index of the
// body's argument after its first.
Signature Signature::parse(std::string_view cls, std::string_view text) {
  const auto parts = signature_parts(text);
  const auto name = text.substr(0, text.find('('));
  Signature sig;
  // A class's own signature binds its constructor.
  sig.full_name = name == cls ? fmt::format("{}.__new__()", cls) : fmt::format("{}.{}()", cls, name);
  for (const auto part : parts) {
    if (part.starts_with('$')) continue;
    Param p;
    // The split is at the first '=', so a quoted default may itself contain one.
    if (const auto eq = part.find('='); eq != std::string_view::npos) {
      p.name = std::string(trim(part.substr(0, eq)));
      p.default_value = default_literal(trim(part.substr(eq + 1)));
      if (!p.default_value) throw std::logic_error(fmt::format("bad default in text signature: {}", text));
    } else {
      // `required` equals the number of parameters only while no optional one has been added. In
      // "a, b=1, c" it is 1 against 2 when c is reached, which throws; bind_core relies on the
      // required parameters being a prefix.
      if (sig.required != sig.params.size())
        throw std::logic_error(fmt::format("required parameter after an optional one: {}", text));
      p.name = std::string(part);
      ++sig.required;
    }
    sig.params.push_back(std::move(p));
  }
  return sig;
}

bool bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** out) {
  // The interpreter may set a flag bit in nargs beside the count, and the macro masks it off.
  // Keyword values follow the positional ones in the same array, hence args + npos.
  const size_t npos = static_cast<size_t>(PyVectorcall_NARGS(nargs));
  return bind_core(sig, args, npos, args + npos, kwnames, out);
}

// Rebuilds the fastcall layout from a tuple and a dict: a tuple of names and a parallel array of
// values, so that both call forms share bind_core's rules and messages. The values stay borrowed
// from `kwargs`, which must outlive the use of `out`.
bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const auto npos = static_cast<size_t>(PyTuple_GET_SIZE(args));
  std::vector<PyObject*> kwvalues;
  PyRef kwnames;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = PyRef::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) return false;
    PyObject *key, *value;
    Py_ssize_t it = 0, k = 0;
    while (PyDict_Next(kwargs, &it, &key, &value)) {
      // PyDict_Next lends the key, but PyTuple_SET_ITEM steals a reference, so one is taken for
      // the tuple.
      Py_INCREF(key);
      PyTuple_SET_ITEM(kwnames.get(), k++, key);
      kwvalues.push_back(value);
    }
  }
  return bind_core(sig, &PyTuple_GET_ITEM(args, 0), npos, kwvalues.data(), kwnames.get(), out);
}

void note_parameter(std::string_view param) {
  PyObject *type, *value, *tb;
  // The exception is set aside while add_note is called, since Python code should not run with an
  // error pending, and is put back at the end. A failure to add the note is dropped so that it
  // cannot replace the real error.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value && PyObject_HasAttrString(value, "add_note")) {
    const std::string note = fmt::format("while processing '{}'", param);
    PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    if (r) Py_DECREF(r);
    else PyErr_Clear();
  }
  // A fetched traceback is held apart from the exception object, so it is attached to the object
  // before both are restored.
  if (tb) PyException_SetTraceback(value, tb);
  PyErr_Restore(type, value, tb);
}

bool convert_string(PyObject* o, std::string& out, std::string_view param) {
  if (!PyUnicode_Check(o)) return cannot_convert(o, param, "str");
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (!s) return false;  // a lone surrogate: the codec's own UnicodeEncodeError
  out.assign(s, static_cast<size_t>(len));
  return true;
}

bool convert_bool(PyObject* o, bool& out, std::string_view param) {
  if (!PyBool_Check(o)) return cannot_convert(o, param, "bool");
  out = o == Py_True;
  return true;
}

bool convert_flag(PyObject* o, Flag& out, std::string_view param) {
  if (PyBool_Check(o)) {
    out.value = o == Py_True;
    return true;
  }
  // Only an object of an already imported numpy can be a numpy boolean; nothing is imported here.
  PyRef name = PyRef::steal(PyUnicode_FromString("numpy"));
  if (!name) return false;
  // Looks the module up without importing it; a null answer with no error pending means it was not
  // loaded.
  PyRef numpy = PyRef::steal(PyImport_GetModule(name.get()));
  if (!numpy) {
    if (PyErr_Occurred()) return false;
    return cannot_convert(o, param, "bool");
  }
  PyRef bool_type = PyRef::steal(PyObject_GetAttrString(numpy.get(), "bool_"));
  if (!bool_type) {
    PyErr_Clear();
    return cannot_convert(o, param, "bool");
  }
  const int is_numpy_bool = PyObject_IsInstance(o, bool_type.get());
  if (is_numpy_bool < 0) return false;
  if (!is_numpy_bool) return cannot_convert(o, param, "bool");
  const int truth = PyObject_IsTrue(o);
  if (truth < 0) return false;
  out.value = truth == 1;
  return true;
}

bool convert_i64(PyObject* o, int64_t& out, int64_t lo, int64_t hi, std::string_view param) {
  if (!PyLong_Check(o) && !PyIndex_Check(o)) {
    raise(PyExc_TypeError,
          fmt::format("argument '{}': '{}' object cannot be interpreted as an integer", param, type_name(o)));
    return false;
  }
  const long long v = PyLong_AsLongLong(o);
  // -1 is both a valid value and the error mark, so the pending error decides which one it is.
  if (v == -1 && PyErr_Occurred()) return out_of_range(param);
  // Catches values that fit 64 bits but not the parameter's own type: for a 32-bit signed
  // parameter, 2147483648 passes the conversion above and stops here.
  if (v < lo || v > hi) return out_of_range(param, "out of range integral type conversion attempted");
  out = v;
  return true;
}

bool convert_u64(PyObject* o, uint64_t& out, std::string_view param) {
  if (!PyLong_Check(o) && !PyIndex_Check(o)) {
    raise(PyExc_TypeError,
          fmt::format("argument '{}': '{}' object cannot be interpreted as an integer", param, type_name(o)));
    return false;
  }
  // PyLong_AsUnsignedLongLong takes only an int, so an object with __index__ is turned into one
  // first. A negative int then fails with OverflowError, which out_of_range reports under the
  // parameter's name.
  PyRef index = PyRef::steal(PyNumber_Index(o));
  if (!index) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return out_of_range(param);
  out = v;
  return true;
}

bool convert_double(PyObject* o, double& out, std::string_view param) {
  // Takes floats and ints, and so bools, which are a subclass of int; objects that only offer
  // __float__ are left to convert_real.
  if (!PyFloat_Check(o) && !PyLong_Check(o)) {
    raise(PyExc_TypeError,
          fmt::format("argument '{}': '{}' object cannot be converted to 'float'", param, type_name(o)));
    return false;
  }
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool convert_bytes(PyObject* o, Bytes& out, std::string_view param) {
  if (!PyBytes_Check(o)) return cannot_convert(o, param, "bytes");
  out.data.assign(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
  return true;
}

bool convert_bytes_view(PyObject* o, BytesView& out, std::string_view param) {
  if (!PyBytes_Check(o)) return cannot_convert(o, param, "bytes");
  // The view points into the bytes object, so it is valid only while a reference to that object is
  // held.
  out.data = {PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o))};
  return true;
}

bool convert_real(PyObject* o, Real& out, std::string_view param) {
  const PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  // Tests the type's number slots up front, so an object without a float form gets an error naming
  // the parameter instead of the interpreter's general one.
  if (!PyFloat_Check(o) && !PyLong_Check(o) && !(nb && (nb->nb_float || nb->nb_index))) {
    raise(PyExc_TypeError,
          fmt::format("argument '{}': '{}' object cannot be converted to 'float'", param, type_name(o)));
    return false;
  }
  out.value = PyFloat_AsDouble(o);
  return !(out.value == -1.0 && PyErr_Occurred());
}

bool convert_string_list(PyObject* o, std::vector<std::string>& out, std::string_view param) {
  // A str is a sequence of str; taking it as a list of one-character texts is never meant.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return cannot_convert(o, param, "list[str]");
  // Gives back a list or tuple as it is and copies other sequences into a list. The items read
  // below are borrowed from `seq`, which therefore has to live through the loop.
  PyRef seq = PyRef::steal(PySequence_Fast(o, "expected a sequence"));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  out.clear();
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::string item;
    if (!convert_string(PySequence_Fast_GET_ITEM(seq.get(), i), item, param)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

PyObject* to_py(const std::vector<std::string>& v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* s = to_py(v[i]);
    if (!s) {
      // Dropping the list also frees the strings already placed in it; the slots not yet filled
      // are null, which a list's deallocation accepts.
      Py_DECREF(list);
      return nullptr;
    }
    // SET_ITEM steals the reference to `s`, so there is no decrement on this path.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

const char* doc_with_return(std::string_view doc, std::string_view arguments, std::string_view returns) {
  // A deque does not move its elements when it grows at the end, so c_str() pointers handed out
  // earlier stay valid. A vector would move them, and short strings keep their text inside the
  // object itself.
  static std::mutex mutex;
  static auto* docs = new std::deque<std::string>;  // never freed: the type objects point at them
  std::lock_guard lock(mutex);
  if (arguments.empty()) return docs->emplace_back(fmt::format("{}\n\nReturns: {}", doc, returns)).c_str();
  return docs->emplace_back(fmt::format("{}\n\nArguments: {}\nReturns: {}", doc, arguments, returns)).c_str();
}

std::vector<std::string> text_signature_names(std::string_view text) {
  std::vector<std::string> names;
  for (const auto part : signature_parts(text)) {
    if (part.starts_with('$')) continue;
    // Without an '=' find answers npos and substr takes the whole part, so required and optional
    // parameters are handled alike.
    names.emplace_back(trim(part.substr(0, part.find('='))));
  }
  return names;
}

void let_go(const engine::Handle& handle, CallPin& pin) {
  if (!pin) return;
  // Only a closed engine's store is let go by its last pin.
  if (!handle.is_closed()) return pin.reset();
  // The release run by the last pin may wait, and holding the interpreter lock meanwhile would
  // stall every other Python thread.
  WithoutGil released;
  pin.reset();
}

bool ensure_usable(const engine::Handle& handle, CallPin& pin) {
  constexpr std::string_view kClosed = "engine has been closed — construct a new Engine(...)";
  // Checked before the process id, so a closed engine is reported as closed even in a forked
  // child.
  if (handle.is_closed()) {
    raise(Exc::EngineClosed, kClosed);
    return false;
  }
  const auto pid = static_cast<uint32_t>(::getpid());
  if (pid == handle.pid) {
    // Pinned before the second look: a close either finds the pin and waits for it, or came
    // first and is seen here (it marks the engine closed before it asks for the release).
    pin.emplace(store::release_gate_of(handle.backend));
    if (!handle.is_closed()) return true;
    // A close may have landed while this pin was held, so dropping it can run the store's release;
    // let_go does that without the interpreter lock.
    let_go(handle, pin);
    raise(Exc::EngineClosed, kClosed);
    return false;
  }
  raise(Exc::EngineUsedAcrossFork,
        fmt::format("engine was constructed in pid {} but used in pid {} — the engine's asynchronous "
                    "runtime and its worker threads do not survive fork(), so a handle made before the fork stays "
                    "the parent's (Engine(...) in this process builds its own); construct the Engine after "
                    "all forking is done, or set the process multiprocessing start method to 'spawn'",
                    handle.pid, pid));
  return false;
}

std::string current_panic_message() {
  try {
    // Rethrows the exception being handled to find its type, so this may be called only inside a
    // catch block; with no active exception, `throw;` ends the process. The callers in binding.h
    // pass a thread's forced unwind on before they get here, because the last handler below would
    // swallow it.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "(opaque panic payload)";
  } catch (...) {
    return "(opaque panic payload)";
  }
}

PyObject* raise_caught_panic(const std::string& text) {
  // Needs the interpreter lock, which is why run_released only stores the text while the lock is
  // released and calls this afterwards.
  log::error(kLogTarget, "nuvra-persist: panic caught at the Python boundary; the call fails, the engine stays up",
             {{"panic", text}});
  return raise(Exc::VidiQueryError, fmt::format("native_panic: {}", text));
}

}  // namespace rodad::ffi

namespace rodad::ffi {
namespace {

// Whether `o` is of one option of a stated type: the forms the stub writes.
bool of_type(PyObject* o, std::string_view option) {
  if (option == "None") return o == Py_None;
  if (option == "object" || option == "Any") return true;
  if (option == "str") return PyUnicode_Check(o);
  if (option == "bytes") return PyBytes_Check(o);
  if (option == "bool") return PyBool_Check(o);
  // bool is a subclass of int in Python, so it is excluded here; otherwise a method stated to
  // return int could answer True unnoticed.
  if (option == "int") return PyLong_Check(o) && !PyBool_Check(o);
  if (option == "float") return PyFloat_Check(o);
  // For dicts and tuples only the container is checked, not the types in the brackets; lists are
  // checked item by item.
  if (option.starts_with("dict[")) return PyDict_Check(o);
  if (option.starts_with("tuple[")) return PyTuple_Check(o);
  if (option.starts_with("list[")) {
    if (!PyList_Check(o)) return false;
    // Removes the five characters of "list[" and the closing bracket: "list[str]" has 9
    // characters, so 3 are taken from index 5, giving "str".
    const std::string_view item = option.substr(5, option.size() - 6);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i)
      if (!of_type(PyList_GET_ITEM(o, i), item)) return false;
    return true;
  }
  if (option.starts_with("tuple[")) return PyTuple_Check(o);
  if (option.starts_with("Awaitable[")) return PyObject_HasAttrString(o, "__await__");
  return std::string_view(Py_TYPE(o)->tp_name).ends_with(option);  // a class of the module's own
}

}  // namespace

bool check_stated_returns() {
  static const bool on = [] {
    // An unset variable, or a value other than exactly "1", leaves the check off.
    const char* v = std::getenv("RODAD_OVIZARA_CHECK_RETURNS");
    return v && std::string_view(v) == "1";
  }();
  return on;
}

PyObject* stated_return(PyObject* result, std::string_view stated, std::string_view method) {
  // The stub's unions have no union inside brackets: the options are split at the top level.
  size_t depth = 0, start = 0;
  // Runs one step past the end so that the last option is tested too. For "str | None" the
  // separator at index 3 closes "str", start becomes 6, and the end at index 10 closes "None".
  for (size_t i = 0; i <= stated.size(); ++i) {
    const bool end = i == stated.size();
    if (!end && stated[i] == '[') ++depth;
    if (!end && stated[i] == ']') --depth;
    if (end || (depth == 0 && stated.substr(i).starts_with(" | "))) {
      if (of_type(result, stated.substr(start, i - start))) return result;
      start = i + 3;
    }
  }
  // The name is copied before the result is dropped, since the last reference to an object can
  // take its type with it. This function owns `result` and either hands it back or releases it.
  const std::string given = Py_TYPE(result)->tp_name;
  Py_DECREF(result);
  return raise(PyExc_TypeError,
               fmt::format("{} returned {}, where its docstring and the type stub say {}", method, given, stated));
}

}  // namespace rodad::ffi
