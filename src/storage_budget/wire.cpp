/*
 * Rebuilds the exact bytes that the signatures on storage budgets and corpus wants cover, and
 * checks signed JSON against them. Both kinds take one path: decode the JSON, decode the base64
 * keys and signatures, check the payload's shape, build the preimage, then verify the two
 * signatures together. Shape is judged before the signatures, so a badly shaped payload is
 * reported as such even if its signatures would fail as well. A Verdict is empty on success and
 * otherwise holds the failure. The functions keep no state between calls.
 */
#include "storage_budget/wire.h"

#include <fmt/format.h>

#include "crypto/encoding.h"
#include "verify_core/bound_hybrid.h"

namespace rodad::storage_budget {
namespace {

namespace sc = errors::storage_contention;

// Written right after the tag in both preimages and so covered by the signatures: changing it
// makes existing signatures fail.
constexpr std::uint32_t kFormatVersion = 1;

// Length-prefixed texts and counted lists, all integers big-endian.
class Preimage {
 public:
  // The tag goes in without a length prefix. Both tags are 16 bytes long and differ, so the fields
  // start at the same offset and bytes signed as one kind never equal those of the other.
  explicit Preimage(std::string_view tag) { raw(tag); }
  // Shifting from the top byte down fixes the order whatever the host's own: 258 becomes 00 00 01
  // 02.
  Preimage& u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
    return *this;
  }
  Preimage& u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
    return *this;
  }
  // The length prefix keeps field borders unambiguous. Without it the pairs "ab", "c" and "a",
  // "bc" would give the same bytes, and one signature would cover both.
  Preimage& text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    return raw(s);
  }
  // Goes before a list's items, so that an item cannot be taken for the field that follows the
  // list.
  Preimage& count(std::size_t n) { return u32(static_cast<std::uint32_t>(n)); }
  // Moves the buffer out, so it has to be the last call on a builder.
  crypto::Bytes take() { return std::move(out_); }

 private:
  Preimage& raw(std::string_view s) {
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  crypto::Bytes out_;
};

// Cohort scopes that never travel in a signed statement.
bool suppressed(std::string_view scope) { return scope == "self" || scope == "family"; }

// Strictly ascending in byte order (which also refuses duplicates).
template <class Range, class Key>
bool strictly_ascending(const Range& items, Key key) {
  // Starts at the second item, so empty and one-item lists pass. Comparison is by byte value and
  // not by locale: "Z" comes before "a", and "a", "c", "b" fails at the last pair.
  for (std::size_t i = 1; i < items.size(); ++i)
    if (!(std::string_view(key(items[i - 1])) < std::string_view(key(items[i])))) return false;
  return true;
}

ShapeError not_sorted(std::string_view list) { return {ShapeError::Kind::NotSorted, std::string(list)}; }
ShapeError suppressed_scope(std::string_view scope) {
  return {ShapeError::Kind::SuppressedScope, std::string(scope)};
}

Verdict verify_signed(const crypto::Bytes& preimage, crypto::ByteView sig_ed25519, crypto::ByteView sig_ml_dsa_65,
                      crypto::ByteView ed25519_public_key, crypto::ByteView ml_dsa_65_public_key) {
  const auto verdict =
      verify_core::verify_bound_hybrid(preimage, sig_ed25519, sig_ml_dsa_65, ed25519_public_key, ml_dsa_65_public_key);
  // Both signatures must hold. One valid signature out of two gives the same failure as none.
  if (verdict == verify_core::BoundHybridVerdict::BothValid) return std::nullopt;
  return SignatureFailure{};
}

// Shared by checks and decoders, so unreadable JSON is MalformedJson on each path.
template <class Wire>
std::expected<Wire, StorageContentionError> decode_text(std::string_view text) {
  auto decoded = federation::decode_json<Wire>(text);
  if (!decoded) return std::unexpected(StorageContentionError(sc::MalformedJson{decoded.error().to_string()}));
  return std::move(*decoded);
}

struct DecodedKeys {
  crypto::Bytes ed25519_public_key, ml_dsa_65_public_key, sig_ed25519, sig_ml_dsa_65;
};

