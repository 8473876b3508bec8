// The perceptual-hash matcher backed by a Python object: the host's object whose `check` the blob
// store calls before it admits content.
//
// Thread-safety: `check` may run on any thread; it takes the interpreter lock for the call and the
// reading of the answer. The object reference is released under the interpreter lock too.
#pragma once

#include "ffi/py.h"

#include "store/perceptual_hash.h"

namespace rodad::ffi {

class PythonPerceptualHashMatcher final : public store::PerceptualHashMatcher {
 public:
  // Takes its own reference to `matcher`; call with the interpreter lock held.
  explicit PythonPerceptualHashMatcher(PyObject* matcher);
  ~PythonPerceptualHashMatcher() override;

  // `matcher.check(sha256_hex, body)`: None is no match; a dict must carry `database`, `score` and
  // `threshold` (else a rejected answer, "matcher result missing 'database': {result}"); an
  // exception leaves the matcher unreachable ("Python matcher.check raised: {type}: {message}").
  // A match always refuses, and an unreachable matcher fails closed.
  std::expected<std::optional<store::PerceptualHashMatch>, store::MatcherFailure> check(
      std::string_view sha256_hex, crypto::ByteView body) const override;

 private:
  PyObject* matcher_;
};

}  // namespace rodad::ffi
