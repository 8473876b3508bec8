// The federation-tier attestation write, shared by both stores: admission, then one INSERT.
#include <fmt/format.h>

#include "codec/hashed_forms.h"
#include "codec/row_hash.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "federation/admission/envelope.h"
#include "federation/admission/grammar.h"
#include "federation/admission/key_standing.h"
#include "federation/admission/pipeline.h"
#include "federation/admission/replay.h"
#include "federation/admission/signed_fields.h"
#include "federation/directory/directory.h"
#include "json/writer.h"

namespace rodad::federation {

namespace fe = errors::federation;

namespace {

// The row says what its attester signed: every typed field the envelope also states must equal
// it. An envelope that names no subject (`attested_key_id`, or the delegate of a delegation)
// attests its own signer only, unless it is a retraction by reference: the statement it withdraws
// is signed and stored, so its subject is bound through it and the row must name that subject.
// Otherwise one signed envelope could be stored again under a new id about any other key, with
// any weight and expiry.
FedResult<void> bind_to_envelope(FederationDirectory& dir, const codec::Attestation& a) {
  if (auto ok = admission::check_signed_fields(admission::ATTESTATION_FIELDS, a.attestation_envelope, a,
                                              admission::Vouching::self);
      !ok)
    return ok;
  if (admission::envelope_states(a.attestation_envelope, "attested_key_id") ||
      admission::envelope_states(a.attestation_envelope, "delegate_key_id"))
    return {};
  const auto referenced = admission::is_retraction_type(a.attestation_type)
                              ? admission::envelope_references_attestation_id(a.attestation_envelope)
                              : std::nullopt;
  if (referenced) {
    auto target = dir.get_attestation(*referenced);
    if (!target) return std::unexpected(std::move(target.error()));
    if (!*target)
      return std::unexpected(fe::InvalidArgument{fmt::format(
          "attestation: typed attested_key_id diverges from the signed envelope (rejected): the envelope names no "
          "subject and the attestation it references ({}) is not stored, so {} is bound to nothing",
          *referenced, a.attested_key_id)});
    if ((*target)->attested_key_id == a.attested_key_id) return {};
    return std::unexpected(fe::InvalidArgument{fmt::format(
        "attestation: typed attested_key_id diverges from the signed envelope (rejected): the referenced "
        "attestation {} is about {}, not {}",
        *referenced, (*target)->attested_key_id, a.attested_key_id)});
  }
  if (a.attested_key_id != a.attesting_key_id)
    return std::unexpected(fe::InvalidArgument{
        fmt::format("attestation: typed attested_key_id diverges from the signed envelope (rejected): the envelope "
                    "names no subject, so it attests only its signer {}, not {}",
                    a.attesting_key_id, a.attested_key_id)});
  return {};
}

// The row's scrub is the signature that verified, the attester's; and that signature counts only
// from a key in force when the statement was made: at its assertion time where the envelope signs
// it, else at arrival, since a time the sender alone vouches for could be set to before a
// revocation or expiry.
FedResult<void> signer_in_force(FederationDirectory& dir, const codec::Attestation& a) {
  if (a.scrub_key_id != a.attesting_key_id)
    return std::unexpected(fe::InvalidArgument{fmt::format(
        "attestation {}: scrub_key_id {} is not the key whose signature verified ({}) (rejected)", a.attestation_id,
        a.scrub_key_id, a.attesting_key_id)});
  const Instant at =
      admission::envelope_states(a.attestation_envelope, "asserted_at") ? a.asserted_at : time::now();
  auto standing = admission::key_standing(dir, a.attesting_key_id, at);
  if (!standing) return std::unexpected(std::move(standing.error()));
  if (standing->refusal)
    return std::unexpected(fe::FederationTierUnverified{
        a.attestation_id, a.attesting_key_id,
        fmt::format("the attester is out of force at {}: {}", time::format_rfc3339(at), standing->refusal->reason())});
  return {};
}

}  // namespace

FedResult<void> FederationDirectory::put_attestation(codec::Attestation a) {
  // One spelling of the id on both back-ends, else one statement could be listed under several.
  if (auto refusal = codec::uuid_form_refusal("attestation_id", a.attestation_id))
    return std::unexpected(fe::InvalidArgument{*refusal});
  // Times enter the row hash; one the store cannot give back unchanged would make the stored hash
  // describe another row.
  const std::pair<std::string_view, std::optional<Instant>> times[] = {{"asserted_at", a.asserted_at},
                                                                       {"expires_at", a.expires_at},
                                                                       {"scrub_timestamp", a.scrub_timestamp},
                                                                       {"pqc_completed_at", a.pqc_completed_at}};
  if (auto refusal = codec::sub_microsecond_refusal(times)) return std::unexpected(fe::InvalidArgument{*refusal});

  admission::AttestationAdmissionContext context;
  context.gate = admission_gate();
  context.retraction_stored = [this](std::string_view type, std::string_view by, std::string_view ref) {
    return federation_retraction_stored(type, by, ref);
  };
  auto admitted = admission::admit_attestation(*this, a, context);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  if (*admitted == admission::AttestationAdmission::duplicate_retraction) return {};
  if (auto r = bind_to_envelope(*this, a); !r) return r;
  if (auto r = signer_in_force(*this, a); !r) return r;

  // The row is stored at the federation tier without a promotion time; its hash describes it so.
  a.tier = "federation";
  a.promoted_at.reset();
  a.vazariv_row_hash = codec::attestation_row_hash(a);
  auto content_hash = crypto::hex_decode(a.original_content_hash);
  if (!content_hash)
    return std::unexpected(
        fe::InvalidArgument{fmt::format("original_content_hash hex decode: {}", content_hash.error().to_string())});
  json::Writer envelope;
  envelope.value(a.attestation_envelope);
  auto subjects_value = json::Value::array();
  for (const auto& s : a.subject_key_ids) subjects_value.push_back(json::Value::from_string(s));
  json::Writer subjects;
  subjects.value(subjects_value);
  return insert_federation_attestation(a, envelope.take(), subjects.take(), *content_hash,
                                       [&a](const std::vector<codec::Attestation>& same_statement) {
                                         return admission::admit_once(a, same_statement);
                                       });
}

}  // namespace rodad::federation
