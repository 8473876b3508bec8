/*
 * Converts the secrets records between their C++ form and text: JSON for callers, fixed tokens and
 * SQLite texts for the store, and the one-line form of a direct ciphertext. The writers build one
 * json::Writer, emit members in a fixed order and hand over the finished string. The readers run
 * the other way: json::parse gives a value tree, then field tables or hand-picked members fill the
 * record, and the first error ends the decode. Token arrays link both directions, because the
 * position of a token is the numeric value of its enumerator. Nothing here touches the store or
 * keeps state between calls.
 */
#include "secrets/records.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "codec/timestamp.h"
#include "common/rfc3339_error.h"
#include "json/decode.h"
#include "json/writer.h"

namespace rodad::secrets {
namespace {

namespace se = errors::secrets;
using json::DecodeError;
using json::Origin;
using json::Value;

// The order must follow SensitivityLevel: sensitivity_token indexes with the enumerator and the
// readers cast the index back, so "high" at index 2 is SensitivityLevel::high. Swapping two
// entries would silently change the meaning of texts already stored.
constexpr std::array<std::string_view, 4> SENSITIVITY_TOKENS = {"low", "medium", "high", "critical"};
// Same rule for AccessLogOperation: "forget" at index 3 is the fourth enumerator. A new operation
// goes at the same place in both lists, and the array size grows with it.
constexpr std::array<std::string_view, 8> OPERATION_TOKENS = {"store",   "retrieve", "recall",    "forget",
                                                              "encrypt", "decrypt",  "reencrypt", "rotate"};
// Software has to stay first, since master_key_ref_parts takes the first position for software and
// treats the other one as hardware.
constexpr std::array<std::string_view, 2> MASTER_KEY_REF_KINDS = {"Software", "Hardware"};

// Writes exactly one value, null when empty, so the caller must have written the member's key just
// before.
void optional_string(json::Writer& w, const std::optional<std::string>& s) {
  if (s) w.string(*s);
  else w.null();
}

void optional_time(json::Writer& w, const std::optional<Instant>& t) {
  if (t) w.string(codec::timestamp_text(*t));
  else w.null();
}

// The member values of an object by name; a name given twice is refused, others skipped.
template <size_t N>
std::expected<std::array<const Value*, N>, DecodeError> pick_members(const Value& object,
                                                                     const std::array<std::string_view, N>& names) {
  // Starts as all null pointers, so a null entry on return means the name was not in the object.
  // The pointers refer into the object, which must outlive them.
  std::array<const Value*, N> found{};
  for (const auto& [key, value] : object.members()) {
    for (size_t i = 0; i < N; ++i) {
      if (key != names[i]) continue;
      // A repeat is refused even when both values are equal; keeping either one would make the
      // result depend on member order.
      if (found[i]) return std::unexpected(json::duplicate_field(key, value.span().key_end));
      found[i] = &value;
    }
  }
  return found;
}

struct SoftwareValue {
  std::string handle;
};
constexpr json::Field<SoftwareValue> SOFTWARE_FIELDS[] = {
    {"handle", true, json::read_text_into<&SoftwareValue::handle, SoftwareValue>}};

struct HardwareValue {
  std::string key_id;
  std::string descriptor;
};
constexpr json::Field<HardwareValue> HARDWARE_FIELDS[] = {
    {"key_id", true, json::read_text_into<&HardwareValue::key_id, HardwareValue>},
    {"descriptor", true, json::read_text_into<&HardwareValue::descriptor, HardwareValue>}};

// Shared by the object and the array form. The kind is checked before the value is looked at, so a
// bad kind is reported even if the value is malformed too.
std::expected<MasterKeyRef, DecodeError> master_key_ref_parts(const Value& kind, const Value& value) {
  if (!kind.is_string()) return std::unexpected(json::invalid_type(kind, "variant identifier", Origin::text));
  // The match is exact: "software" in lower case is an unknown variant.
  const auto it = std::find(MASTER_KEY_REF_KINDS.begin(), MASTER_KEY_REF_KINDS.end(), kind.as_string());
  if (it == MASTER_KEY_REF_KINDS.end())
    return std::unexpected(json::unknown_variant(kind.as_string(), MASTER_KEY_REF_KINDS, kind.span().end));
  if (it == MASTER_KEY_REF_KINDS.begin()) {
    auto v = json::decode_struct<SoftwareValue>(value, "variant MasterKeyRef::Software", SOFTWARE_FIELDS,
                                                Origin::text);
    if (!v) return std::unexpected(v.error());
    // The handle becomes key_ref and the descriptor stays empty; for hardware below, key_id takes
    // that place, so later code finds the key by key_ref whichever kind it is.
    return MasterKeyRef{MasterKeyRef::Kind::software, std::move(v->handle), {}};
  }
  auto v = json::decode_struct<HardwareValue>(value, "variant MasterKeyRef::Hardware", HARDWARE_FIELDS,
                                              Origin::text);
  if (!v) return std::unexpected(v.error());
  return MasterKeyRef{MasterKeyRef::Kind::hardware, std::move(v->key_id), std::move(v->descriptor)};
}

// A `SecretsListFilter` member: null reads as absent.
template <auto Member, class Read>
std::expected<void, DecodeError> optional_into(const Value& v, Origin origin, SecretsListFilter& into, Read read) {
  auto r = json::read_optional(v, origin, read);
  if (!r) return std::unexpected(r.error());
  // The target member is a template argument, so this one body serves all the filter fields. It is
  // assigned only after a successful read.
  into.*Member = std::move(*r);
  return {};
}

std::expected<SensitivityLevel, DecodeError> read_sensitivity(const Value& v, Origin origin) {
  auto index = json::read_unit_variant(v, SENSITIVITY_TOKENS, origin);
  if (!index) return std::unexpected(index.error());
  // The cast holds because the index was found in SENSITIVITY_TOKENS, whose order is that of the
  // enum.
  return static_cast<SensitivityLevel>(*index);
}

std::expected<Instant, DecodeError> read_instant(const Value& v, Origin origin) {
  return codec::read_timestamp(v, origin);
}

// The number of entries is also the array length decode_list_filter demands, so adding a member
// here changes which arrays are accepted.
constexpr json::Field<SecretsListFilter> FILTER_FIELDS[] = {
    {"sensitivity", false,
     [](const Value& v, Origin o, SecretsListFilter& f) {
       return optional_into<&SecretsListFilter::sensitivity>(v, o, f, read_sensitivity);
     }},
    {"pattern", false,
     [](const Value& v, Origin o, SecretsListFilter& f) {
       return optional_into<&SecretsListFilter::pattern>(v, o, f, json::read_string);
     }},
    {"source_message_id", false,
     [](const Value& v, Origin o, SecretsListFilter& f) {
       return optional_into<&SecretsListFilter::source_message_id>(v, o, f, json::read_string);
     }},
    {"created_after", false,
     [](const Value& v, Origin o, SecretsListFilter& f) {
       return optional_into<&SecretsListFilter::created_after>(v, o, f, read_instant);
     }},
    {"created_before", false,
     [](const Value& v, Origin o, SecretsListFilter& f) {
       return optional_into<&SecretsListFilter::created_before>(v, o, f, read_instant);
     }},
};

}  // namespace

// Indexes without a lookup, so level must be one of the declared enumerators.
std::string_view sensitivity_token(SensitivityLevel level) { return SENSITIVITY_TOKENS[static_cast<size_t>(level)]; }

// Inverse of sensitivity_token: "medium" is found at index 1 and becomes SensitivityLevel::medium.
// Text is compared as it stands, with no trimming.
std::expected<SensitivityLevel, SecretsError> parse_sensitivity_level(std::string_view text) {
  for (size_t i = 0; i < SENSITIVITY_TOKENS.size(); ++i)
    if (SENSITIVITY_TOKENS[i] == text) return static_cast<SensitivityLevel>(i);
  return std::unexpected(SecretsError(se::Backend{fmt::format("unknown sensitivity_level: {}", text)}));
}

std::string_view operation_token(AccessLogOperation op) { return OPERATION_TOKENS[static_cast<size_t>(op)]; }

std::expected<AccessLogOperation, SecretsError> parse_access_log_operation(std::string_view text) {
  for (size_t i = 0; i < OPERATION_TOKENS.size(); ++i)
    if (OPERATION_TOKENS[i] == text) return static_cast<AccessLogOperation>(i);
  return std::unexpected(SecretsError(se::Backend{fmt::format("unknown access_log.operation: {}", text)}));
}

NewAccessLogEntry access_log_entry_direct(AccessLogOperation op) {
  NewAccessLogEntry e;
  e.accessor = "direct";
  e.operation = op;
  return e;
}

// Takes the entry by value and returns it, so calls can be nested around access_log_entry_direct
// or steps::entry. A purpose already set is replaced, and the text is copied, so the view may end
// after the call.
NewAccessLogEntry access_log_entry_with_label(NewAccessLogEntry entry, std::string_view purpose) {
  entry.purpose = std::string(purpose);
  return entry;
}

std::string write_access_log_entries_json(const std::vector<AccessLogEntry>& entries) {
  json::Writer w(64 + entries.size() * 256);
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.key("log_id").integer(e.log_id);
    // Key and value are separate statements because optional_string returns nothing to chain on.
    // An absent value is still written as null, so the objects in the array share the same eleven
    // members.
    w.key("secret_uuid");
    optional_string(w, e.secret_uuid);
    w.key("accessor").string(e.accessor);
    w.key("operation").string(operation_token(e.operation));
    w.key("action_type");
    optional_string(w, e.action_type);
    w.key("purpose");
    optional_string(w, e.purpose);
    w.key("success").boolean(e.success);
    w.key("error");
    optional_string(w, e.error);
    w.key("trace_id");
    optional_string(w, e.trace_id);
    w.key("thought_id");
    optional_string(w, e.thought_id);
    w.key("created_at").string(codec::timestamp_text(e.created_at));
    w.end_object();
  }
  w.end_array();
  return w.take();
}

