// The federation-tier attestation write, shared by both stores: admission, then one INSERT.
#include <fmt/format.h>

#include "codec/row_hash.h"
#include "crypto/encoding.h"
#include "federation/admission/pipeline.h"
#include "federation/directory/directory.h"
#include "json/writer.h"

namespace rodad::federation {

namespace fe = errors::federation;

namespace {

// Times enter the row hash; one the store cannot give back unchanged would make the stored hash
// describe another row.
FedResult<void> microsecond_time(std::string_view field, const std::optional<Instant>& t) {
  if (t && t->time_since_epoch() % std::chrono::microseconds(1) != std::chrono::nanoseconds(0))
    return std::unexpected(fe::InvalidArgument{fmt::format("{} has digits below the microsecond", field)});
  return {};
}

}  // namespace

FedResult<void> FederationDirectory::put_attestation(codec::Attestation a) {
  for (const auto& [field, t] : {std::pair<std::string_view, std::optional<Instant>>{"asserted_at", a.asserted_at},
                                 {"expires_at", a.expires_at},
                                 {"scrub_timestamp", a.scrub_timestamp},
                                 {"pqc_completed_at", a.pqc_completed_at}})
    if (auto r = microsecond_time(field, t); !r) return r;

  admission::AttestationAdmissionContext context;
  context.gate = admission_gate();
  context.retraction_stored = [this](std::string_view type, std::string_view by, std::string_view ref) {
    return federation_retraction_stored(type, by, ref);
  };
  auto admitted = admission::admit_attestation(*this, a, context);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  if (*admitted == admission::AttestationAdmission::duplicate_retraction) return {};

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