// Writes to out only on success.
bool decode_base64(std::string_view text, crypto::Bytes& out) {
  auto bytes = crypto::base64_decode(text);
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

// The four base64 inputs in the order their failures are reported.
template <class Wire>
std::expected<DecodedKeys, StorageContentionError> decode_keys(const Wire& wire, std::string_view ed25519_b64,
                                                              std::string_view ml_dsa_65_b64) {
  DecodedKeys out;
  // The name passed in tells the caller which input was bad. The first bad one ends the decode, so
  // when several are malformed only the earliest is reported.
  const auto malformed = [](sc::MalformedBase64 e) { return std::unexpected(StorageContentionError(std::move(e))); };
  if (!decode_base64(ed25519_b64, out.ed25519_public_key)) return malformed({"ed25519_pubkey"});
  if (!decode_base64(ml_dsa_65_b64, out.ml_dsa_65_public_key)) return malformed({"ml_dsa_65_pubkey"});
  if (!decode_base64(wire.signature_ed25519_base64, out.sig_ed25519)) return malformed({"sig_ed25519"});
  if (!decode_base64(wire.signature_ml_dsa_65_base64, out.sig_ml_dsa_65)) return malformed({"sig_ml_dsa_65"});
  return out;
}

// The verifier must take the payload, both signatures, then both public keys. All four are byte
// views of one type, so swapped arguments would still compile and only show as failed signatures.
template <class Wire, class Verify>
std::expected<void, StorageContentionError> check_wire(std::string_view wire_json, std::string_view ed25519_b64,
                                                       std::string_view ml_dsa_65_b64, Verify verify) {
  auto wire = decode_text<Wire>(wire_json);
  if (!wire) return std::unexpected(std::move(wire.error()));
  auto keys = decode_keys(*wire, ed25519_b64, ml_dsa_65_b64);
  if (!keys) return std::unexpected(std::move(keys.error()));
  // The signatures are checked over a preimage rebuilt from the decoded fields, not over the JSON
  // text, so whitespace in the text does not affect them.
  const Verdict verdict = verify(records::payload_of(*wire), keys->sig_ed25519, keys->sig_ml_dsa_65,
                                 keys->ed25519_public_key, keys->ml_dsa_65_public_key);
  // An empty verdict is the success case, which makes this test read the other way round from
  // those on the expected values above.
  if (!verdict) return {};
  if (const auto* shape = std::get_if<ShapeError>(&*verdict))
    return std::unexpected(StorageContentionError(sc::Invalid{shape->text()}));
  return std::unexpected(StorageContentionError(sc::SignatureFailed{}));
}

}  // namespace

// The field scope_or_list names a scope for the first two kinds and a list for NotSorted.
// NotSorted leaves the switch for the shared return at the end, so the function returns a text on
// each path.
std::string ShapeError::text() const {
  switch (kind) {
    case Kind::SuppressedScope:
      return fmt::format(
          "suppressed cohort_scope {} MUST NOT appear in a signed §Q shape (self and family scopes stay on the node)",
          scope_or_list);
    case Kind::PinExceedsBudget:
      return fmt::format("pin_reserve_bytes ({}) exceeds budget_bytes ({}) for scope {}", pin_reserve_bytes,
                         budget_bytes, scope_or_list);
    case Kind::NotSorted: break;
  }
  return fmt::format("{} is not lexicographically sorted + deduplicated (PIN-NORMATIVE)", scope_or_list);
}

// The order and width of these fields are the signed format, so signer and verifier must agree on
// them byte for byte. With node "n1", epoch "e1" and both lists empty, the result is 48 bytes: 16
// tag, 4 version, 6 and 6 for the texts, 8 revision, and two zero counts of 4 each.
crypto::Bytes storage_budget_preimage(const StorageBudgetPayload& p) {
  Preimage out("NUVRA-STG-BUDGET");
  out.u32(kFormatVersion).text(p.node_id).text(p.epoch_id).u64(p.revision).count(p.scopes.size());
  for (const auto& s : p.scopes) out.text(s.cohort_scope).u64(s.budget_bytes).u64(s.pin_reserve_bytes);
  out.count(p.pinned_class.size());
  for (const auto& c : p.pinned_class) out.text(c);
  return out.take();
}

// The tag's length is passed explicitly because a view made from the bare literal would stop at
// the zero byte and be one byte short. Unlike a budget, a want names one scope, so that scope is a
// plain text without a count.
crypto::Bytes corpus_want_preimage(const CorpusWantPayload& p) {
  // The tag is 15 characters and a zero byte: 16 bytes like the budget's.
  Preimage out(std::string_view("NUVRA-WANT-HAVE\0", 16));
  out.u32(kFormatVersion).text(p.node_id).text(p.epoch_id).text(p.cohort_scope);
  out.u64(p.size_cap_bytes).u64(p.remaining_budget_bytes).count(p.want.size());
  for (const auto& w : p.want) out.text(w);
  return out.take();
}

