// The axis-schema error: the JSON schema of an envelope axis, fetched from blob storage by its
// SHA-256, is missing or unreadable. Codes are `schema_resolver_` plus the kind.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include <string>

#include "errors/error_base.h"

namespace rodad::errors {

namespace schema_resolver {

struct BlobMissing {
  std::string axis;
  std::string sha256_hex;
  static constexpr std::string_view text =
      "axis schema not found in blob storage (axis={:?}, sha256={})";
  static constexpr std::string_view code() { return "schema_resolver_blob_missing"; }
  auto fields() const { return std::tie(axis, sha256_hex); }
};

struct NotJson {
  std::string axis;
  std::string sha256_hex;
  std::string parse_failure;  // the JSON reader's text
  static constexpr std::string_view text =
      "axis schema bytes are not valid JSON (axis={:?}, sha256={}): {}";
  static constexpr std::string_view code() { return "schema_resolver_not_json"; }
  auto fields() const { return std::tie(axis, sha256_hex, parse_failure); }
};

using Backend = Detail<"schema_resolver_backend", "backend: {}">;

}  // namespace schema_resolver

using AxisSchemaErrorVariants = Variants<
    schema_resolver::BlobMissing, schema_resolver::NotJson, schema_resolver::Backend>;

class AxisSchemaError : public ErrorOf<AxisSchemaErrorVariants> {
 public:
  using ErrorOf::ErrorOf;

  // How the federation directory stores report it onwards: the message, then the code in
  // parentheses, so the code survives into an error type that has no variant for it.
  std::string directory_text() const {
    std::string out = "schema resolver: ";
    render_to(out);
    out.append(" (").append(code()).append(")");
    return out;
  }
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<AxisSchemaErrorVariants>;

}  // namespace rodad::errors
