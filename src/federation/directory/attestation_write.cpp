// The federation-tier attestation write, shared by both stores: admission, then one INSERT.
#include <fmt/format.h>

#include "codec/hashed_forms.h"
#include "codec/row_hash.h"
#include "crypto/encoding.h"
#include "federation/admission/envelope.h"
#include "federation/admission/pipeline.h"
#include "federation/directory/directory.h"
#include "json/writer.h"

namespace rodad::federation {

namespace fe = errors::federation;

namespace {

// The row says what its attester signed: every typed field the envelope also states must equal
// it, and an envelope that names no subject (`attested_key_id`, or the delegate of a delegation)
// attests its own signer only, unless the engine assembled the row around its own signature.
// Otherwise one signed envelope could be stored again under a new id about any other key, with
// any weight and expiry.
FedResult<void> bind_to_envelope(const codec::Attestation& a, bool subject_from_engine) {
  using admission::EnvelopeMatch;
  EnvelopeMatch match(a.attestation_envelope, "attestation", EnvelopeMatch::Members::where_stated);
  match.text("attestation_id", a.attestation_id);
  match.text("attesting_key_id", a.attesting_key_id);
  match.text("attested_key_id", a.attested_key_id);
  match.text("delegate_key_id", a.attested_key_id);
  match.text("attestation_type", a.attestation_type);
  match.real("weight", a.weight);
  match.time("asserted_at", a.asserted_at);
  match.opt_time("expires_at", a.expires_at);
  if (auto ok = match.result(); !ok) return ok;
  if (!subject_from_engine && !match.states("attested_key_id") && !match.states("delegate_key_id") &&
      a.attested_key_id != a.attesting_key_id)
    return std::unexpected(fe::InvalidArgument{
        fmt::format("attestation: typed attested_key_id diverges from the signed envelope (rejected): the envelope "
                    "names no subject, so it attests only its signer {}, not {}",
                    a.attesting_key_id, a.attested_key_id)});
  return {};
}

}  // namespace

FedResult<void> FederationDirectory::put_attestation(codec::Attestation a, bool subject_from_engine) {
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
  if (auto r = bind_to_envelope(a, subject_from_engine); !r) return r;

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
  return insert_federation_attestation(a, envelope.take(), subjects.take(), *content_hash);
}

}  // namespace rodad::federation
