/*
 * Carries a contribution between its JSON text, the bytes its author signs and its stored row, and
 * decides whether it may be admitted. Admission checks the signature over bytes rebuilt from the
 * parsed envelope, not over the text received, so each signed value has to come through parsing
 * and storage unchanged. On the way back contribution_from_row rebuilds the envelope from text
 * columns, and the page writer renders the result. Database failures and damaged columns are
 * turned into NodeError kinds here, so that callers need not know a back-end's own codes.
 */
#include "node_governance/contribution.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "codec/agent_record.h"
#include "codec/id_bound.h"
#include "codec/timestamp.h"
#include "codec/writers.h"
#include "crypto/uuid.h"
#include "json/canonical.h"
#include "json/writer.h"
#include "node_governance/announcement.h"
#include "verify/hybrid.h"

namespace rodad::node_governance {
namespace {

namespace nv = errors::nuvranode;
using federation::Decoded;
using json::field;
using json::optional_of;
using json::Origin;
using CE = ContributionEnvelope;
using CF = ContributionsFilter;

constexpr json::Field<CE> ENVELOPE_FIELDS[] = {
    {"contribution_id", true, field<&CE::contribution_id, federation::read_text>},
    {"contribution_type", true, field<&CE::contribution_type, records::read_name<ContributionType>>},
    {"author_id", true, field<&CE::author_id, federation::read_text>},
    {"subject", true, field<&CE::subject, federation::decode<records::Cell>>},
    {"payload", true, field<&CE::payload, federation::read_held_value>},
    {"witness_set", false, field<&CE::witness_set, optional_of<federation::decode<records::WitnessSet>>>},
    {"signature", true, field<&CE::signature, federation::decode<records::NodeHybridSignature>>},
    {"submitted_at", true, field<&CE::submitted_at, federation::read_time>},
};

// A vocabulary name, checked and kept as its text.
template <class E>
Decoded<std::string> read_token(const json::Value& v, Origin origin) {
  // Going through the enum refuses a misspelt priority or authority class here, where it would
  // otherwise be a filter that matches no row.
  auto e = records::read_name<E>(v, origin);
  if (!e) return std::unexpected(e.error());
  return std::string(codec::token(*e));
}

// An announcement kind, checked and kept as its JSON value.
Decoded<json::Value> read_kind_value(const json::Value& v, Origin origin) {
  // The value is rebuilt from the decoded kind instead of copied from the input, so what reaches
  // the query has one of the two accepted shapes.
  auto k = read_announcement_kind(v, origin);
  if (!k) return std::unexpected(k.error());
  // An empty name marks a custom kind: the text x becomes {"custom": "x"}. The test also guards
  // the dereference of name below.
  if (!k->name) {
    json::Value o = json::Value::object();
    o.set("custom", json::Value::from_string(k->custom));
    return o;
  }
  return json::Value::from_string(std::string(codec::Vocabulary<AnnouncementKindName>::names[static_cast<std::size_t>(*k->name)]));
}

// The order of the rows is also the order of the positional form, and the first six are the ones
// contributions_filter_from_json demands. A new filter belongs at the end; placed earlier, it
// would shift the meaning of positional input.
constexpr json::Field<CF> FILTER_FIELDS[] = {
    {"contribution_type", false, field<&CF::contribution_type, optional_of<records::read_name<ContributionType>>>},
    {"domain", false, field<&CF::domain, optional_of<federation::read_text>>},
    {"language", false, field<&CF::language, optional_of<federation::read_text>>},
    {"subject_kind", false, field<&CF::subject_kind, optional_of<federation::read_text>>},
    {"author_id", false, field<&CF::author_id, optional_of<federation::read_text>>},
    {"is_canonical", false, field<&CF::is_canonical, optional_of<records::read_bool>>},
    {"priority", false, field<&CF::priority, optional_of<read_token<AnnouncementPriority>>>},
    {"authority_class", false, field<&CF::authority_class, optional_of<read_token<AuthorityClass>>>},
    {"kind", false, field<&CF::kind, optional_of<read_kind_value>>},
};

// An absent subject is written as an explicit null. This value is part of the signed bytes, so
// leaving the member out would change what the signature covers.
json::Value cell_value(const records::Cell& c) {
  json::Value v = json::Value::object();
  v.set("domain", json::Value::from_string(c.domain));
  v.set("language", json::Value::from_string(c.language));
  v.set("subject", c.subject ? json::Value::from_string(*c.subject) : json::Value());
  return v;
}

// Text that does not parse gives false, which sends the caller on to the real decoder and its
// error report.
bool json_text_is_null(std::string_view text) {
  auto v = federation::parse_record_text(text);
  return v && v->is_null();
}

// Parses the id and renders it again, so only text already in the rendered form compares equal. An
// upper-case UUID parses but gives false, as does text that is no UUID at all.
bool is_canonical_uuid_text(std::string_view id) {
  auto parsed = crypto::uuid_parse(id);
  return parsed && crypto::uuid_to_string(*parsed) == id;
}

}  // namespace

std::string_view contribution_type_name(ContributionType t) { return codec::token(t); }

std::expected<ContributionEnvelope, json::DecodeError> contribution_from_json(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return json::decode_struct<CE>(*v, "ContributionEnvelope", ENVELOPE_FIELDS, Origin::text);
}

std::expected<ContributionsFilter, json::DecodeError> contributions_filter_from_json(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  // In the positional form the six fields up to is_canonical must be given; the three after may be
  // left off.
  return json::decode_struct_at_least<CF>(*v, "ContributionsFilter", FILTER_FIELDS, Origin::text, 6);
}

// Signatures already made depend on each member name and rendering used here, so a change to any
// of them makes stored contributions fail verification. The order of the set calls is free, since
// the keys are sorted afterwards.
NodeResult<std::string> contribution_canonical_bytes(const ContributionEnvelope& e) {
  json::Value v = json::Value::object();
  v.set("contribution_id", json::Value::from_string(e.contribution_id));
  v.set("contribution_type", json::Value::from_string(std::string(contribution_type_name(e.contribution_type))));
  v.set("author_id", json::Value::from_string(e.author_id));
  v.set("subject", cell_value(e.subject));
  v.set("payload", e.payload);
  records::set_witness_set_member(v, e.witness_set);
  v.set("submitted_at", codec::timestamp_value(e.submitted_at));
  auto bytes = json::canonical_bytes_without_signatures(v);
  if (!bytes) return std::unexpected(nv::Internal{"canonicalize: " + bytes.error().to_string()});
  return std::move(*bytes);
}

NodeResult<void> verify_contribution_signature(const ContributionEnvelope& e) {
  // An empty signature gets its own message, and no bytes are built for it.
  if (e.signature.ed25519.empty()) return std::unexpected(nv::Signature{"ed25519 signature missing"});
  auto bytes = contribution_canonical_bytes(e);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::optional<std::string_view> pqc;
  if (e.signature.ml_dsa_65) pqc = *e.signature.ml_dsa_65;
  // Both this view and pqc borrow their memory, from bytes and from the envelope, so the two must
  // live until the verification returns.
  const crypto::ByteView view(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  // The author id is passed in the place of the Ed25519 key and no directory is consulted;
  // admit_and_insert asks about the signer's standing in a later step.
  auto verified = verify::verify_hybrid_encoded(view, e.signature.ed25519, pqc, e.author_id, std::nullopt,
                                                verify::HybridPolicy{verify::Ed25519FallbackPolicy{}},
                                                std::nullopt);
  if (!verified) return std::unexpected(nv::Signature{verified.error().message()});
  return {};
}

std::optional<std::string> stored_form_refusal(const ContributionEnvelope& e) {
  // A time ending in .1234567 seconds is cut to .123456, so the bytes rebuilt from the row would
  // differ from the signed ones.
  if (codec::truncate_to_micros(e.submitted_at) != e.submitted_at)
    return "submitted_at: digits below the microsecond cannot be stored and would not verify again";
  // An id that is no UUID passes this test, because admit_contribution refuses it with the
  // parser's own message.
  if (crypto::uuid_parse(e.contribution_id) && !is_canonical_uuid_text(e.contribution_id))
    return fmt::format("contribution_id: {} is not the lower-case hyphenated UUID form", e.contribution_id);
  return std::nullopt;
}

NodeResult<AdmittedContribution> admit_contribution(const ContributionEnvelope& e, const verify::AdmissionGate* gate) {
  // Without a gate the trust test alone is skipped. With one, a score that could not be worked out
  // is a Backend error, while a score below the threshold is InvalidArgument and reports both
  // numbers.
  if (gate) {
    auto decision = verify::trust_score_gate(*gate, e.author_id);
    if (!decision) return std::unexpected(nv::Backend{"trust_scoring: " + decision.error().message()});
    if (const auto* below = std::get_if<verify::TrustBelowThreshold>(&*decision))
      return std::unexpected(nv::InvalidArgument{
          fmt::format("trust below threshold: score={} threshold={} key={}", below->score, below->threshold, e.author_id)});
  }
  if (auto ok = verify_contribution_signature(e); !ok) return std::unexpected(std::move(ok.error()));
  auto id = crypto::uuid_parse(e.contribution_id);
  if (!id)
    return std::unexpected(
        nv::InvalidArgument{fmt::format("id parse: {} (id={}) \u2014 expected UUID", id.error(), e.contribution_id)});
  // Past this point the subject kind may be dereferenced without a test; the announcement check
  // below and admit_and_insert both rely on that.
  if (!e.subject.subject)
    return std::unexpected(nv::InvalidArgument{"subject.subject (subject_kind) required for contributions"});
  if (auto refusal = codec::id_length_refusal({{"subject.domain", e.subject.domain},
                                               {"subject.language", e.subject.language}}))
    return std::unexpected(nv::InvalidArgument{std::move(*refusal)});
  // The stored id is rendered from the parsed UUID, so an upper-case id is lower-cased for the row
  // while the envelope keeps its own text. The takedown and key-grant members stay empty here and
  // are filled by admit_and_insert.
  AdmittedContribution admitted{crypto::uuid_to_string(*id), std::nullopt, std::nullopt};
  auto announcement = check_announcement_payload(*e.subject.subject, e.payload);
  if (!announcement) return std::unexpected(std::move(announcement.error()));
  // Success has two forms: an empty optional for a contribution that is no announcement, whose two
  // columns stay unset, and a decoded payload that supplies them.
  if (*announcement) {
    admitted.announcement_priority = std::string(codec::token((*announcement)->priority));
    admitted.announcement_authority_class = std::string(codec::token((*announcement)->authority_class));
  }
  return admitted;
}

// The output carries the signature and keeps the declaration order, so it is not the byte string
// the signature covers; that one comes from contribution_canonical_bytes.
void write_contribution(json::Writer& w, const ContributionEnvelope& e) {
  w.begin_object();
  w.key("contribution_id").string(e.contribution_id);
  w.key("contribution_type").string(contribution_type_name(e.contribution_type));
  w.key("author_id").string(e.author_id);
  records::write_cell_member(w, "subject", e.subject);
  w.key("payload");
  federation::write_held_value(w, e.payload);
  // The member is written even when there is no witness set, as null, so each item has the same
  // members.
  w.key("witness_set");
  if (e.witness_set) federation::encode(w, *e.witness_set);
  else w.null();
  records::write_signature_member(w, e.signature);
  w.key("submitted_at");
  federation::write_time(w, e.submitted_at);
  w.end_object();
}

std::string contribution_page_json(const ContributionPage& page) {
  json::Writer w;
  w.begin_object();
  w.key("items").begin_array();
  for (const auto& e : page.items) write_contribution(w, e);
  w.end_array();
  records::write_next_cursor(w, page.next_cursor);
  w.end_object();
  return w.take();
}

namespace {

// A write that names a record which is not stored is refused as invalid input on both back-ends;
// where the caller knows which record the reference names, the text says so.
NodeError missing_reference(std::string_view label, std::string_view text, std::string_view missing) {
  if (missing.empty()) return nv::InvalidArgument{fmt::format("{} FK: {}", label, text)};
  return nv::InvalidArgument{fmt::format("{}: {} is not stored", label, missing)};
}

}  // namespace

// SQLSTATE 23503 is a foreign-key violation, 23505 a unique violation and 23514 a check violation.
// Any other state is reported as a Backend failure instead of a fault in the input.
NodeError node_pg_error(std::string_view label, const store::DbError& e, std::string_view missing) {
  const std::string& text = e.text();
  if (e.sqlstate == "23503") return missing_reference(label, text, missing);
  if (e.sqlstate == "23505") return nv::Conflict{fmt::format("{}: {}", label, text)};
  if (e.sqlstate == "23514") return nv::InvalidArgument{fmt::format("{} CHECK: {}", label, text)};
  return nv::Backend{fmt::format("{}: {}", label, text)};
}

NodeError node_sqlite_error(std::string_view label, int extended_code, std::string_view text,
                            std::string_view missing) {
  // This test needs the full extended code and must come first. SQLITE_CONSTRAINT_FOREIGNKEY is
  // 787, and 787 & 0xff is 19, which is SQLITE_CONSTRAINT, so the masked test below would report a
  // missing reference as a Conflict.
  if (extended_code == SQLITE_CONSTRAINT_FOREIGNKEY) return missing_reference(label, text, missing);
  std::string detail = fmt::format("{}: {}", label, text);
  if ((extended_code & 0xff) == SQLITE_CONSTRAINT) return nv::Conflict{std::move(detail)};
  if ((extended_code & 0xff) == SQLITE_MISMATCH) return nv::InvalidArgument{std::move(detail)};
  return nv::Backend{std::move(detail)};
}

// The text comes from the store and not from a caller, so both failures are Backend errors; the
// raw column goes into the message to help find the damaged row.
NodeResult<json::Value> decode_json_column_node(std::string_view raw) {
  auto v = federation::parse_record_text(raw);
  if (!v) return std::unexpected(nv::Backend{fmt::format("json decode: {} (raw={})", v.error().to_string(), raw)});
  auto held = federation::read_held_value(*v, Origin::text);
  if (!held) return std::unexpected(nv::Backend{fmt::format("json decode: {} (raw={})", held.error().to_string(), raw)});
  return std::move(*held);
}

NodeResult<ContributionType> parse_contribution_type(std::string_view text) {
  const auto& names = codec::Vocabulary<ContributionType>::names;
  // The position in the vocabulary is the enumerator's value, so both lists must keep one order:
  // "proposal" is at index 2 and becomes ContributionType::proposal.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<ContributionType>(i);
  return std::unexpected(nv::Backend{fmt::format("unknown contribution_type: {}", text)});
}

NodeResult<ContributionEnvelope> contribution_from_row(const ContributionRow& row, store::BackendKind dialect) {
  ContributionEnvelope e;
  e.contribution_id = row.contribution_id;
  e.author_id = row.author_id;
  // The subject kind is stored as plain text, not as an optional, because admission refuses a
  // contribution without one.
  e.subject = records::Cell{row.domain, row.language, row.subject_kind};
  auto payload = decode_json_column_node(row.payload);
  if (!payload) return std::unexpected(std::move(payload.error()));
  e.payload = std::move(*payload);
  // PostgreSQL stores "no witness set" as the JSON value null; SQLite as SQL NULL, so there the
  // text null is a damaged row.
  const bool postgres = dialect == store::BackendKind::postgres;
  // SQL NULL leaves the witness set empty under either dialect. Anything else must decode, and a
  // failure ends the read instead of returning an envelope whose signature would no longer match.
  if (row.witness_set && !(postgres && json_text_is_null(*row.witness_set))) {
    auto ws = federation::decode_json<records::WitnessSet>(*row.witness_set);
    if (!ws) {
      if (postgres) return std::unexpected(nv::Internal{ws.error().to_string()});
      return std::unexpected(nv::Backend{"witness_set decode: " + ws.error().to_string()});
    }
    e.witness_set = std::move(*ws);
  }
  // Rows of both dialects go through this one parser, so each listing query must render its times
  // in a form it accepts.
  auto at = codec::parse_sqlite_datetime_store(row.submitted_at);
  if (!at) return std::unexpected(nv::Backend{at.error()});
  e.submitted_at = *at;
  auto type = parse_contribution_type(row.contribution_type);
  if (!type) return std::unexpected(std::move(type.error()));
  e.contribution_type = *type;
  // The row has one signature column, so the post-quantum half comes back empty, in line with the
  // verification that refuses one. The third member has no column either and takes submitted_at.
  e.signature = records::NodeHybridSignature{row.signature, std::nullopt, e.submitted_at};
  return e;
}

}  // namespace rodad::node_governance