std::string write_secret_references_json(const std::vector<SecretReference>& refs) {
  json::Writer w(64 + refs.size() * 256);
  w.begin_array();
  for (const auto& r : refs) {
    w.begin_object();
    w.key("uuid").string(r.uuid);
    w.key("description").string(r.description);
    w.key("context_hint");
    optional_string(w, r.context_hint);
    w.key("sensitivity").string(sensitivity_token(r.sensitivity));
    w.key("detected_pattern").string(r.detected_pattern);
    // A secret without actions gets an empty array here, not null, unlike the optional members
    // around it.
    w.key("auto_decapsulate_actions").begin_array();
    for (const auto& a : r.auto_decapsulate_actions) w.string(a);
    w.end_array();
    w.key("created_at").string(codec::timestamp_text(r.created_at));
    w.key("last_accessed");
    optional_time(w, r.last_accessed);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// Writes the object form that master_key_ref_from_json reads back: a software key named k1 gives
// {"kind":"Software","value":{"handle":"k1"}}. The descriptor is written for hardware only.
std::string master_key_ref_json(const MasterKeyRef& ref) {
  json::Writer w(160);
  w.begin_object();
  if (ref.kind == MasterKeyRef::Kind::software) {
    w.key("kind").string("Software").key("value").begin_object().key("handle").string(ref.key_ref).end_object();
  } else {
    w.key("kind").string("Hardware").key("value").begin_object();
    w.key("key_id").string(ref.key_ref).key("descriptor").string(ref.descriptor).end_object();
  }
  w.end_object();
  return w.take();
}

std::expected<MasterKeyRef, json::ParseError> master_key_ref_from_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  if (v->is_object()) {
    auto found = pick_members(*v, std::array<std::string_view, 2>{"kind", "value"});
    if (!found) return std::unexpected(found.error());
    // Both pointers refer into the parsed tree v, which lives until the function returns.
    const auto [kind, value] = *found;
    // Kind is tested first, so an empty object reports "kind" as the missing field.
    if (!kind) return std::unexpected(json::missing_field("kind", v->span().end));
    if (!value) return std::unexpected(json::missing_field("value", v->span().end));
    return master_key_ref_parts(*kind, *value);
  }
  if (v->is_array()) {
    const auto& items = v->items();
    // The array form is positional, kind then value, as in ["Software",{"handle":"k1"}]; one or
    // three items are refused.
    if (items.size() != 2)
      return std::unexpected(json::invalid_length(items.size(), "adjacently tagged enum MasterKeyRef", v->span().end));
    return master_key_ref_parts(items[0], items[1]);
  }
  return std::unexpected(json::invalid_type(*v, "adjacently tagged enum MasterKeyRef", Origin::text));
}

std::string rotation_result_json(const RotationResult& r) {
  json::Writer w(96 + r.failures.size() * 40);
  w.begin_object();
  w.key("success").boolean(r.success);
  w.key("secrets_reencrypted").unsigned_integer(r.secrets_reencrypted);
  w.key("failures").begin_array();
  // reencrypt_all fills these with the uuids of the secrets it could not move, so the list is
  // empty exactly when it reports success.
  for (const auto& f : r.failures) w.string(f);
  w.end_array();
  w.key("duration_ms").unsigned_integer(r.duration_ms);
  w.end_object();
  return w.take();
}

// The text holds the decrypted secret when recall_secret opened one, so it needs the same care as
// the value itself. A failed decryption gives found true, value null and an error; a recall
// without decryption gives found true with both null.
std::string recall_result_json(const SecretRecallResult& r) {
  json::Writer w(64 + (r.value ? r.value->size() : 0));
  w.begin_object();
  w.key("found").boolean(r.found);
  w.key("value");
  optional_string(w, r.value);
  w.key("error");
  optional_string(w, r.error);
  w.end_object();
  return w.take();
}

std::string service_stats_json(const SecretsServiceStats& s) {
  json::Writer w(256);
  w.begin_object();
  w.key("total_secrets").unsigned_integer(s.total_secrets);
  w.key("active_filters").unsigned_integer(s.active_filters);
  w.key("filter_matches_today").unsigned_integer(s.filter_matches_today);
  w.key("last_filter_update");
  optional_time(w, s.last_filter_update);
  // get_service_stats leaves both flags false when the active key cannot be loaded, so that case
  // shows up here as false and not as an error.
  w.key("encryption_enabled").boolean(s.encryption_enabled);
  w.key("hardware_key_active").boolean(s.hardware_key_active);
  w.key("last_rotation");
  optional_time(w, s.last_rotation);
  w.key("rotation_count").unsigned_integer(s.rotation_count);
  w.end_object();
  return w.take();
}

std::expected<SecretsListFilter, json::ParseError> decode_list_filter(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  constexpr size_t kFields = std::size(FILTER_FIELDS);
  // An object may leave members out, but an array must have all five positions: one of four items
  // is refused here, before decode_struct runs.
  if (v->is_array() && v->items().size() != kFields)
    return std::unexpected(json::invalid_length(
        v->items().size(), fmt::format("struct SecretsListFilter with {} elements", kFields), v->span().end));
  return json::decode_struct<SecretsListFilter>(*v, "SecretsListFilter", FILTER_FIELDS, Origin::text);
}

// The fault is InvalidArgument because the id comes from the caller; retrieve_secret parses an id
// read from the store itself and reports Internal instead.
std::expected<crypto::Uuid, SecretsError> parse_secret_uuid(std::string_view text) {
  auto id = crypto::uuid_parse(text);
  if (!id) return std::unexpected(SecretsError(se::InvalidArgument{"uuid parse: " + id.error()}));
  return *id;
}

std::expected<Instant, SecretsError> parse_sqlite_datetime_secrets(std::string_view text) {
  std::string candidate(text);
  // A 'T' marks a text that already carries its own zone, so it goes to the parser unchanged.
  // Otherwise "YYYY-MM-DD hh:mm:ss" becomes "YYYY-MM-DDThh:mm:ss+00:00"; without the added offset
  // the time would have no zone.
  if (candidate.find('T') == std::string::npos) {
    if (const auto blank = candidate.find(' '); blank != std::string::npos) candidate[blank] = 'T';
    candidate += "+00:00";
  }
  if (auto t = time::parse_rfc3339(candidate)) return *t;
  // The reason is worked out from the rewritten candidate, while raw shows the text as stored, so
  // the two can differ by the 'T' and the offset.
  return std::unexpected(SecretsError(
      se::Backend{fmt::format("datetime parse: {} (raw={})", time::rfc3339_error_text(candidate), text)}));
}

std::expected<std::vector<std::string>, SecretsError> decode_auto_decapsulate_actions(std::string_view text) {
  // all_of is true for an empty range, so empty text counts as blank too. This must come before
  // json::parse, since blank text is not a JSON document.
  const bool blank = std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
  if (blank) return std::vector<std::string>{};
  // Gives syntax errors and wrong shapes the same message, with the stored text attached.
  const auto fail = [&](const json::ParseError& e) {
    return std::unexpected(SecretsError(
        se::Backend{fmt::format("auto_decapsulate_for_actions JSON decode: {} (raw={})", e.to_string(), text)}));
  };
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  auto list = json::read_list(*v, Origin::text, json::read_string);
  if (!list) return fail(list.error());
  // The move is explicit because *list is an lvalue inside another expected type, and returning it
  // plainly would copy the vector.
  return std::move(*list);
}

// key_ref must hold no colon, since split_direct_ciphertext cuts at the first one after the
// prefix; the uuid text made by new_key_ref has none. For k1 and QUJD the result is "v2:k1:QUJD".
std::string direct_ciphertext_text(std::string_view key_ref, std::string_view base64) {
  std::string out;
  out.reserve(DIRECT_V2_PREFIX.size() + key_ref.size() + 1 + base64.size());
  out.append(DIRECT_V2_PREFIX).append(key_ref).append(":").append(base64);
  return out;
}

// The base64 part is a view into text, so text must outlive the result; key_ref is a copy.
DirectCiphertext split_direct_ciphertext(std::string_view text) {
  // Base64 has no colon in its alphabet, so a text of the older form cannot be mistaken for a
  // prefixed one.
  if (text.starts_with(DIRECT_V2_PREFIX)) {
    const std::string_view rest = text.substr(DIRECT_V2_PREFIX.size());
    // "v2:k1:QUJD" splits into k1 and QUJD. With no second colon, as in "v2:QUJD", the whole text
    // including the prefix is returned without a key name, and direct_decrypt then tries it as
    // plain base64.
    if (const auto colon = rest.find(':'); colon != std::string_view::npos)
      return {std::string(rest.substr(0, colon)), rest.substr(colon + 1)};
  }
  return {std::nullopt, text};
}

}  // namespace rodad::secrets
