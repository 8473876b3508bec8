// Delivery attestations: the signed bytes, the row hash, the checks before the row, the reads'
// conversion and the list's JSON; the statements are in sqlite.cpp and postgres.cpp.
#include "node_ledgers/delivery.h"

#include <chrono>

#include <fmt/format.h>

#include "codec/hashed_forms.h"
#include "codec/timestamp.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "crypto/uuid.h"
#include "json/canonical.h"
#include "json/writer.h"

namespace rodad::node_ledgers {

namespace n = errors::nuvranode;

namespace {

// Begins the signed bytes, so a signature over a message with another beginning does not verify as
// a delivery attestation. It has a fixed length and so takes no length prefix.
constexpr std::string_view kDomainTag = "nuvra-edge-delivery-attestation-v1";

// The length counts decoded bytes, not characters of the text. Both refusals name the field and
// are InvalidArgument, since the text came from the caller.
NodeResult<crypto::Bytes> decode_exact(std::string_view field, std::string_view text, std::size_t length) {
  auto bytes = crypto::base64_decode(text);
  if (!bytes)
    return std::unexpected(NodeError(n::InvalidArgument{fmt::format("{} not base64: {}", field, bytes.error().to_string())}));
  if (bytes->size() != length)
    return std::unexpected(
        NodeError(n::InvalidArgument{fmt::format("{} must decode to {} bytes (got {})", field, length, bytes->size())}));
  return std::move(*bytes);
}

NodeResult<crypto::Bytes> decode_hash(const DeliveryAttestation& a) {
  return decode_exact("announcement_canonical_hash_base64", a.announcement_canonical_hash_base64, 32);
}

// Big-endian, always eight bytes: 300 becomes six zero bytes, then 0x01 and 0x2c. The signer must
// produce the same layout.
void append_u64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The prefix keeps neighbouring texts apart: "ab" then "c" and "a" then "bc" would otherwise give
// the same bytes.
void append_text(std::string& out, std::string_view text) {
  append_u64(out, text.size());
  out.append(text);
}

// Milliseconds since the epoch, sub-millisecond digits dropped (toward negative infinity before 1970).
std::int64_t epoch_millis(Instant t) {
  // floor and duration_cast differ only below zero: -1500 microseconds gives -2 here, where a cast
  // would give -1.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The reverse of the row built in put_delivery_attestation. A bad hash length or transport name is
// a Backend error here, because the value came from the store and not from the caller. row_hash is
// not carried over.
NodeResult<DeliveryAttestation> record_from_row(DeliveryRow row) {
  if (row.hash.size() != 32) return std::unexpected(NodeError(n::Backend{"stored canonical_hash not 32 bytes"}));
  auto transport = codec::identify_name<records::DeliveryTransport>(row.transport);
  if (!transport)
    return std::unexpected(NodeError(n::Backend{fmt::format("unknown transport_id from DB: {}", row.transport)}));
  DeliveryAttestation a;
  a.announcement_id = std::move(row.announcement_id);
  a.announcement_canonical_hash_base64 = crypto::base64_encode(row.hash);
  a.peer_key_id = std::move(row.peer_key_id);
  a.peer_pubkey_ed25519_base64 = std::move(row.peer_pubkey);
  a.received_at = row.received_at;
  a.transport_id = *transport;
  a.signature_classical_base64 = crypto::base64_encode(row.signature);
  if (row.signature_pqc) a.signature_pqc_base64 = crypto::base64_encode(*row.signature_pqc);
  return a;
}

}  // namespace

// Works on the record as received: the announcement id goes in as the peer wrote it, not in its
// stored form, or a signature over another spelling would fail. The field order is part of what is
// signed.
NodeResult<std::string> delivery_canonical_bytes(const DeliveryAttestation& a) {
  auto hash = decode_hash(a);
  if (!hash) return std::unexpected(std::move(hash.error()));
  const std::string_view transport = codec::token(a.transport_id);
  std::string out;
  // 106 is the fixed part: 34 bytes of tag, 32 of hash, four 8-byte text lengths and 8 bytes of
  // time. It is only a size hint and does not affect the result.
  out.reserve(106 + a.announcement_id.size() + a.peer_key_id.size() + a.peer_pubkey_ed25519_base64.size() +
              transport.size());
  out.append(kDomainTag);
  append_text(out, a.announcement_id);
  out.append(reinterpret_cast<const char*>(hash->data()), hash->size());
  append_text(out, a.peer_key_id);
  append_text(out, a.peer_pubkey_ed25519_base64);
  // A time before 1970 is signed as its two's complement: -1 millisecond becomes eight 0xff bytes.
  append_u64(out, static_cast<std::uint64_t>(epoch_millis(a.received_at)));
  append_text(out, transport);
  return out;
}

// The encoder's output is parsed again so that the hash is taken over the canonical form rather
// than over the encoder's layout. That text is made here, so a parse failure is Internal and not
// the caller's error.
NodeResult<std::string> delivery_attestation_row_hash(const DeliveryAttestation& a) {
  json::Writer w;
  federation::encode(w, a);
  auto value = json::parse(w.take());
  if (!value) return std::unexpected(NodeError(n::Internal{"vazariv_row_hash: " + value.error().to_string()}));
  std::string bytes;
  bytes.reserve(256);
  json::write_canonical_json(bytes, *value);
  return crypto::hex_encode(crypto::sha256(crypto::as_bytes(bytes)));
}

// The first refusal wins: the time is looked at only once the id has passed.
std::optional<std::string> hashed_form_refusal(const DeliveryAttestation& a) {
  if (auto refused = codec::uuid_form_refusal("announcement_id", a.announcement_id)) return refused;
  return codec::sub_microsecond_refusal("received_at", a.received_at);
}

// Decoding comes first, then the signature, then the comparison of keys; the store is written only
// after all of them pass. The checks that need no directory thus refuse a malformed receipt before
// any lookup.
NodeResult<void> put_delivery_attestation(const store::BackendDispatch& backend,
                                          federation::FederationDirectory& directory, const DeliveryAttestation& a) {
  DeliveryRow row;
  auto hash = decode_hash(a);
  if (!hash) return std::unexpected(std::move(hash.error()));
  row.hash = std::move(*hash);
  auto signature = decode_exact("signature_classical_base64", a.signature_classical_base64, 64);
  if (!signature) return std::unexpected(std::move(signature.error()));
  row.signature = std::move(*signature);
  // The PQC signature is optional, and unlike the classical one it is held to no fixed length
  // here; only its base64 is checked before it goes into the row.
  if (a.signature_pqc_base64) {
    auto pqc = crypto::base64_decode(*a.signature_pqc_base64);
    if (!pqc)
      return std::unexpected(NodeError(n::InvalidArgument{"signature_pqc_base64: " + pqc.error().to_string()}));
    row.signature_pqc = std::move(*pqc);
  }
  auto id = stored_uuid(a.announcement_id);
  if (!id) return std::unexpected(std::move(id.error()));
  row.announcement_id = std::move(*id);

  auto bytes = delivery_canonical_bytes(a);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::optional<std::string_view> pqc_text;
  // A view into the caller's record, which outlives the verification below.
  if (a.signature_pqc_base64) pqc_text = *a.signature_pqc_base64;
  auto verified = federation::verify_hybrid_with_directory(directory, crypto::as_bytes(*bytes), a.peer_key_id,
                                                            a.signature_classical_base64, pqc_text,
                                                            verify::HybridPolicy{verify::Ed25519FallbackPolicy{}},
                                                            std::nullopt);
  // A store that could not answer says nothing of the peer: the receipt may be sent again.
  if (!verified) {
    if (const auto* failed = federation::store_failure(verified.error()))
      return std::unexpected(NodeError(n::Backend{"delivery_attestation peer key lookup: " + failed->detail}));
    return std::unexpected(NodeError(n::Signature{
        "delivery_attestation verify: " + federation::verify_refusal(std::move(verified.error())).message()}));
  }
  // The receipt carries the peer's key for offline checking; a key other than the one that
  // verified it would send an offline checker to a key the peer never used.
  auto record = directory.lookup_public_key(a.peer_key_id);
  if (!record) {
    if (const auto* failed = record.error().get_if<errors::federation::Backend>())
      return std::unexpected(NodeError(n::Backend{"delivery_attestation peer key lookup: " + failed->detail}));
    return std::unexpected(NodeError(n::Signature{
        fmt::format("delivery_attestation verify: crypto: federation directory lookup: {}", record.error().message())}));
  }
  // An answer without a record means the directory has no such key, and that test must come first
  // because the next one dereferences it. The keys are compared as text, so another base64
  // spelling of the same key is refused too.
  if (!*record || (*record)->pubkey_ed25519_base64 != a.peer_pubkey_ed25519_base64)
    return std::unexpected(NodeError(n::Signature{
        fmt::format("delivery_attestation verify: peer_pubkey_ed25519_base64 is not the directory's Ed25519 key for {}",
                    a.peer_key_id)}));

  // Hashed from the record as received, not from the row, whose id is already in stored form.
  auto row_hash = delivery_attestation_row_hash(a);
  if (!row_hash) return std::unexpected(std::move(row_hash.error()));
  row.row_hash = std::move(*row_hash);
  row.peer_key_id = a.peer_key_id;
  row.peer_pubkey = a.peer_pubkey_ed25519_base64;
  row.received_at = a.received_at;
  row.transport = std::string(codec::token(a.transport_id));
  // Only the pointer that belongs to the backend's kind is dereferenced.
  if (backend.kind == store::BackendKind::postgres) return postgres_body::insert_delivery(*backend.postgres, row);
  return sqlite_body::insert_delivery(*backend.sqlite, row);
}

NodeResult<std::vector<DeliveryAttestation>> list_delivery_attestations(const store::BackendDispatch& backend,
                                                                        std::string_view announcement_id) {
  // Brought to the same form that put_delivery_attestation stores, so that another accepted
  // spelling of the id finds the same rows.
  auto id = stored_uuid(announcement_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto rows = backend.kind == store::BackendKind::postgres ? postgres_body::select_deliveries(*backend.postgres, *id)
                                                             : sqlite_body::select_deliveries(*backend.sqlite, *id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<DeliveryAttestation> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    // One unreadable row fails the whole list instead of being skipped, so the list is never
    // silently shorter than the rows read.
    auto a = record_from_row(std::move(row));
    if (!a) return std::unexpected(std::move(a.error()));
    out.push_back(std::move(*a));
  }
  return out;
}

NodeResult<std::uint64_t> count_delivery_attestations(const store::BackendDispatch& backend,
                                                      std::string_view announcement_id) {
  auto id = stored_uuid(announcement_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto count = backend.kind == store::BackendKind::postgres ? postgres_body::count_deliveries(*backend.postgres, *id)
                                                              : sqlite_body::count_deliveries(*backend.sqlite, *id);
  if (!count) return std::unexpected(std::move(count.error()));
  // The bodies count in signed 64 bits; a negative count becomes 0, because the cast would turn -1
  // into the largest unsigned value.
  return *count < 0 ? 0 : static_cast<std::uint64_t>(*count);
}

std::string delivery_attestations_json(const std::vector<DeliveryAttestation>& list) {
  json::Writer w;
  w.begin_array();
  for (const auto& a : list) federation::encode(w, a);
  w.end_array();
  return w.take();
}

}  // namespace rodad::node_ledgers
