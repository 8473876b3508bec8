/*
 * Turns JSON into trace records and back, and checks whole batch envelopes. Tables of field rows
 * drive the decoding: each row gives a key, whether it is required, and a reader that stores the
 * value in the record, while a shared decoder walks the table. An envelope body takes one of two
 * routes, a single-thread read or a read that decodes its events in parallel, and both end in the
 * same validation, so they must agree on results. The parallel route gives up on anything unusual
 * and leaves the answer, including the error, to the single-thread one. The NUL check leans on
 * both directions, since it decodes a cleaned body and writes its traces back to learn which
 * members are kept.
 */
#include "traces/records.h"

#include <unordered_set>

#include "codec/canonical_bytes.h"
#include "codec/wire_records.h"
#include "common/rfc3339_error.h"
#include "records/trace_json.h"
#include "common/time.h"
#include "json/document.h"
#include "json/nul.h"

namespace rodad::traces {

namespace {

using json::Field;
using json::Value;

// Only values parsed from text have a place in a body; for the other origin the position stays
// empty.
json::Position end_of(const Value& v, Origin origin) { return origin == Origin::text ? v.span().end : json::Position{}; }

// A reader's error that carries no place of its own gets the place of the value it was about.
DecodeError placed(DecodeError e, const Value& v, Origin origin) {
  if (e.position().known() || origin != Origin::text) return e;
  return DecodeError(e.message(), end_of(v, origin));
}

// One timestamp in two forms taken from the same parse: the text as it arrived, which is what gets
// written out again, and the instant it stands for.
struct TraceTime {
  std::string text;
  codec::Instant utc{};
};

// Uses the strict RFC 3339 grammar. A value that is not a string and a string that is not a time
// fail with different messages, and the second is placed at the value's end.
std::expected<TraceTime, DecodeError> read_trace_time(const Value& v, Origin origin) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string", origin));
  const auto parsed = time::parse_rfc3339(v.as_string(), time::Rfc3339Grammar::strict);
  if (!parsed) return std::unexpected(DecodeError(time::rfc3339_error_text(v.as_string()), end_of(v, origin)));
  return TraceTime{v.as_string(), *parsed};
}

// Any text; the known versions are shared constants.
std::expected<codec::TraceSchemaVersion, DecodeError> read_version(const Value& v, Origin origin) {
  // Accepts versions outside the supported list too; the envelope's version is compared with that
  // list later, in `validated`.
  auto r = json::read_string(v, origin);
  if (!r) return std::unexpected(r.error());
  return codec::TraceSchemaVersion::from_text(*r);
}

// For the envelope's two times, which are held as instants only; the original spelling is dropped
// here, unlike the times of a trace.
std::expected<codec::Instant, DecodeError> read_instant(const Value& v, Origin origin) {
  auto r = read_trace_time(v, origin);
  if (!r) return std::unexpected(r.error());
  return r->utc;
}

template <class E>
std::expected<E, DecodeError> read_vocabulary(const Value& v, Origin origin) {
  auto r = codec::read_enum<E>(v, origin);
  if (!r) return std::unexpected(placed(std::move(r.error()), v, origin));
  return *r;
}

// Free-form data as held: keys in byte order with the later of a repeated key, and numbers with
// the text they arrived with (`-0` stays `-0`: the trace's signer hashed those digits).
Value held_value(const Value& v) {
  // Recurses through arrays and objects so that numbers at every depth are rebuilt from their
  // text. Strings, booleans and null need no such care and are returned as they are.
  switch (v.kind()) {
    case json::Kind::number: return Value::from_number_text(std::string(v.number_text()));
    case json::Kind::array: {
      Value::Items items;
      items.reserve(v.items().size());
      for (const auto& item : v.items()) items.push_back(held_value(item));
      return Value::array(std::move(items));
    }
    case json::Kind::object: {
      Value o = Value::object();
      for (const auto& [key, value] : v.members()) o.set(key, held_value(value));
      return o;
    }
    default: return v;
  }
}

// `level` is the level of `v` itself, and scalars count as well as containers. With the limit at
// 32, an empty array at level 32 passes, but an array there holding a single number fails, because
// that number sits at level 33. The test comes before the descent, so the recursion stops at level
// 33 however deep the input goes.
bool within_depth(const Value& v, std::size_t level) {
  if (level > MAX_COMPONENT_DATA_DEPTH) return false;
  if (v.is_array()) {
    for (const auto& item : v.items())
      if (!within_depth(item, level + 1)) return false;
  } else if (v.is_object()) {
    for (const auto& member : v.members())
      if (!within_depth(member.second, level + 1)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Component

template <auto Member>
std::expected<void, DecodeError> text_into(const Value& v, Origin o, auto& into) {
  return json::read_text_into<Member>(v, o, into);
}
template <auto Member>
std::expected<void, DecodeError> optional_text_into(const Value& v, Origin o, auto& into) {
  return json::field<Member, &json::optional_of<&json::read_string>>(v, o, into);
}

// The order of the rows is part of the wire form: an array is matched to them by position, and the
// first missing required key is named in this order. Moving a row changes how arrays read.
const Field<TraceComponent> COMPONENT_FIELDS[] = {
    {"component_type", true, json::field<&TraceComponent::component_type, &read_vocabulary<codec::TraceComponentType>>},
    {"event_type", true, json::field<&TraceComponent::event_type, &read_vocabulary<codec::TraceEventType>>},
    {"timestamp", true,
     [](const Value& v, Origin o, TraceComponent& c) -> std::expected<void, DecodeError> {
       // Text and instant are set together from one parse, and only after it succeeds, so they
       // cannot disagree.
       auto r = read_trace_time(v, o);
       if (!r) return std::unexpected(r.error());
       c.timestamp = std::move(r->text);
       c.timestamp_utc = r->utc;
       return {};
     }},
    {"data", true,
     [](const Value& v, Origin o, TraceComponent& c) -> std::expected<void, DecodeError> {
       // The depth check later walks `data` through its members, so anything but a map is refused
       // here.
       if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map", o));
       c.data = held_value(v);
       return {};
     }},
    {"agent_id_hash", false, optional_text_into<&TraceComponent::agent_id_hash>},
};

// ---------------------------------------------------------------------------------------------
// Deployment profile

const Field<DeploymentProfile> PROFILE_FIELDS[] = {
    {"agent_role", true, text_into<&DeploymentProfile::agent_role>},
    {"agent_template", true, text_into<&DeploymentProfile::agent_template>},
    {"deployment_domain", true, text_into<&DeploymentProfile::deployment_domain>},
    {"deployment_type", true, text_into<&DeploymentProfile::deployment_type>},
    {"deployment_region", false, optional_text_into<&DeploymentProfile::deployment_region>},
    {"deployment_trust_mode", true, text_into<&DeploymentProfile::deployment_trust_mode>},
};

// ---------------------------------------------------------------------------------------------
// Complete trace

template <auto Text, auto Utc>
std::expected<void, DecodeError> time_into(const Value& v, Origin o, CompleteTrace& t) {
  // The two template arguments name the members for the text and the instant of one time. Both are
  // assigned after the parse succeeds; a failed read leaves the record untouched.
  auto r = read_trace_time(v, o);
  if (!r) return std::unexpected(r.error());
  t.*Text = std::move(r->text);
  t.*Utc = r->utc;
  return {};
}

// As with components, row order is significant. The keys must also match those written by
// `complete_trace_to_value`, because `refuse_nul_texts` compares paths from a body with paths from
// that output.
const Field<CompleteTrace> TRACE_FIELDS[] = {
    {"trace_id", true, text_into<&CompleteTrace::trace_id>},
    {"thought_id", true, text_into<&CompleteTrace::thought_id>},
    {"task_id", false, optional_text_into<&CompleteTrace::task_id>},
    {"agent_id_hash", true, text_into<&CompleteTrace::agent_id_hash>},
    {"started_at", true, time_into<&CompleteTrace::started_at, &CompleteTrace::started_at_utc>},
    {"completed_at", true, time_into<&CompleteTrace::completed_at, &CompleteTrace::completed_at_utc>},
    {"trace_level", true, json::field<&CompleteTrace::trace_level, &read_vocabulary<TraceLevel>>},
    {"trace_schema_version", false, json::field<&CompleteTrace::trace_schema_version, &read_version>},
    {"components", true,
     [](const Value& v, Origin o, CompleteTrace& t) -> std::expected<void, DecodeError> {
       auto r = json::read_list(v, o, trace_component_from_value);
       if (!r) return std::unexpected(r.error());
       t.components = std::move(*r);
       return {};
     }},
    {"deployment_profile", false,
     [](const Value& v, Origin o, CompleteTrace& t) -> std::expected<void, DecodeError> {
       // The profile is optional at this stage for every version; the rule that some traces must
       // have one is applied in `validated`.
       auto r = json::read_optional(v, o, deployment_profile_from_value);
       if (!r) return std::unexpected(r.error());
       t.deployment_profile = std::move(*r);
       return {};
     }},
    {"cohort_scope", false, text_into<&CompleteTrace::cohort_scope>},
    {"cohort_target_id", false, optional_text_into<&CompleteTrace::cohort_target_id>},
    {"signature", true, text_into<&CompleteTrace::signature>},
    {"signature_key_id", true, text_into<&CompleteTrace::signature_key_id>},
    {"signature_ml_dsa_65", false, optional_text_into<&CompleteTrace::signature_ml_dsa_65>},
    {"pubkey_ml_dsa_65", false, optional_text_into<&CompleteTrace::pubkey_ml_dsa_65>},
    {"pqc_key_id", false, optional_text_into<&CompleteTrace::pqc_key_id>},
};

// ---------------------------------------------------------------------------------------------
// Batch envelope


// The event's own fields after its tag; the tag is read apart because it may stand anywhere.
const Field<BatchEvent> EVENT_FIELDS[] = {
    {"trace", true,
     [](const Value& v, Origin o, BatchEvent& e) -> std::expected<void, DecodeError> {
       auto r = complete_trace_from_value(v, o);
       if (!r) return std::unexpected(r.error());
       e.trace = std::move(*r);
       return {};
     }},
    {"trace_level", true, json::field<&BatchEvent::trace_level, &read_vocabulary<TraceLevel>>},
};

// An event comes in two forms. As an array `[tag, trace, level]` it loses its first element and
// `[trace, level]` is matched to EVENT_FIELDS in order. As an object its tag may stand at any
// position, so it is looked up before the rest is decoded.
std::expected<BatchEvent, DecodeError> batch_event_in_place(const Value& v, Origin origin) {
  if (v.is_array()) {
    // The tag first, then the variant's fields in order.
    const auto& items = v.items();
    if (items.empty())
      return std::unexpected(json::invalid_length(0, "struct variant BatchEvent::CompleteTrace with 2 elements",
                                                  end_of(v, origin)));
    // The tag is judged before the other elements, so a bad tag is reported even when the trace
    // after it is faulty too.
    if (auto tag = codec::read_batch_event_tag(items[0], origin); !tag) return std::unexpected(tag.error());
    Value rest = Value::array(Value::Items(items.begin() + 1, items.end()));
    // The shortened array is built here and has no place in the body; it borrows the whole event's
    // span so that errors about it can still be located.
    rest.set_span(v.span());
    return json::decode_struct<BatchEvent>(rest, "variant BatchEvent::CompleteTrace", EVENT_FIELDS, origin);
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "internally tagged enum BatchEvent", origin));
  // Finds the tag and counts how often it occurs. The loop does not stop at the first hit, so
  // `tag` ends at the last one; with several tags, text input is refused below, while for the
  // other origin the last one counts.
  const Value* tag = nullptr;
  std::size_t tags = 0;
  for (const auto& [key, value] : v.members())
    if (key == "event_type") {
      tag = &value;
      ++tags;
    }
  if (tags > 1 && origin == Origin::text) return std::unexpected(json::duplicate_field("event_type", end_of(v, origin)));
  if (!tag) return std::unexpected(json::missing_field("event_type", end_of(v, origin)));
  if (auto t = codec::read_batch_event_tag(*tag, origin); !t) return std::unexpected(t.error());
  // The whole object is passed on with its `event_type` still in it; that key is not in
  // EVENT_FIELDS and is skipped like any unknown key.
  return json::decode_struct<BatchEvent>(v, "variant BatchEvent::CompleteTrace", EVENT_FIELDS, origin);
}

// A failure inside an event is reported where the reader stood when it surfaced: the event's end.
std::expected<BatchEvent, DecodeError> batch_event_from_value(const Value& v, Origin origin) {
  auto r = batch_event_in_place(v, origin);
  if (!r && origin == Origin::text) return std::unexpected(DecodeError(r.error().message(), v.span().end));
  return r;
}

// String literals cannot be template arguments, so the member names handed to
// `json::naming_member` need to be named constants with static storage.
constexpr std::string_view kBatchTimestamp = "batch_timestamp", kConsentTimestamp = "consent_timestamp";

// Each event goes through `batch_event_from_value`, the same reader the parallel route calls,
// which keeps the two routes alike.
const Field<BatchEnvelope> ENVELOPE_FIELDS[] = {
    {"events", true,
     [](const Value& v, Origin o, BatchEnvelope& b) -> std::expected<void, DecodeError> {
       auto r = json::read_list(v, o, batch_event_from_value);
       if (!r) return std::unexpected(r.error());
       b.events = std::move(*r);
       return {};
     }},
    {"batch_timestamp", true,
     json::field<&BatchEnvelope::batch_timestamp, &json::naming_member<kBatchTimestamp, read_instant>>},
    {"consent_timestamp", true,
     json::field<&BatchEnvelope::consent_timestamp, &json::naming_member<kConsentTimestamp, read_instant>>},
    {"trace_level", true, json::field<&BatchEnvelope::trace_level, &read_vocabulary<TraceLevel>>},
    {"trace_schema_version", false, json::field<&BatchEnvelope::trace_schema_version, &read_version>},
    {"correlation_metadata", false,
     json::field<&BatchEnvelope::correlation_metadata, &records::correlation_metadata_from_value>},
};

// An unset text leaves its key out altogether instead of writing a null.
void set_optional_text(Value& o, std::string key, const std::optional<std::string>& text) {
  if (text) o.set(std::move(key), Value::from_string(*text));
}

}  // namespace

std::expected<TraceComponent, DecodeError> trace_component_from_value(const Value& v, Origin origin) {
  return json::decode_struct<TraceComponent>(v, "TraceComponent", COMPONENT_FIELDS, origin);
}

std::expected<DeploymentProfile, DecodeError> deployment_profile_from_value(const Value& v, Origin origin) {
  return json::decode_struct_every_element<DeploymentProfile>(v, "DeploymentProfile", PROFILE_FIELDS, origin);
}

// Serves both a trace standing alone and a trace inside a batch event. It decodes only; the depth
// and profile rules are applied to envelopes, in `validated`.
std::expected<CompleteTrace, DecodeError> complete_trace_from_value(const Value& v, Origin origin) {
  return json::decode_struct<CompleteTrace>(v, "CompleteTrace", TRACE_FIELDS, origin);
}

std::expected<CompleteTrace, DecodeError> deserialize_complete_trace(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return complete_trace_from_value(*v, Origin::text);
}

// Three callers depend on this reader: the single-thread route, the parallel route with an empty
// `events` list in place of the real one, and the NUL check with a cleaned body. It must therefore
// go on accepting an empty list, which `validated` rejects afterwards.
std::expected<BatchEnvelope, DecodeError> batch_envelope_from_value(const Value& v, Origin origin) {
  return json::decode_struct<BatchEnvelope>(v, "BatchEnvelope", ENVELOPE_FIELDS, origin);
}

// The `data` map itself is not counted: its direct values start at level 1. In `{"a": [5]}` the
// array is at level 1 and the 5 at level 2. An empty map passes.
bool component_data_within_depth(const Value& data) {
  for (const auto& member : data.members())
    if (!within_depth(member.second, 1)) return false;
  return true;
}

namespace {

// The position is carried over only when the reader knew one; otherwise it stays unset, so no
// made-up line or column is shown.
errors::SchemaError malformed(const DecodeError& e) {
  errors::JsonFailure failure{e.message(), std::nullopt};
  if (e.position().known()) failure.position = errors::JsonFailure::Position{e.position().line, e.position().column};
  return errors::SchemaError(errors::schema::MalformedJson{std::move(failure)});
}

// The checks on an envelope that read well. `data_within_depth`, when given, holds per event
// whether all its components' data keep within MAX_COMPONENT_DATA_DEPTH, found beforehand.
std::expected<BatchEnvelope, errors::SchemaError> validated(BatchEnvelope envelope,
                                                            const std::vector<char>* data_within_depth) {
  using errors::SchemaError;
  // The version comes first, so a body with both an unsupported version and no events is reported
  // for its version. The match is exact: "2.7.1" is refused although "2.7.0" and "2.7.9" are
  // listed, and the error carries the whole list.
  const auto version = envelope.trace_schema_version.text();
  bool supported = false;
  for (const auto s : SUPPORTED_SCHEMA_VERSIONS) supported = supported || s == version;
  if (!supported)
    return std::unexpected(SchemaError(errors::schema::UnsupportedVersion{
        std::string(version), std::vector<std::string>(SUPPORTED_SCHEMA_VERSIONS.begin(), SUPPORTED_SCHEMA_VERSIONS.end())}));
  // A present but empty list gets the same error as a missing field.
  if (envelope.events.empty()) return std::unexpected(SchemaError(errors::schema::MissingField{"events"}));
  // Stops at the first event that breaks a rule, and within one event depth is judged before the
  // profile. This order decides which error a body with several faults gets, and since both routes
  // end here it is the same for both.
  for (std::size_t i = 0; i < envelope.events.size(); ++i) {
    const auto& event = envelope.events[i];
    bool within = true;
    // Flag i belongs to event i, so the flags must have one entry per event, in the same order.
    // Without them the components are walked now.
    if (data_within_depth) within = (*data_within_depth)[i] != 0;
    else
      for (const auto& c : event.trace.components) within = within && component_data_within_depth(c.data);
    if (!within) return std::unexpected(SchemaError(errors::schema::DataTooDeep{MAX_COMPONENT_DATA_DEPTH}));
    // Looks at the trace's own version, not the envelope's: in a 3.0.0 envelope, a 2.7.9 trace
    // without a profile is still refused.
    if (event.trace.trace_schema_version.text() == codec::TraceSchemaVersion::V2_7_9 && !event.trace.deployment_profile)
      return std::unexpected(SchemaError(errors::schema::MissingField{"deployment_profile"}));
  }
  return envelope;
}

// An envelope object with one `events` array whose events are read each on its own from the
// document; nullopt as soon as anything is out of the ordinary.
std::optional<BatchEnvelope> envelope_read_side_by_side(std::string_view body, const ParallelFor& parallel_for,
                                                        std::vector<char>& data_within_depth) {
  // Positions are requested because the values taken from this document are decoded as text, and
  // those readers use spans. A body this read refuses goes back to the single-thread reader.
  auto doc = json::Document::read(body, json::Deep::refuse, /*positions=*/true);
  // An envelope written as an array is legal but is not handled here; it takes the single-thread
  // route.
  if (!doc || doc->kind(doc->root()) != json::Kind::object) return std::nullopt;
  const auto root = doc->root();
  // The envelope's other members as they stand, with the events left out for now.
  Value::Members members;
  std::optional<json::Document::Index> events;
  // The document is a flat sequence of nodes: a key at c, its value at c + 1, and the next key
  // where that value ends. Stepping by `end` jumps over everything nested inside the value.
  for (auto c = root + 1; c < doc->end(root); c = doc->end(c + 1)) {
    if (doc->text(c) == "events") {
      // A second `events` key, or one that is not an array, is left to the single-thread reader,
      // which words the error.
      if (events || doc->kind(c + 1) != json::Kind::array) return std::nullopt;
      events = c + 1;
      members.emplace_back("events", Value::array());
    } else {
      members.emplace_back(std::string(doc->text(c)), doc->to_value(c + 1));
    }
  }
  if (!events) return std::nullopt;
  Value shell = Value::object(std::move(members));
  shell.set_span(json::Span{doc->begin_position(root), doc->end_position(root), {}});
  auto envelope = batch_envelope_from_value(shell, Origin::text);
  if (!envelope) return std::nullopt;

  // Array elements follow one another directly, without keys. Gathering their start nodes gives
  // each task an event it can reach by number.
  std::vector<json::Document::Index> nodes;
  for (auto c = *events + 1; c < doc->end(*events); c = doc->end(c)) nodes.push_back(c);
  // Each task writes only to the slots of its own index, and both vectors have their final size
  // before the tasks start, so no lock is needed. The flags are `char` because `vector<bool>`
  // packs several flags into one byte, and tasks writing neighbouring flags would race.
  std::vector<std::optional<BatchEvent>> decoded(nodes.size());
  data_within_depth.assign(nodes.size(), 0);
  // The tasks refer to locals of this function, so `parallel_for` must not return until every one
  // has finished.
  parallel_for(nodes.size(), [&](std::size_t i) {
    auto event = batch_event_from_value(doc->to_value(nodes[i]), Origin::text);
    // Leaves the slot empty as the sign of failure. The error itself is dropped, since the second
    // read produces it again.
    if (!event) return;
    // The depth walk is done here so that it runs in parallel too. Data that is too deep does not
    // count as a decoding failure: only the flag is stored, and `validated` turns it into the
    // error.
    bool within = true;
    for (const auto& c : event->trace.components) within = within && component_data_within_depth(c.data);
    data_within_depth[i] = within;
    decoded[i] = std::move(*event);
  });
  envelope->events.reserve(nodes.size());
  // Collects in body order, whatever order the tasks finished in. One empty slot discards the
  // whole result.
  for (auto& event : decoded) {
    if (!event) return std::nullopt;
    envelope->events.push_back(std::move(*event));
  }
  return std::move(*envelope);
}

}  // namespace

// Parse errors and decode errors both become the malformed-JSON error; rule violations keep the
// error `validated` gives them.
std::expected<BatchEnvelope, errors::SchemaError> deserialize_batch_envelope(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return std::unexpected(malformed(v.error()));
  auto envelope = batch_envelope_from_value(*v, Origin::text);
  if (!envelope) return std::unexpected(malformed(envelope.error()));
  return validated(std::move(*envelope), nullptr);
}

std::expected<BatchEnvelope, errors::SchemaError> deserialize_batch_envelope(std::string_view body,
                                                                             const ParallelFor& parallel_for) {
  // Filled only for the parallel route and used only if that route succeeds. An envelope that
  // decodes but breaks a rule is not read a second time.
  std::vector<char> data_within_depth;
  if (auto envelope = envelope_read_side_by_side(body, parallel_for, data_within_depth))
    return validated(std::move(*envelope), &data_within_depth);
  return deserialize_batch_envelope(body);
}

std::expected<void, errors::SchemaError> refuse_nul_texts(std::string_view body) {
  // Only a body that escapes U+0000 somewhere pays for the walk.
  if (!json::escapes_nul(body)) return {};
  // A body that does not parse passes this check; the envelope reader is the one that reports it.
  auto raw = json::parse(body);
  if (!raw) return {};
  const auto found = json::nul_paths(*raw);
  if (found.empty()) return {};
  // The members the traces' records read, as they read once the NUL is gone: a NUL in a time or
  // in a word of a closed list is refused as a NUL too, not as the text it kept from parsing nor
  // read as the catch-all word its signature does not cover; a member no record knows is left.
  auto stripped = batch_envelope_from_value(json::without_nul(*raw), Origin::text);
  // Still not a batch with the NULs removed, so the NUL is not what is wrong with it; the envelope
  // reader gives the error.
  if (!stripped) return {};
  // Writing the decoded traces back yields the paths of the members that are kept. Paths carry no
  // array index, so one set covers all events and components.
  std::unordered_set<std::string> read;
  for (const auto& event : stripped->events)
    read.merge(json::member_paths(complete_trace_to_value(event.trace), "events.trace"));
  // A NUL may sit in a key as well as in a value, so it is erased from the path before the lookup.
  // For a data key `no\0te` the path becomes `events.trace.components.data.note`, which the
  // cleaned body also produced. The error names the path as found, and the first match ends the
  // search.
  for (const auto& field : found) {
    std::string without = field;
    std::erase(without, '\0');
    if (read.contains(without))
      return std::unexpected(
          errors::SchemaError(errors::schema::MalformedJson{{json::nul_refusal_detail(field), std::nullopt}}));
  }
  return {};
}

// `deployment_region` is written even when unset, as an empty Value, whereas the optional texts of
// a trace are left out.
Value deployment_profile_to_value(const DeploymentProfile& p) {
  Value o = Value::object();
  o.set("agent_role", Value::from_string(p.agent_role));
  o.set("agent_template", Value::from_string(p.agent_template));
  o.set("deployment_domain", Value::from_string(p.deployment_domain));
  o.set("deployment_type", Value::from_string(p.deployment_type));
  o.set("deployment_region", p.deployment_region ? Value::from_string(*p.deployment_region) : Value());
  o.set("deployment_trust_mode", Value::from_string(p.deployment_trust_mode));
  return o;
}

// Times are written from their stored text, not from the instants, so offset and fraction digits
// come out as they arrived. The schema version is written even if the body had none. Renaming a
// key here without its row in TRACE_FIELDS would make `refuse_nul_texts` miss that member.
Value complete_trace_to_value(const CompleteTrace& t) {
  Value components = Value::array();
  for (const auto& c : t.components) components.push_back(codec::trace_component_to_value(c));
  Value o = Value::object();
  o.set("trace_id", Value::from_string(t.trace_id));
  o.set("thought_id", Value::from_string(t.thought_id));
  set_optional_text(o, "task_id", t.task_id);
  o.set("agent_id_hash", Value::from_string(t.agent_id_hash));
  o.set("started_at", Value::from_string(t.started_at));
  o.set("completed_at", Value::from_string(t.completed_at));
  o.set("trace_level", Value::from_string(std::string(codec::token(t.trace_level))));
  o.set("trace_schema_version", Value::from_string(std::string(t.trace_schema_version.text())));
  o.set("components", std::move(components));
  if (t.deployment_profile) o.set("deployment_profile", deployment_profile_to_value(*t.deployment_profile));
  if (t.cohort_scope != "federation") o.set("cohort_scope", Value::from_string(t.cohort_scope));
  set_optional_text(o, "cohort_target_id", t.cohort_target_id);
  o.set("signature", Value::from_string(t.signature));
  o.set("signature_key_id", Value::from_string(t.signature_key_id));
  set_optional_text(o, "signature_ml_dsa_65", t.signature_ml_dsa_65);
  set_optional_text(o, "pubkey_ml_dsa_65", t.pubkey_ml_dsa_65);
  set_optional_text(o, "pqc_key_id", t.pqc_key_id);
  return o;
}

}  // namespace rodad::traces
