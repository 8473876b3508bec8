// The signed records of a key for replication: see signed_records.h.
#include "federation/directory/signed_records.h"

#include "codec/record_members.h"
#include "codec/record_values.h"

namespace rodad::federation {

namespace {

// Passes a failed read through unchanged; otherwise turns each record into a value in the order
// the directory gave them and pairs it with the kind.
template <class R, class ToValue>
FedResult<codec::ReplicatedRecordValues> tagged(FedResult<std::vector<R>> records, codec::SignedRecordKind kind,
                                                ToValue to_value) {
  if (!records) return std::unexpected(std::move(records.error()));
  codec::ReplicatedRecordValues out;
  out.reserve(records->size());
  for (const auto& r : *records) out.emplace_back(to_value(r), kind);
  return out;
}

}  // namespace

// Picks one directory read and one conversion by kind. A failed read comes back as the directory's
// own error, so an empty list means that nothing is stored.
FedResult<codec::ReplicatedRecordValues> list_signed_records(FederationDirectory& dir, codec::SignedRecordKind kind,
                                                             std::string_view subject_key_id) {
  using K = codec::SignedRecordKind;
  switch (kind) {
    case K::key_record: {
      auto key = dir.lookup_public_key(subject_key_id);
      if (!key) return std::unexpected(std::move(key.error()));
      codec::ReplicatedRecordValues out;
      // A subject with no key row is no error: the list stays empty. With a row it holds exactly
      // one value.
      if (*key) out.emplace_back(codec::key_record_to_value(**key), kind);
      return out;
    }
    case K::identity_occurrence: {
      auto occurrences = dir.list_signed_identity_occurrences_for(subject_key_id);
      if (!occurrences) return std::unexpected(std::move(occurrences.error()));
      return codec::signed_identity_occurrences_to_values(std::move(*occurrences), kind);
    }
    case K::transport_destination: {
      auto destinations = dir.list_transport_destinations_for(subject_key_id);
      if (!destinations) return std::unexpected(std::move(destinations.error()));
      return codec::transport_destinations_to_values(std::move(*destinations), kind);
    }
    case K::attestation:
      // The member table of an attestation is run with a sink that builds a JSON object, so the
      // value's members follow that table.
      return tagged(dir.list_attestations_for(subject_key_id), kind, [](const codec::Attestation& a) {
        return codec::members::object_value(a, codec::members::attestation<codec::members::ValueSink>);
      });
    case K::identity_occurrence_revocation:
      return tagged(dir.list_identity_occurrence_revocations_for(subject_key_id), kind,
                    codec::occurrence_revocation_to_value);
  }
  // Reached by a value outside the listed kinds. The switch has no default, so a compiler that
  // warns about unhandled enumerators will point here when a kind is added.
  return codec::ReplicatedRecordValues{};
}

}  // namespace rodad::federation
