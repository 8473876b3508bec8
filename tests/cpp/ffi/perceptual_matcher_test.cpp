// The Python-backed perceptual-hash matcher inside an embedded interpreter: what it passes to the
// host's `check` and how it reads each kind of answer.
#include <gtest/gtest.h>

#include <string>

#include "ffi/perceptual_matcher.h"

namespace {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override { Py_Initialize(); }
};
const auto* const interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// An instance of a class defined by `source`, which must bind the class to the name `M`.
PyObject* instance(const char* source) {
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyObject* ran = PyRun_String(source, Py_file_input, globals, globals);
  EXPECT_NE(ran, nullptr);
  Py_XDECREF(ran);
  PyObject* cls = PyDict_GetItemString(globals, "M");
  PyObject* obj = PyObject_CallNoArgs(cls);
  Py_DECREF(globals);
  return obj;
}

std::string outcome(const char* source) {
  PyObject* obj = instance(source);
  rodad::ffi::PythonPerceptualHashMatcher matcher(obj);
  Py_DECREF(obj);  // the matcher holds its own reference
  const std::uint8_t body[] = {0, 1, 2};
  auto r = matcher.check("ab12", body);
  if (!r)
    return std::string(r.error().kind == rodad::store::MatcherFailure::Kind::rejected ? "rejected: " : "unreachable: ") +
           r.error().message;
  if (!*r) return "no match";
  return (*r)->database + " " + std::to_string((*r)->score) + " " + std::to_string((*r)->threshold);
}

TEST(PythonPerceptualHashMatcher, ReadsEachKindOfAnswer) {
  EXPECT_EQ(outcome("class M:\n  def check(self, h, b): return None\n"), "no match");
  EXPECT_EQ(outcome("class M:\n"
                    "  def check(self, h, b):\n"
                    "    assert h == 'ab12' and b == bytes([0, 1, 2])\n"
                    "    return {'database': 'csam', 'score': 0.5, 'threshold': 1}\n"),
            "csam 0.500000 1.000000");
  EXPECT_EQ(outcome("class M:\n  def check(self, h, b): raise ValueError('boom')\n"),
            "unreachable: Python matcher.check raised: ValueError: boom");
  EXPECT_EQ(outcome("class M:\n  def check(self, h, b): return {'score': 1, 'threshold': 2}\n"),
            "rejected: matcher result missing 'database': {'score': 1, 'threshold': 2}");
  EXPECT_EQ(outcome("class M:\n  def check(self, h, b): return {'database': 'd', 'score': 1}\n"),
            "rejected: matcher result missing 'threshold': {'database': 'd', 'score': 1}");
  EXPECT_EQ(outcome("class M:\n  pass\n"), "unreachable: Python matcher.check raised: AttributeError: 'M' object has no attribute 'check'");
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
