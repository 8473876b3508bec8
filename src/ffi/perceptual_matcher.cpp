/*
 * Lets the blob store ask a Python object whether content matches a known hash. check() enters the
 * interpreter, calls the object and copies the answer into native values before the lock is given
 * up. Failure to get an answer is reported as unreachable, an answer that cannot be read as
 * rejected, and the Python exceptions behind them are turned into text and cleared, so none stays
 * pending.
 */
#include "ffi/perceptual_matcher.h"

#include "common/process.h"

#include <string>

namespace rodad::ffi {

namespace {

// str() of an object, or a placeholder when even that fails (the failure is cleared).
std::string text_of(PyObject* o) {
  PyObject* s = o ? PyObject_Str(o) : nullptr;
  if (!s) {
    PyErr_Clear();
    return "<unprintable>";
  }
  Py_ssize_t n = 0;
  // The UTF-8 buffer belongs to `s`, so it is copied before the reference is dropped. A string
  // with lone surrogates has no UTF-8 form and gives the placeholder.
  const char* utf8 = PyUnicode_AsUTF8AndSize(s, &n);
  std::string out = utf8 ? std::string(utf8, static_cast<size_t>(n)) : "<unprintable>";
  if (!utf8) PyErr_Clear();
  Py_DECREF(s);
  return out;
}

std::string repr_of(PyObject* o) {
  PyObject* r = PyObject_Repr(o);
  if (!r) {
    PyErr_Clear();
    return "<unprintable>";
  }
  std::string out = text_of(r);
  Py_DECREF(r);
  return out;
}

// The pending exception as "Type: message", cleared.
std::string take_exception() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return "unknown error";
  // A fetched value may still be bare constructor arguments or null; normalising makes it an
  // instance, so that str() gives the exception's message.
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string out = std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name) + ": " + text_of(value);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return out;
}

}  // namespace

PythonPerceptualHashMatcher::PythonPerceptualHashMatcher(PyObject* matcher) : matcher_(Py_NewRef(matcher)) {}

PythonPerceptualHashMatcher::~PythonPerceptualHashMatcher() {
  // After the interpreter is gone there is nothing left to release the object to.
  if (!Py_IsInitialized()) return;
  HostCallGil gil;
  if (gil.entered()) Py_DECREF(matcher_);  // past the exit's door the object goes with the process
}

std::expected<std::optional<store::PerceptualHashMatch>, store::MatcherFailure> PythonPerceptualHashMatcher::check(
    std::string_view sha256_hex, crypto::ByteView body) const {
  using Kind = store::MatcherFailure::Kind;
  HostCallGil gil;
  if (!gil.entered()) return std::unexpected(store::MatcherFailure{Kind::unreachable, "the interpreter is exiting: the matcher was not called"});
  // The formats pass the hash as str and the body as bytes, both copied into Python objects, so
  // the matcher may keep them after the call.
  PyObject* result = PyObject_CallMethod(matcher_, "check", "s#y#", sha256_hex.data(),
                                         static_cast<Py_ssize_t>(sha256_hex.size()),
                                         reinterpret_cast<const char*>(body.data()), static_cast<Py_ssize_t>(body.size()));
  if (!result) return std::unexpected(store::MatcherFailure{Kind::unreachable, "Python matcher.check raised: " + take_exception()});
  if (result == Py_None) {
    Py_DECREF(result);
    return std::nullopt;
  }
  store::PerceptualHashMatch match;
  std::string failure;
  // Returns references borrowed from `result`, which must stay alive until the fields are
  // converted. Only the first missing key is reported; an answer that is not a dict therefore
  // fails on 'database'.
  const auto item = [&](const char* key) -> PyObject* {
    PyObject* v = PyDict_Check(result) ? PyDict_GetItemString(result, key) : nullptr;
    if (!v && failure.empty()) failure = std::string("matcher result missing '") + key + "': " + repr_of(result);
    return v;
  };
  PyObject* database = item("database");
  PyObject* score = item("score");
  PyObject* threshold = item("threshold");
  if (failure.empty()) {
    match.database = text_of(database);
    match.score = PyFloat_AsDouble(score);
    // The threshold is converted only if the score succeeded, so no conversion runs with an
    // exception pending. A score of "high" gives "matcher result score/threshold: TypeError: must
    // be real number, not str".
    if (!PyErr_Occurred()) match.threshold = PyFloat_AsDouble(threshold);
    if (PyErr_Occurred()) failure = "matcher result score/threshold: " + take_exception();
  }
  Py_DECREF(result);
  if (!failure.empty()) return std::unexpected(store::MatcherFailure{Kind::rejected, std::move(failure)});
  return match;
}

}  // namespace rodad::ffi
