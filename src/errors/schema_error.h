// The trace schema error: a trace batch that does not parse or does not match the trace schema.
// Codes are `schema_` plus the kind token; the store and ingest errors that wrap it hand its
// code on unchanged.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "errors/error_base.h"

namespace rodad::errors {

namespace schema {

struct MalformedJson {
  JsonFailure failure;
  static constexpr std::string_view text = "malformed JSON: {}";
  // Views a string literal, so the code stays valid after the error itself is gone.
  static constexpr std::string_view code() { return "schema_malformed_json"; }
  // The tuple holds references into this object and must not outlive it.
  auto fields() const { return std::tie(failure); }
};

struct UnsupportedVersion {
  std::string version;
  std::vector<std::string> supported;
  // The list prints with each entry quoted, as in `"9"; supported = ["1", "2"]`; an empty list
  // prints as [].
  static constexpr std::string_view text = "unsupported trace_schema_version: {:?}; supported = {:?}";
  static constexpr std::string_view code() { return "schema_unsupported_version"; }
  auto fields() const { return std::tie(version, supported); }
};

struct UnknownTraceLevel {
  std::string level;
  // Quoted, so an empty level or stray spaces stay visible in the message.
  static constexpr std::string_view text = "unknown trace_level: {:?}";
  static constexpr std::string_view code() { return "schema_unknown_trace_level"; }
  auto fields() const { return std::tie(level); }
};

struct MissingField {
  std::string field;
  static constexpr std::string_view text = "missing required field: {}";
  static constexpr std::string_view code() { return "schema_missing_field"; }
  auto fields() const { return std::tie(field); }
};

struct FieldTypeMismatch {
  std::string field;
  std::string expected;
  std::string actual;
  static constexpr std::string_view text =
      "field {} has wrong type in component data: expected {}, got {}";
  static constexpr std::string_view code() { return "schema_field_type_mismatch"; }
  // Fields fill the placeholders by position. All three are strings, so a swapped order would
  // still compile and print the wrong message.
  auto fields() const { return std::tie(field, expected, actual); }
};

struct NegativeAttemptIndex {
  // Signed, so the refused value prints as it came, such as -1.
  std::int64_t attempt_index;
  static constexpr std::string_view text = "attempt_index must be non-negative, got {}";
  static constexpr std::string_view code() { return "schema_negative_attempt_index"; }
  auto fields() const { return std::tie(attempt_index); }
};

// Carries the limit alone; the message does not tell how deep the blob went.
struct DataTooDeep {
  std::size_t max_depth;
  static constexpr std::string_view text = "component data blob exceeds max depth ({})";
  static constexpr std::string_view code() { return "schema_data_too_deep"; }
  auto fields() const { return std::tie(max_depth); }
};

struct AttemptIndexOutOfRange {
  // Wider than `max`, so a value past the 32-bit range, such as 5000000000, prints whole.
  std::int64_t attempt_index;
  std::uint32_t max;
  static constexpr std::string_view text = "attempt_index out of range: got {}, max {}";
  static constexpr std::string_view code() { return "schema_attempt_index_out_of_range"; }
  auto fields() const { return std::tie(attempt_index, max); }
};

}  // namespace schema

using SchemaErrorVariants = Variants<
    schema::MalformedJson, schema::UnsupportedVersion, schema::UnknownTraceLevel, schema::MissingField,
    schema::FieldTypeMismatch, schema::NegativeAttemptIndex, schema::DataTooDeep,
    schema::AttemptIndexOutOfRange>;

// index() follows the order of SchemaErrorVariants, from 0 for MalformedJson to 7 for
// AttemptIndexOutOfRange, so inserting a variant in the middle renumbers those after it.
class SchemaError : public ErrorOf<SchemaErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<SchemaErrorVariants>;

}  // namespace rodad::errors
