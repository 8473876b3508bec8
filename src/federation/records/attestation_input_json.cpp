/*
 * Decodes the two attestation inputs, each through its own field table and `json::decode_struct`.
 * A row whose flag is false may be missing from the input, and the member then keeps the
 * initializer its struct gives it.
 */
#include "federation/records/attestation_input_json.h"

namespace rodad::federation {

namespace {

using json::field;
using json::optional_of;

using Emit = EmitAttestationInput;
// Two kinds of non-required member are mixed here. Those read through `optional_of` take null as
// none; `subject_key_ids` and `cohort_scope` have no such wrapper, so leaving the key out is the
// way to get their defaults, an empty list and "federation".
constexpr json::Field<Emit> EMIT_FIELDS[] = {
    {"attestation_type", true, field<&Emit::attestation_type, read_text>},
    {"attested_key_id", false, field<&Emit::attested_key_id, optional_of<read_text>>},
    {"attestation_envelope", true, field<&Emit::attestation_envelope, read_held_value>},
    {"subject_key_ids", false, field<&Emit::subject_key_ids, read_texts>},
    {"cohort_scope", false, field<&Emit::cohort_scope, read_text>},
    {"expires_at", false, field<&Emit::expires_at, optional_of<read_time>>},
    {"weight", false, field<&Emit::weight, optional_of<read_f64>>},
};

using Local = LocalAttestationInput;
// The rows do not follow the struct's member order: the three required keys come first. Each row
// binds its member by pointer, so the two orders need not agree. The two signature halves are
// separate optional rows, so an input with only one of them passes this table, and whoever needs
// both has to check for both.
constexpr json::Field<Local> LOCAL_FIELDS[] = {
    {"attesting_key_id", true, field<&Local::attesting_key_id, read_text>},
    {"attestation_type", true, field<&Local::attestation_type, read_text>},
    {"attestation_envelope", true, field<&Local::attestation_envelope, read_held_value>},
    {"expires_at", false, field<&Local::expires_at, optional_of<read_time>>},
    {"scrub_signature_classical", false, field<&Local::scrub_signature_classical, optional_of<read_text>>},
    {"scrub_signature_pqc", false, field<&Local::scrub_signature_pqc, optional_of<read_text>>},
    {"attested_key_id", false, field<&Local::attested_key_id, optional_of<read_text>>},
    {"weight", false, field<&Local::weight, optional_of<read_f64>>},
    {"subject_key_ids", false, field<&Local::subject_key_ids, read_texts>},
    {"cohort_scope", false, field<&Local::cohort_scope, read_text>},
};

}  // namespace

template <>
Decoded<Emit> decode<Emit>(const json::Value& v, Origin origin) {
  return json::decode_struct<Emit>(v, "EmitAttestationInput", EMIT_FIELDS, origin);
}

template <>
Decoded<Local> decode<Local>(const json::Value& v, Origin origin) {
  return json::decode_struct<Local>(v, "LocalAttestationInput", LOCAL_FIELDS, origin);
}

}  // namespace rodad::federation
