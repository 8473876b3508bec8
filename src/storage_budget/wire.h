// Signed storage budgets and corpus wants: the binary preimages their bound hybrid signatures
// cover, the structural rules a payload must meet before anyone signs or trusts it, and the
// whole check of a signed wire given as JSON text with the owner's raw public keys.
//
// The preimages are built from parsed fields, never from JSON text, so a wire with other key
// order or spacing verifies the same. The post-quantum half of the signature is mandatory: an
// Ed25519 half that verifies alone is a signature failure.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/bytes.h"
#include "errors/storage_contention_error.h"
#include "records/budget_json.h"

namespace rodad::storage_budget {

using errors::StorageContentionError;
using records::CorpusWantPayload;
using records::CorpusWantWire;
using records::ScopeBudgetWire;
using records::StorageBudgetPayload;
using records::StorageBudgetWire;

// A broken structural rule; `text()` is what the Invalid error carries.
struct ShapeError {
  enum class Kind : std::uint8_t { SuppressedScope, PinExceedsBudget, NotSorted };
  Kind kind;
  std::string scope_or_list;  // the offending scope, or the name of the unsorted list
  std::uint64_t pin_reserve_bytes = 0;
  std::uint64_t budget_bytes = 0;

  std::string text() const;
  friend bool operator==(const ShapeError&, const ShapeError&) = default;
};

crypto::Bytes storage_budget_preimage(const StorageBudgetPayload& p);
crypto::Bytes corpus_want_preimage(const CorpusWantPayload& p);

std::optional<ShapeError> check_storage_budget_shape(const StorageBudgetPayload& p);
std::optional<ShapeError> check_corpus_want_shape(const CorpusWantPayload& p);

// Verified (nothing), a broken rule, or a signature that does not verify (both halves needed).
// Keys or signatures of the wrong length make their half invalid; they are not errors.
struct SignatureFailure {};
using Verdict = std::optional<std::variant<ShapeError, SignatureFailure>>;
Verdict verify_storage_budget(const StorageBudgetPayload& p, crypto::ByteView sig_ed25519,
                              crypto::ByteView sig_ml_dsa_65, crypto::ByteView ed25519_public_key,
                              crypto::ByteView ml_dsa_65_public_key);
Verdict verify_corpus_want(const CorpusWantPayload& p, crypto::ByteView sig_ed25519, crypto::ByteView sig_ml_dsa_65,
                           crypto::ByteView ed25519_public_key, crypto::ByteView ml_dsa_65_public_key);

// Decodes the wire, then the keys and signatures (standard base64), then checks the rules and the
// signature. Never RevisionRollback.
std::expected<void, StorageContentionError> check_storage_budget_wire_json(std::string_view wire_json,
                                                                           std::string_view ed25519_pubkey_base64,
                                                                           std::string_view ml_dsa_65_pubkey_base64);
std::expected<void, StorageContentionError> check_corpus_want_wire_json(std::string_view wire_json,
                                                                        std::string_view ed25519_pubkey_base64,
                                                                        std::string_view ml_dsa_65_pubkey_base64);

// The wires and payloads as JSON text; a failure is MalformedJson with the reader's message.
std::expected<StorageBudgetWire, StorageContentionError> decode_storage_budget_wire(std::string_view text);
std::expected<CorpusWantWire, StorageContentionError> decode_corpus_want_wire(std::string_view text);
std::expected<StorageBudgetPayload, StorageContentionError> decode_storage_budget_payload(std::string_view text);
std::expected<CorpusWantPayload, StorageContentionError> decode_corpus_want_payload(std::string_view text);

// Same node and a strictly higher revision. Signatures and rules are not looked at.
bool storage_budget_supersedes(const StorageBudgetWire& candidate, const StorageBudgetWire& existing);
// The object fits the size cap and its id is wanted (exact bytes).
bool corpus_want_admits(const CorpusWantWire& want, std::string_view content_id, std::uint64_t object_bytes);

}  // namespace rodad::storage_budget