// The per-scope checks run over the whole list before the ordering checks, so a list that breaks
// both rules reports the scope problem. A reserve equal to the budget is allowed: 100 of 100
// passes, 101 of 100 does not. Empty lists pass.
std::optional<ShapeError> check_storage_budget_shape(const StorageBudgetPayload& p) {
  for (const auto& s : p.scopes) {
    if (suppressed(s.cohort_scope)) return suppressed_scope(s.cohort_scope);
    if (s.pin_reserve_bytes > s.budget_bytes)
      return ShapeError{ShapeError::Kind::PinExceedsBudget, s.cohort_scope, s.pin_reserve_bytes, s.budget_bytes};
  }
  if (!strictly_ascending(p.scopes, [](const ScopeBudgetWire& s) -> const std::string& { return s.cohort_scope; }))
    return not_sorted("scopes[].cohort_scope");
  if (!strictly_ascending(p.pinned_class, [](const std::string& s) -> const std::string& { return s; }))
    return not_sorted("pinned_class");
  return std::nullopt;
}

// An empty want list passes; a repeated id is refused as unsorted.
std::optional<ShapeError> check_corpus_want_shape(const CorpusWantPayload& p) {
  if (suppressed(p.cohort_scope)) return suppressed_scope(p.cohort_scope);
  if (!strictly_ascending(p.want, [](const std::string& s) -> const std::string& { return s; }))
    return not_sorted("want");
  return std::nullopt;
}

// Returns on a shape error before a preimage is built or a signature checked.
Verdict verify_storage_budget(const StorageBudgetPayload& p, crypto::ByteView sig_ed25519,
                              crypto::ByteView sig_ml_dsa_65, crypto::ByteView ed25519_public_key,
                              crypto::ByteView ml_dsa_65_public_key) {
  if (auto shape = check_storage_budget_shape(p)) return *shape;
  return verify_signed(storage_budget_preimage(p), sig_ed25519, sig_ml_dsa_65, ed25519_public_key,
                       ml_dsa_65_public_key);
}

Verdict verify_corpus_want(const CorpusWantPayload& p, crypto::ByteView sig_ed25519, crypto::ByteView sig_ml_dsa_65,
                           crypto::ByteView ed25519_public_key, crypto::ByteView ml_dsa_65_public_key) {
  if (auto shape = check_corpus_want_shape(p)) return *shape;
  return verify_signed(corpus_want_preimage(p), sig_ed25519, sig_ml_dsa_65, ed25519_public_key, ml_dsa_65_public_key);
}

// Success shows that the given keys signed a well-shaped budget, not that they belong to the node
// it names. install_storage_budget settles that separately against the directory.
std::expected<void, StorageContentionError> check_storage_budget_wire_json(std::string_view wire_json,
                                                                           std::string_view ed25519_pubkey_base64,
                                                                           std::string_view ml_dsa_65_pubkey_base64) {
  return check_wire<StorageBudgetWire>(wire_json, ed25519_pubkey_base64, ml_dsa_65_pubkey_base64,
                                       verify_storage_budget);
}

std::expected<void, StorageContentionError> check_corpus_want_wire_json(std::string_view wire_json,
                                                                        std::string_view ed25519_pubkey_base64,
                                                                        std::string_view ml_dsa_65_pubkey_base64) {
  return check_wire<CorpusWantWire>(wire_json, ed25519_pubkey_base64, ml_dsa_65_pubkey_base64, verify_corpus_want);
}

// Decodes only, with no check of shape or signatures, so a caller that needs those must run
// check_storage_budget_wire_json on the same text, as install_storage_budget does.
std::expected<StorageBudgetWire, StorageContentionError> decode_storage_budget_wire(std::string_view text) {
  return decode_text<StorageBudgetWire>(text);
}
std::expected<CorpusWantWire, StorageContentionError> decode_corpus_want_wire(std::string_view text) {
  return decode_text<CorpusWantWire>(text);
}
std::expected<StorageBudgetPayload, StorageContentionError> decode_storage_budget_payload(std::string_view text) {
  return decode_text<StorageBudgetPayload>(text);
}
std::expected<CorpusWantPayload, StorageContentionError> decode_corpus_want_payload(std::string_view text) {
  return decode_text<CorpusWantPayload>(text);
}

// The same rule as the upsert's WHERE clause, for two budgets in memory: 5 supersedes 4, 4 does
// not supersede 4, and budgets of different nodes never supersede each other.
bool storage_budget_supersedes(const StorageBudgetWire& candidate, const StorageBudgetWire& existing) {
  return candidate.node_id == existing.node_id && candidate.revision > existing.revision;
}

// The cap is inclusive, so an object of exactly size_cap_bytes still passes. The id must then
// equal a listed one exactly, and an empty want list admits nothing.
bool corpus_want_admits(const CorpusWantWire& want, std::string_view content_id, std::uint64_t object_bytes) {
  if (object_bytes > want.size_cap_bytes) return false;
  for (const auto& id : want.want)
    if (id == content_id) return true;
  return false;
}

}  // namespace rodad::storage_budget
