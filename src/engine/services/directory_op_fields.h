// What the directory-operations table's families share: reading an operation's fields and
// writing its result. Each family of operations lives in a file of its own and answers the
// operations it knows through one `dispatch_*` function.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "codec/vocabulary.h"
#include "federation/directory/directory.h"
#include "engine/services/op_task.h"
#include "json/decode.h"
#include "json/writer.h"

namespace rodad::engine::services::directory_ops_detail {

inline constexpr json::Origin kOrigin = json::Origin::text;

inline std::string err_result(std::string_view text) { return op_err_result(text); }

inline std::string unit_result() { return "\"Unit\""; }

// The member `name` of an operation's fields object; a missing one is the reader's error.
inline std::expected<const json::Value*, json::DecodeError> member(const json::Value& fields, std::string_view name,
                                                                   bool required = true) {
  const json::Value* v = fields.find(name);
  if (!v && required) return std::unexpected(json::missing_field(name, fields.span().end));
  return v;
}

inline std::expected<std::string, json::DecodeError> string_member(const json::Value& fields, std::string_view name) {
  auto v = member(fields, name);
  if (!v) return std::unexpected(v.error());
  return json::read_string(**v, kOrigin);
}

// The operation's result, or the parse failure of its fields.
using OpResult = std::expected<std::string, json::DecodeError>;

template <class T, class Write>
std::string result_or_err(const federation::FedResult<T>& r, Write write) {
  if (!r) return err_result(r.error().message());
  if constexpr (std::is_void_v<T>) return write(0);
  else return write(*r);
}

// The record name the reader's texts give a variant's fields: "struct variant DirectoryOp::{}"
// and, for the array form, "... with {} elements".
inline std::string variant_type_name(codec::DirectoryOpName op) {
  return "variant DirectoryOp::" +
         std::string(codec::Vocabulary<codec::DirectoryOpName>::names[static_cast<size_t>(op)]);
}

// A variant's fields read into `Record` by its table: an object with the members in any order
// (undeclared keys skipped, a repeated one refused, an optional one absent or null), or an array
// holding every field in declared order, absent optional ones as null.
//
// While `FieldsCheck` is alive on a thread, sound fields are answered with `FIELDS_READ` instead:
// every operation reads its fields before it touches the directory and returns a reading error
// at once, so a dispatch under the check reads the fields and runs nothing.
inline thread_local bool fields_check_only = false;
inline constexpr std::string_view FIELDS_READ = "fields read";

struct FieldsCheck {
  FieldsCheck() { fields_check_only = true; }
  ~FieldsCheck() { fields_check_only = false; }
  FieldsCheck(const FieldsCheck&) = delete;
  FieldsCheck& operator=(const FieldsCheck&) = delete;
};

template <class Record>
std::expected<Record, json::DecodeError> decode_fields(const json::Value& fields, codec::DirectoryOpName op,
                                                       std::span<const json::Field<Record>> table) {
  auto read = json::decode_struct_every_element<Record>(fields, variant_type_name(op), table, kOrigin);
  if (read && fields_check_only) return std::unexpected(json::DecodeError(std::string(FIELDS_READ)));
  return read;
}

// The families outside the core table: each answers the operations it owns and nullopt for the
// others.
std::optional<OpResult> dispatch_peer_ops(federation::FederationDirectory& dir, codec::DirectoryOpName op,
                                          const json::Value& fields);
std::optional<OpResult> dispatch_key_ops(federation::FederationDirectory& dir, codec::DirectoryOpName op,
                                         const json::Value& fields);
std::optional<OpResult> dispatch_fountain_ops(federation::FederationDirectory& dir, codec::DirectoryOpName op,
                                              const json::Value& fields);

}  // namespace rodad::engine::services::directory_ops_detail
