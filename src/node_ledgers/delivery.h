// Delivery attestations: a federation peer's signed receipt of one announcement. The receipt is
// verified with the key the federation directory holds for the peer, and the public key text the
// receipt carries must be that same key, so a stored receipt never names a key other than the
// one that verified it. One receipt is kept per announcement and peer (a repeat is a no-op); the
// receipts of an announcement are listed newest first and counted.
//
// Thread-safety: callable from any thread except the runtime's workers. SQLite holds the engine's
// connection lock only for each statement; PostgreSQL takes one pool client with a single checkout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"
#include "federation/directory/directory.h"
#include "node_ledgers/ledgers.h"
#include "records/node_json.h"

namespace rodad::node_ledgers {

using records::DeliveryAttestation;

// The bytes the peer signs: a domain tag, then the received id, the raw 32-byte hash, the key id,
// the public key text, the time in milliseconds and the transport name, texts length-prefixed.
NodeResult<std::string> delivery_canonical_bytes(const DeliveryAttestation& a);
// SHA-256 (lower-case hex) of the record as received, in canonical JSON.
NodeResult<std::string> delivery_attestation_row_hash(const DeliveryAttestation& a);

// The row hash covers announcement_id and received_at as received, so only the forms the store
// gives back are taken (lowercase hyphenated id, a time to the microsecond); the refusal detail
// names the field, nullopt when the record is in those forms.
std::optional<std::string> hashed_form_refusal(const DeliveryAttestation& a);

NodeResult<void> put_delivery_attestation(const store::BackendDispatch& backend,
                                          federation::FederationDirectory& directory, const DeliveryAttestation& a);
NodeResult<std::vector<DeliveryAttestation>> list_delivery_attestations(const store::BackendDispatch& backend,
                                                                        std::string_view announcement_id);
NodeResult<std::uint64_t> count_delivery_attestations(const store::BackendDispatch& backend,
                                                      std::string_view announcement_id);

// A compact JSON array, members in declaration order, no PQC member when there is none.
std::string delivery_attestations_json(const std::vector<DeliveryAttestation>& list);

// ---------------------------------------------------------------------------------------------
// What the back-end bodies take and give.

struct DeliveryRow {
  std::string announcement_id;  // stored form
  crypto::Bytes hash;
  std::string peer_key_id, peer_pubkey;
  Instant received_at{};
  std::string transport;
  crypto::Bytes signature;
  std::optional<crypto::Bytes> signature_pqc;
  std::string row_hash;  // delivery_attestation_row_hash (not read back)
};

// Rows are read back into the same form (row_hash left empty) and checked by the caller.
namespace sqlite_body {
NodeResult<void> insert_delivery(store::SqliteBackend& b, const DeliveryRow& row);
NodeResult<std::vector<DeliveryRow>> select_deliveries(store::SqliteBackend& b, const std::string& announcement_id);
NodeResult<std::int64_t> count_deliveries(store::SqliteBackend& b, const std::string& announcement_id);
}  // namespace sqlite_body
namespace postgres_body {
NodeResult<void> insert_delivery(store::PostgresBackend& b, const DeliveryRow& row);
NodeResult<std::vector<DeliveryRow>> select_deliveries(store::PostgresBackend& b, const std::string& announcement_id);
NodeResult<std::int64_t> count_deliveries(store::PostgresBackend& b, const std::string& announcement_id);
}  // namespace postgres_body

}  // namespace rodad::node_ledgers
