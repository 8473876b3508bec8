#include "codec/accord_holder.h"

#include <algorithm>

namespace rodad::codec {

namespace {

using json::DecodeError;
using json::Field;
using json::Origin;
using json::Value;

constexpr Origin kTree = Origin::tree;  // evidence is only ever read from a stored value

// The positional form of the evidence records needs every element, optional ones included.
template <class R>
std::expected<R, DecodeError> decode_record(const Value& v, std::string_view name, std::span<const Field<R>> fields) {
  return json::decode_struct_every_element<R>(v, name, fields, kTree);
}

template <class T>
using ReadResult = std::expected<T, DecodeError>;

ReadResult<crypto::Bytes> read_bytes(const Value& v, Origin o) { return json::read_bytes(v, o); }
ReadResult<std::vector<crypto::Bytes>> read_byte_list(const Value& v, Origin o) {
  return json::read_list(v, o, read_bytes);
}

using json::field;
using json::optional_of;

ReadResult<std::string> read_string(const Value& v, Origin o) { return json::read_string(v, o); }
ReadResult<bool> read_bool(const Value& v, Origin o) { return json::read_bool(v, o); }
ReadResult<std::uint8_t> read_u8(const Value& v, Origin o) { return json::read_integer<std::uint8_t>(v, "u8", o); }
ReadResult<std::uint32_t> read_u32(const Value& v, Origin o) { return json::read_integer<std::uint32_t>(v, "u32", o); }
ReadResult<std::uint64_t> read_u64(const Value& v, Origin o) { return json::read_integer<std::uint64_t>(v, "u64", o); }

constexpr Field<PcrValue> PCR_VALUE_FIELDS[] = {
    {"index", true, field<&PcrValue::index, read_u8>},
    {"digest", true, field<&PcrValue::digest, read_bytes>},
};
ReadResult<PcrValue> read_pcr_value(const Value& v, Origin) {
  return decode_record<PcrValue>(v, "PcrValue", PCR_VALUE_FIELDS);
}
ReadResult<std::vector<PcrValue>> read_pcr_values(const Value& v, Origin o) {
  return json::read_list(v, o, read_pcr_value);
}

constexpr Field<TpmQuoteData> QUOTE_FIELDS[] = {
    {"quoted", true, field<&TpmQuoteData::quoted, read_bytes>},
    {"signature", true, field<&TpmQuoteData::signature, read_bytes>},
    {"pcr_selection", true, field<&TpmQuoteData::pcr_selection, read_bytes>},
    {"qualifying_data", true, field<&TpmQuoteData::qualifying_data, read_bytes>},
    {"pcr_values", false, field<&TpmQuoteData::pcr_values, optional_of<read_pcr_values>>},
    {"timestamp", true, field<&TpmQuoteData::timestamp, read_u64>},
};
ReadResult<TpmQuoteData> read_quote(const Value& v, Origin) {
  return decode_record<TpmQuoteData>(v, "TpmQuoteData", QUOTE_FIELDS);
}

constexpr Field<AndroidAttestation> ANDROID_FIELDS[] = {
    {"key_attestation_chain", true, field<&AndroidAttestation::key_attestation_chain, read_byte_list>},
    {"play_integrity_token", false, field<&AndroidAttestation::play_integrity_token, optional_of<read_string>>},
    {"strongbox_backed", true, field<&AndroidAttestation::strongbox_backed, read_bool>},
};
constexpr Field<IosAttestation> IOS_FIELDS[] = {
    {"secure_enclave", true, field<&IosAttestation::secure_enclave, read_bool>},
    {"app_attest", false, field<&IosAttestation::app_attest, optional_of<read_bytes>>},
    {"device_check_token", false, field<&IosAttestation::device_check_token, optional_of<read_bytes>>},
};
constexpr Field<TpmAttestation> TPM_FIELDS[] = {
    {"tpm_version", true, field<&TpmAttestation::tpm_version, read_string>},
    {"manufacturer", true, field<&TpmAttestation::manufacturer, read_string>},
    {"discrete", true, field<&TpmAttestation::discrete, read_bool>},
    {"quote", false, field<&TpmAttestation::quote, optional_of<read_quote>>},
    {"ek_cert", false, field<&TpmAttestation::ek_cert, optional_of<read_bytes>>},
    {"ak_public_key", false, field<&TpmAttestation::ak_public_key, optional_of<read_bytes>>},
};
constexpr Field<SoftwareAttestation> SOFTWARE_FIELDS[] = {
    {"key_derivation", true, field<&SoftwareAttestation::key_derivation, read_string>},
    {"storage", true, field<&SoftwareAttestation::storage, read_string>},
    {"security_warning", true, field<&SoftwareAttestation::security_warning, read_string>},
};
using ESE = ExternalSecureElementAttestation;
constexpr Field<ESE> ESE_FIELDS[] = {
    {"hardware_class", true, field<&ESE::hardware_class, read_string>},
    {"attestation_cert_der", true, field<&ESE::attestation_cert_der, read_bytes>},
    {"attestation_chain_der", true, field<&ESE::attestation_chain_der, read_byte_list>},
    {"firmware", false, field<&ESE::firmware, optional_of<read_string>>},
    {"serial", false, field<&ESE::serial, optional_of<read_u32>>},
    {"fips_certified", true, field<&ESE::fips_certified, read_bool>},
    {"touch_always", true, field<&ESE::touch_always, read_bool>},
};

constexpr std::string_view PLATFORMS[] = {"Android", "Ios", "Tpm", "Software", "ExternalSecureElement"};

template <class R>
ReadResult<PlatformAttestation> as_platform(ReadResult<R> r) {
  if (!r) return std::unexpected(r.error());
  return PlatformAttestation(std::move(*r));
}

ReadResult<PlatformAttestation> read_platform(const Value& v, Origin) { return platform_attestation_from_value(v); }

}  // namespace

HardwareAttestationPolicy HardwareAttestationPolicy::default_policy() {
  HardwareAttestationPolicy p;
  for (std::uint8_t b = 1; b <= 13; ++b)
    if (const auto t = keyring::hardware_type_from_byte(b); t && *t != HardwareType::SoftwareOnly) p.accepted.insert(*t);
  p.max_age = std::chrono::seconds(86400);
  return p;
}

std::expected<PlatformAttestation, DecodeError> platform_attestation_from_value(const Value& v) {
  std::string_view name;
  const Value* record = nullptr;
  if (v.is_object()) {
    if (v.members().size() != 1) return std::unexpected(json::invalid_value(v, "map with a single key", kTree));
    name = v.members().front().first;
    record = &v.members().front().second;
  } else if (v.is_string()) {
    name = v.as_string();
  } else {
    return std::unexpected(json::invalid_type(v, "string or map", kTree));
  }
  const auto* it = std::find(std::begin(PLATFORMS), std::end(PLATFORMS), name);
  if (it == std::end(PLATFORMS)) return std::unexpected(json::unknown_variant(name, PLATFORMS, {}));
  if (!record) return std::unexpected(DecodeError("invalid type: unit variant, expected newtype variant"));
  switch (it - std::begin(PLATFORMS)) {
    case 0: return as_platform(decode_record<AndroidAttestation>(*record, "AndroidAttestation", ANDROID_FIELDS));
    case 1: return as_platform(decode_record<IosAttestation>(*record, "IosAttestation", IOS_FIELDS));
    case 2: return as_platform(decode_record<TpmAttestation>(*record, "TpmAttestation", TPM_FIELDS));
    case 3: return as_platform(decode_record<SoftwareAttestation>(*record, "SoftwareAttestation", SOFTWARE_FIELDS));
    default:
      return as_platform(decode_record<ESE>(*record, "ExternalSecureElementAttestation", ESE_FIELDS));
  }
}

std::expected<AttestationEvidence, DecodeError> attestation_evidence_from_value(const Value& v) {
  static constexpr std::string_view EXPECTED = "struct AttestationEvidence";
  std::optional<PlatformAttestation> platform;
  std::optional<Instant> captured;
  const auto read_member = [&](std::size_t f, const Value& value) -> std::expected<void, DecodeError> {
    if (f == 0) {
      auto p = read_platform(value, kTree);
      if (!p) return std::unexpected(p.error());
      platform = std::move(*p);
    } else {
      auto t = read_timestamp(value, kTree);
      if (!t) return std::unexpected(t.error());
      captured = *t;
    }
    return {};
  };
  if (v.is_object()) {
    // A repeated member is refused, as every record reader refuses one, even in a stored value.
    for (const auto& [key, value] : v.members()) {
      const std::size_t f = key == "platform_attestation" ? 0 : key == "nonce_captured_at" ? 1 : 2;
      if (f == 2) continue;
      if ((f == 0 && platform) || (f == 1 && captured)) return std::unexpected(json::duplicate_field(key, {}));
      if (auto r = read_member(f, value); !r) return std::unexpected(r.error());
    }
    if (!platform) return std::unexpected(json::missing_field("platform_attestation", {}));
    if (!captured) return std::unexpected(json::missing_field("nonce_captured_at", {}));
  } else if (v.is_array()) {
    const auto& items = v.items();
    if (items.size() < 2)
      return std::unexpected(json::invalid_length(items.size(), std::string(EXPECTED) + " with 2 elements", {}));
    if (items.size() > 2) return std::unexpected(json::invalid_length(items.size(), "fewer elements in array", {}));
    for (std::size_t f = 0; f < 2; ++f)
      if (auto r = read_member(f, items[f]); !r) return std::unexpected(r.error());
  } else {
    return std::unexpected(json::invalid_type(v, EXPECTED, kTree));
  }
  return AttestationEvidence{std::move(*platform), *captured};
}

std::expected<std::optional<TpmQuoteData>, DecodeError> tpm_quote_from_value(const Value& v) {
  return json::read_optional(v, kTree, read_quote);
}

HardwareType hardware_type_of(const PlatformAttestation& p) {
  struct Of {
    HardwareType operator()(const AndroidAttestation& a) const {
      return a.strongbox_backed ? HardwareType::AndroidStrongbox : HardwareType::AndroidKeystore;
    }
    HardwareType operator()(const IosAttestation&) const { return HardwareType::IosSecureEnclave; }
    HardwareType operator()(const TpmAttestation& t) const {
      return t.discrete ? HardwareType::TpmDiscrete : HardwareType::TpmFirmware;
    }
    HardwareType operator()(const SoftwareAttestation&) const { return HardwareType::SoftwareOnly; }
    HardwareType operator()(const ExternalSecureElementAttestation&) const {
      return HardwareType::ExternalSecureElement;
    }
  };
  return std::visit(Of{}, p);
}

namespace {

// The fields each platform must carry, in the order they are reported.
std::vector<std::string> missing_fields(const PlatformAttestation& p) {
  std::vector<std::string> missing;
  const auto need = [&](bool present, std::string_view name) {
    if (!present) missing.emplace_back(name);
  };
  if (const auto* a = std::get_if<AndroidAttestation>(&p)) {
    need(!a->key_attestation_chain.empty(), "key_attestation_chain");
    need(a->play_integrity_token.has_value(), "play_integrity_token");
  } else if (const auto* i = std::get_if<IosAttestation>(&p)) {
    need(i->secure_enclave, "secure_enclave");
    need(i->app_attest.has_value(), "app_attest");
    need(i->device_check_token.has_value(), "device_check_token");
  } else if (const auto* t = std::get_if<TpmAttestation>(&p)) {
    need(t->quote.has_value(), "quote");
    need(t->ek_cert.has_value(), "ek_cert");
    need(t->ak_public_key.has_value(), "ak_public_key");
    need(!t->manufacturer.empty(), "manufacturer");
    // PCR values are judged only inside a quote that is there.
    if (t->quote) need(t->quote->pcr_values && !t->quote->pcr_values->empty(), "pcr_values");
  } else if (std::holds_alternative<SoftwareAttestation>(p)) {
    missing.emplace_back("software_only_not_accepted");
  } else if (const auto* e = std::get_if<ExternalSecureElementAttestation>(&p)) {
    need(!e->hardware_class.empty(), "hardware_class");
    need(!e->attestation_cert_der.empty(), "attestation_cert_der");
    need(!e->attestation_chain_der.empty(), "attestation_chain_der");
  }
  return missing;
}

}  // namespace

std::expected<void, errors::FederationError> check_accord_holder_attestation(
    const HardwareAttestationPolicy& policy, std::string_view key_id,
    const std::optional<json::Value>& attestation_evidence, Instant now) {
  namespace fed = errors::federation;
  const auto requires_evidence = [&](std::string reason) {
    return std::unexpected(errors::FederationError(fed::AccordHolderRequiresAttestationEvidence{
        std::string(key_id), std::move(reason)}));
  };
  if (!attestation_evidence) return requires_evidence("missing");
  if (attestation_evidence->is_null()) return requires_evidence("null");
  auto evidence = attestation_evidence_from_value(*attestation_evidence);
  if (!evidence) return requires_evidence("malformed: " + evidence.error().to_string());

  const HardwareType hardware = hardware_type_of(evidence->platform_attestation);
  if (!policy.accepted.contains(hardware)) {
    std::vector<std::string> accepted;
    for (const auto t : policy.accepted) accepted.emplace_back(keyring::name(t));
    std::sort(accepted.begin(), accepted.end());
    return std::unexpected(
        errors::FederationError(fed::HardwareTypeNotAccepted{std::string(keyring::name(hardware)), std::move(accepted)}));
  }
  if (auto missing = missing_fields(evidence->platform_attestation); !missing.empty())
    return std::unexpected(errors::FederationError(
        fed::AttestationEvidenceIncomplete{std::string(keyring::name(hardware)), std::move(missing)}));

  // A capture time in the future counts as age zero; an age equal to the bound passes.
  const auto age = std::max<time::Duration>(now - evidence->nonce_captured_at, std::chrono::nanoseconds{0});
  if (age > policy.max_age)
    return std::unexpected(errors::FederationError(fed::AttestationEvidenceStale{
        evidence->nonce_captured_at,
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(policy.max_age).count())}));
  return {};
}

}  // namespace rodad::codec
