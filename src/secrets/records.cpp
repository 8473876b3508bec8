#include "secrets/records.h"

namespace rodad::secrets {
namespace {

namespace agent = codec::agent;
using json::DecodeError;
using json::Origin;
using json::Value;

enum class KeyKind : std::uint8_t { Software, Hardware };

constexpr std::string_view KIND_NAMES[] = {"Software", "Hardware"};

constexpr json::Field<SoftwareKeyRef> SOFTWARE_FIELDS[] = {
    {"handle", true, agent::text<&SoftwareKeyRef::handle>},
};
constexpr json::Field<HardwareKeyRef> HARDWARE_FIELDS[] = {
    {"key_id", true, agent::text<&HardwareKeyRef::key_id>},
    {"descriptor", true, agent::text<&HardwareKeyRef::descriptor>},
};

// The kind's members; only an object carries them.
template <class R>
std::expected<MasterKeyRef, DecodeError> read_value(const Value& v, std::string_view variant,
                                                    std::span<const json::Field<R>> fields) {
  const std::string type_name = "variant MasterKeyRef::" + std::string(variant);
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct " + type_name, Origin::text));
  auto r = json::decode_struct<R>(v, type_name, fields, Origin::text);
  if (!r) return std::unexpected(r.error());
  return MasterKeyRef(std::move(*r));
}

std::expected<MasterKeyRef, DecodeError> read_kind_and_value(KeyKind kind, const Value& value) {
  if (kind == KeyKind::Software) return read_value<SoftwareKeyRef>(value, "Software", SOFTWARE_FIELDS);
  return read_value<HardwareKeyRef>(value, "Hardware", HARDWARE_FIELDS);
}

std::expected<KeyKind, DecodeError> read_kind(const Value& v) {
  auto index = json::read_unit_variant(v, KIND_NAMES, Origin::text);
  if (!index) return std::unexpected(index.error());
  return static_cast<KeyKind>(*index);
}

void text_or_null(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.string(*v);
  else w.null();
}

Value text_or_null(const std::optional<std::string>& v) { return v ? Value::from_string(*v) : Value(); }

void write_reference(json::Writer& w, const SecretReference& r) {
  w.begin_object();
  w.key("uuid").string(r.uuid);
  w.key("description").string(r.description);
  text_or_null(w, "context_hint", r.context_hint);
  w.key("sensitivity").string(codec::token(r.sensitivity));
  w.key("detected_pattern").string(r.detected_pattern);
  w.key("auto_decapsulate_actions").begin_array();
  for (const auto& a : r.auto_decapsulate_actions) w.string(a);
  w.end_array();
  w.key("created_at").string(codec::timestamp_text(r.created_at));
  w.key("last_accessed");
  if (r.last_accessed) w.string(codec::timestamp_text(*r.last_accessed));
  else w.null();
  w.end_object();
}

}  // namespace

std::expected<MasterKeyRef, DecodeError> master_key_ref_from_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Value& v = *parsed;
  if (v.is_array()) {
    const auto& items = v.items();
    if (items.size() != 2)
      return std::unexpected(json::invalid_length(items.size(), "tuple of 2 elements",
                                                  json::detail::array_last_before_end(v, Origin::text)));
    auto kind = read_kind(items[0]);
    if (!kind) return std::unexpected(kind.error());
    return read_kind_and_value(*kind, items[1]);
  }
  if (!v.is_object())
    return std::unexpected(json::invalid_type(v, codec::expected_adjacently_tagged("MasterKeyRef"), Origin::text));
  std::optional<KeyKind> kind;
  const Value* value = nullptr;
  for (const auto& [key, member] : v.members()) {
    if (key == "kind") {
      if (kind) return std::unexpected(json::duplicate_field(key, member.span().key_end));
      auto k = read_kind(member);
      if (!k) return std::unexpected(k.error());
      kind = *k;
    } else if (key == "value") {
      if (value) return std::unexpected(json::duplicate_field(key, member.span().key_end));
      value = &member;
    }
  }
  if (!kind) return std::unexpected(json::missing_field("kind", v.span().end));
  if (!value) return std::unexpected(json::missing_field("value", v.span().end));
  return read_kind_and_value(*kind, *value);
}

std::string write_master_key_ref_json(const MasterKeyRef& ref) {
  json::Writer w;
  w.begin_object();
  if (const auto* software = std::get_if<SoftwareKeyRef>(&ref)) {
    w.key("kind").string("Software");
    w.key("value").begin_object();
    w.key("handle").string(software->handle);
  } else {
    const auto& hardware = std::get<HardwareKeyRef>(ref);
    w.key("kind").string("Hardware");
    w.key("value").begin_object();
    w.key("key_id").string(hardware.key_id);
    w.key("descriptor").string(hardware.descriptor);
  }
  w.end_object();
  w.end_object();
  return w.take();
}

std::string write_access_log_entries_json(const std::vector<AccessLogEntry>& entries) {
  return agent::list_json(entries, [](json::Writer& w, const AccessLogEntry& e) {
    w.begin_object();
    w.key("log_id").integer(e.log_id);
    text_or_null(w, "secret_uuid", e.secret_uuid);
    w.key("accessor").string(e.accessor);
    w.key("operation").string(codec::token(e.operation));
    text_or_null(w, "action_type", e.action_type);
    text_or_null(w, "purpose", e.purpose);
    w.key("success").boolean(e.success);
    text_or_null(w, "error", e.error);
    text_or_null(w, "trace_id", e.trace_id);
    text_or_null(w, "thought_id", e.thought_id);
    w.key("created_at").string(codec::timestamp_text(e.created_at));
    w.end_object();
  });
}

std::string write_secret_references_json(const std::vector<SecretReference>& refs) {
  return agent::list_json(refs, write_reference);
}

json::Value write_secret_reference_json(const SecretReference& r) {
  Value o = Value::object();
  o.set("uuid", Value::from_string(r.uuid));
  o.set("description", Value::from_string(r.description));
  o.set("context_hint", text_or_null(r.context_hint));
  o.set("sensitivity", Value::from_string(std::string(codec::token(r.sensitivity))));
  o.set("detected_pattern", Value::from_string(r.detected_pattern));
  Value actions = Value::array();
  for (const auto& a : r.auto_decapsulate_actions) actions.push_back(Value::from_string(a));
  o.set("auto_decapsulate_actions", std::move(actions));
  o.set("created_at", codec::timestamp_value(r.created_at));
  o.set("last_accessed", r.last_accessed ? codec::timestamp_value(*r.last_accessed) : Value());
  return o;
}

}  // namespace rodad::secrets
