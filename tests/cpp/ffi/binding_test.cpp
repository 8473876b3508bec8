/*
 * Runs the binding layer inside an embedded Python interpreter and checks which Python exception
 * each C++ failure turns into. The interpreter is shared by all tests, and so is its
 * pending-exception state: a failing call returns null and leaves an exception set, which
 * take_error reads and clears before the next step. Engine work goes through run_released on a
 * runtime handle, plain binding code through trampoline, and error records through raise_record.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <string>

#include "ffi/binding.h"
#include "ffi/errors_py.h"

namespace rodad::ffi {
namespace {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override { Py_Initialize(); }
  void TearDown() override { Py_FinalizeEx(); }
};
// Initialised at namespace scope, so the environment is registered before the tests run.
// GoogleTest takes ownership of the object.
const auto* const interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// The pending exception's class name and message, cleared.
std::pair<std::string, std::string> take_error() {
  PyObject *type, *value, *tb;
  // Fetching clears the pending exception and hands over three references, each possibly null.
  // Normalizing then makes the value a real instance, so its text can be read.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::pair<std::string, std::string> out{"<none>", ""};
  if (type) {
    // "module.Name", or the bare name for built-in classes.
    PyObject* module = PyObject_GetAttrString(type, "__module__");
    PyObject* name = PyObject_GetAttrString(type, "__qualname__");
    const std::string m = PyUnicode_AsUTF8(module);
    out.first = (m == "builtins" ? "" : m + ".") + PyUnicode_AsUTF8(name);
    Py_DECREF(module);
    Py_DECREF(name);
  }
  if (value) {
    PyObject* s = PyObject_Str(value);
    // The UTF-8 buffer belongs to s, so the text is copied before s is released.
    out.second = PyUnicode_AsUTF8(s);
    Py_DECREF(s);
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return out;
}

engine::Handle handle_with_runtime() {
  engine::Handle h;
  h.runtime = *engine::Runtime::build(1);
  return h;
}

TEST(PanicCapture, EngineWorkThatThrowsBecomesVidiQueryErrorAndTheNextCallWorks) {
  const auto h = handle_with_runtime();
  struct Case {
    std::function<int()> work;
    const char* message;
  };
  // A std::exception gives its what(), a thrown C string its own text, and a payload of another
  // type a fixed text.
  const Case cases[] = {
      {[]() -> int { throw std::runtime_error("index out of range"); }, "native_panic: index out of range"},
      {[]() -> int { throw "static text"; }, "native_panic: static text"},
      {[]() -> int { throw 42; }, "native_panic: (opaque panic payload)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_released(h, c.work), nullptr);
    const auto [cls, message] = take_error();
    EXPECT_EQ(cls, "rodad_ovizara.VidiQueryError");
    EXPECT_EQ(message, c.message);
    // The same handle is used again, which shows that a throw leaves the runtime usable.
    PyObject* ok = run_released(h, [] { return int64_t{7}; });
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(PyLong_AsLong(ok), 7);
    Py_DECREF(ok);
  }
}

TEST(PanicCapture, OutsideEngineWorkTheBindingsOwnExceptionDerivesFromBaseException) {
  EXPECT_EQ(trampoline([]() -> PyObject* { throw std::logic_error("bad row"); }), nullptr);
  ASSERT_TRUE(PyErr_Occurred());
  // A Python "except Exception" does not catch this class.
  EXPECT_FALSE(PyErr_ExceptionMatches(PyExc_Exception));
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_BaseException));
  const auto [cls, message] = take_error();
  EXPECT_EQ(cls, "rodad_ovizara.PanicException");
  EXPECT_EQ(message, "bad row");
}

TEST(PanicCapture, EngineWorkMayNotBlockARuntimeWorker) {
  auto rt = *engine::Runtime::build(1);
  std::promise<std::string> seen;
  // The lambda borrows the locals by reference; waiting on the future holds the test until the
  // worker has reported.
  rt->spawn([&] {
    try {
      rt->block_on([] { return 0; });
      seen.set_value("ran");
    } catch (const std::exception& e) {
      seen.set_value(e.what());
    }
  });
  EXPECT_EQ(seen.get_future().get(), "Cannot start a runtime from within a runtime");
}

TEST(ErrorRecords, EachClassReachesItsException) {
  struct Case {
    PyErrClass cls;
    const char* python_class;
    bool vazariv;
  };
  const Case cases[] = {
      {PyErrClass::NotFound, "rodad_ovizara.NotFound", true},
      {PyErrClass::Conflict, "rodad_ovizara.Conflict", true},
      {PyErrClass::Transient, "rodad_ovizara.Transient", true},
      {PyErrClass::Permanent, "rodad_ovizara.Permanent", true},
      {PyErrClass::ValueError, "ValueError", false},
      {PyErrClass::RuntimeError, "RuntimeError", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raise_record({c.cls, "not found: x"}), nullptr);
    // Must come before take_error, which clears the exception being matched.
    EXPECT_EQ(PyErr_ExceptionMatches(exception_class(Exc::VazarivError)) != 0, c.vazariv) << c.python_class;
    const auto [cls, message] = take_error();
    EXPECT_EQ(cls, c.python_class);
    EXPECT_EQ(message, "not found: x");
  }
  // The code mapper end to end: an exact code picks the class, the message is kept as it is.
  raise_record(error_code_to_pyerr("tickets_not_found", "not found: t-1"));
  EXPECT_EQ(take_error(), (std::pair<std::string, std::string>{"rodad_ovizara.NotFound", "not found: t-1"}));
  // Codes match by exact case, so the capital T falls through to Permanent.
  raise_record(error_code_to_pyerr("Tickets_not_found", "not found: t-1"));
  EXPECT_EQ(take_error().first, "rodad_ovizara.Permanent");
}

}  // namespace
}  // namespace rodad::ffi
