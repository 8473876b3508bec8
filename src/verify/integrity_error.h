// The verification library's integrity failure, for the checks that report one message: its
// display is "Integrity check error: {}" around the message, and callers embed that display in
// their own texts.
//
// Thread-safety: a plain value.
#pragma once

#include <string>

#include "json/jcs.h"

namespace rodad::verify {

struct IntegrityError {
  std::string message;

  std::string to_string() const { return "Integrity check error: " + message; }

  // The RFC 8785 canonicaliser's failure, which is one of these.
  static IntegrityError from(const json::JcsError& e) { return {"JCS canonicalization failed: " + e.cause}; }
};

}  // namespace rodad::verify
