/*
 * Turns audit entries and leaves into JSON, hash and signing bytes, and digests, and reads the
 * JSON back. Reading follows one path: the text is parsed, then a field table drives the decoding,
 * and a leaf's entry goes through the same decoder as an entry on its own. Making an entry needs
 * an order of calls: the hash form gives entry_hash, which must be set in the entry before the
 * signing form is taken. Database failures are sorted into kinds here too, so that callers can
 * branch on the kind and not on the text.
 */
#include "audit/entry.h"

#include <fmt/format.h>

#include "codec/canonical_bytes.h"
#include "codec/writers.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "codec/record_json.h"
#include "json/decode.h"
#include "verify/hybrid.h"

namespace rodad::audit {
namespace {

using json::DecodeError;
using json::Origin;

std::expected<crypto::Bytes, DecodeError> read_b64(const json::Value& v, Origin origin) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string", origin));
  auto bytes = crypto::base64_decode(v.as_string());
  // A base64 failure is placed where a type error on this value would be, so both faults of the
  // member point to the same spot.
  if (!bytes) return std::unexpected(DecodeError(bytes.error().to_string(), json::type_error_position(v, origin)));
  return std::move(*bytes);
}

std::expected<std::int64_t, DecodeError> read_seq(const json::Value& v, Origin origin) {
  return json::read_integer<std::int64_t>(v, "i64", origin);
}

// The twelve rows match the twelve elements of the entry's array form, so the table and that form
// have to change together.
constexpr json::Field<AuditEntry> ENTRY_FIELDS[] = {
    {"entry_id", true, json::field<&AuditEntry::entry_id, federation::read_text>},
    {"sequence_number", true, json::field<&AuditEntry::sequence_number, read_seq>},
    {"tenant_id", true, json::field<&AuditEntry::tenant_id, federation::read_text>},
    {"actor_id", true, json::field<&AuditEntry::actor_id, federation::read_text>},
    {"action_type", true, json::field<&AuditEntry::action_type, federation::read_text>},
    {"subject_kind", true, json::field<&AuditEntry::subject_kind, federation::read_text>},
    {"subject_id", true, json::field<&AuditEntry::subject_id, federation::read_text>},
    {"payload", true, json::field<&AuditEntry::payload, federation::read_held_value>},
    {"prev_hash", true, json::field<&AuditEntry::prev_hash, read_b64>},
    {"entry_hash", true, json::field<&AuditEntry::entry_hash, read_b64>},
    {"recorded_at", true, json::field<&AuditEntry::recorded_at, federation::read_time>},
    {"signature", true, json::field<&AuditEntry::signature, federation::read_text>},
};

std::expected<std::int64_t, DecodeError> read_chain_event(const json::Value& v, Origin origin) {
  return json::read_integer<std::int64_t>(v, "i64", origin);
}

// These names and the keys in write_audit_leaf_json have to agree, or a written leaf no longer
// reads back.
constexpr json::Field<AuditLeaf> LEAF_FIELDS[] = {
    {"entry", true, json::field<&AuditLeaf::entry, decode_audit_entry_value>},
    {"chain_event_id", true, json::field<&AuditLeaf::chain_event_id, read_chain_event>},
};

}  // namespace

std::expected<AuditEntry, DecodeError> decode_audit_entry_value(const json::Value& v, Origin origin) {
  return json::decode_struct<AuditEntry>(v, "AuditEntry", ENTRY_FIELDS, origin);
}

std::expected<AuditEntry, DecodeError> decode_audit_entry_json(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return decode_audit_entry_value(*v, Origin::text);
}

std::string write_audit_entry_text(const AuditEntry& e) {
  json::Writer w;
  codec::write_audit_entry_json(w, e);
  return w.take();
}

std::string canonical_for_hash(const AuditEntry& e) {
  // Works on a copy, so the caller's entry keeps both members. An entry cannot cover its own
  // entry_hash, and with the signature cleared the result is the same before and after signing.
  AuditEntry copy = e;
  copy.entry_hash.clear();
  copy.signature.clear();
  return codec::audit_entry_canonical_bytes(copy);
}

// entry_hash stays in, so setting or changing it after signing leaves a signature that no longer
// matches.
std::string canonical_for_signing(const AuditEntry& e) { return codec::audit_entry_canonical_bytes(e); }

Hash32 compute_entry_hash(const AuditEntry& e) { return entry_hash_of_form(canonical_for_hash(e)); }

