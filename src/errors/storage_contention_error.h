// The storage-contention error: a signed storage budget cannot be installed. Codes are
// `storage_contention_` plus the kind token; the store error that wraps it hands the code on.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include <cstdint>
#include <string>

#include "errors/error_base.h"

namespace rodad::errors {

namespace storage_contention {

using MalformedJson =
    Detail<"storage_contention_malformed_json", "storage-contention: malformed JSON ({})">;
using Invalid = Detail<"storage_contention_invalid",
                       "storage-contention: structural validation failed ({})">;
using MalformedBase64 =
    StaticDetail<"storage_contention_malformed_base64", "storage-contention: malformed base64 ({})">;
using SignatureFailed =
    Fixed<"storage_contention_signature_failed",
          "storage-contention: bound-hybrid signature did not verify (PQC-mandatory)">;

struct RevisionRollback {
  std::uint64_t candidate_revision;
  std::uint64_t installed_revision;
  std::string node_id;
  static constexpr std::string_view text =
      "storage-contention: anti-rollback — candidate revision {} does not supersede installed "
      "revision {} for node {:?} (§Q B3)";
  static constexpr std::string_view code() { return "storage_contention_revision_rollback"; }
  auto fields() const { return std::tie(candidate_revision, installed_revision, node_id); }
};

}  // namespace storage_contention

using StorageContentionErrorVariants = Variants<
    storage_contention::MalformedJson, storage_contention::Invalid, storage_contention::MalformedBase64,
    storage_contention::SignatureFailed, storage_contention::RevisionRollback>;

class StorageContentionError : public ErrorOf<StorageContentionErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<StorageContentionErrorVariants>;

}  // namespace rodad::errors