// compute_entry_hash ends here too; a caller that already holds the hash form is spared a second
// copy and serialization.
Hash32 entry_hash_of_form(std::string_view hash_form) {
  const auto digest = crypto::sha256(crypto::as_bytes(hash_form));
  Hash32 out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

std::expected<void, AuditError> verify_audit_entry_signature(const AuditEntry& e) {
  // Tested first, so an entry lacking both members is reported as a signature failure, not as an
  // invalid argument.
  if (e.signature.empty()) return std::unexpected(errors::audit::Signature{"signature missing"});
  if (e.actor_id.empty()) return std::unexpected(errors::audit::InvalidArgument{"actor_id missing"});
  const std::string form = canonical_for_signing(e);
  // The key is the entry's own actor_id, so success shows that this key signed the form and says
  // nothing about whose key it is. entry_hash is signed as it stands and is not recomputed here.
  auto verified = verify::verify_hybrid_encoded(crypto::as_bytes(form), e.signature, std::nullopt, e.actor_id,
                                                std::nullopt, verify::Ed25519FallbackPolicy{}, std::nullopt);
  if (!verified) {
    // The verifier names the key by its role; the caller knows it as the entry's member, and may
    // well have put a name there.
    const auto& err = verified.error();
    const auto* b64 = err.get_if<errors::verify_hybrid::Base64>();
    const auto* length = err.get_if<errors::verify_hybrid::InvalidLength>();
    // Only a base64 or length fault of the public key earns the hint; a fault in the signature
    // keeps the verifier's message alone.
    const bool key = (b64 && b64->field.view() == "ed25519_pubkey") || (length && length->field.view() == "ed25519_pubkey");
    return std::unexpected(errors::audit::Signature{fmt::format(
        "{}{}", err.message(), key ? " (actor_id must be the signer's 32-byte Ed25519 public key in standard base64)" : "")});
  }
  return {};
}

std::optional<std::string> payload_fault(std::string_view stored, const json::Value& payload) {
  std::string written;
  codec::write_compact_sorted(written, payload);
  // Compares bytes, not values: a stored {"b":1,"a":2} is rewritten with sorted keys as
  // {"a":2,"b":1}, so it counts as a fault although both texts hold the same value.
  if (written == stored) return std::nullopt;
  return std::string("its payload is stored in a text other than the one the engine writes of it");
}

std::string write_audit_leaf_json(const AuditLeaf& leaf) {
  json::Writer w;
  w.begin_object();
  w.key("entry");
  codec::write_audit_entry_json(w, leaf.entry);
  w.key("chain_event_id").integer(leaf.chain_event_id);
  w.end_object();
  return w.take();
}

std::expected<AuditLeaf, DecodeError> deserialize_audit_leaf(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return json::decode_struct<AuditLeaf>(*v, "AuditLeaf", LEAF_FIELDS, Origin::text);
}

Hash32 leaf_hash_of(std::string_view canonical_bytes) {
  std::string input;
  input.reserve(canonical_bytes.size() + 1);
  // The zero byte marks a leaf; interior nodes in RFC 6962 start with 0x01, which keeps the two
  // kinds of input apart. It also makes this digest differ from entry_hash_of_form over the same
  // bytes.
  input.push_back('\0');
  input.append(canonical_bytes);
  const auto digest = crypto::sha256(crypto::as_bytes(input));
  Hash32 out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

AuditError audit_pg_error(std::string_view label, const store::DbError& e) {
  // 23505 is a unique violation and 23514 a check violation. Both are tested before the connection
  // flag, so a failure carrying either code keeps its kind even if the connection was lost as
  // well.
  if (e.sqlstate == "23505") return errors::audit::Conflict{fmt::format("{}: {}", label, e.text())};
  if (e.sqlstate == "23514") return errors::audit::InvalidArgument{fmt::format("{} CHECK: {}", label, e.text())};
  if (e.connection_lost) return unreached(fmt::format("{}: {}", label, e.text()));
  return errors::audit::Backend{fmt::format("{}: {}", label, e.text())};
}

AuditError unreached(std::string_view text) { return errors::audit::Unreached{std::string(text)}; }

bool is_unreached(const AuditError& e) { return e.get_if<errors::audit::Unreached>() != nullptr; }

AuditError audit_sqlite_error(std::string_view label, int extended_code, std::string_view text) {
  // The low byte of an extended SQLite code is its primary code, and 19 is SQLITE_CONSTRAINT: 2067
  // (unique) and 275 (check) both give 19. A check failure is therefore a conflict here, not an
  // invalid argument as on PostgreSQL.
  if ((extended_code & 0xff) == 19) return errors::audit::Conflict{fmt::format("{}: {}", label, text)};
  return errors::audit::Backend{fmt::format("{}: {}", label, text)};
}

std::string hex_of(const Hash32& h) { return crypto::hex_encode(crypto::ByteView(h.data(), h.size())); }

}  // namespace rodad::audit
