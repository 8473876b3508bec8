// The ledgers' records, checks and dispatch; the SQL is in sqlite.cpp and postgres.cpp.
#include "node_ledgers/ledgers.h"

#include <cmath>
#include <limits>

#include <sqlite3.h>

#include <fmt/format.h>

#include "codec/agent_record.h"
#include "codec/id_bound.h"
#include "common/time.h"
#include "codec/record_json.h"
#include "json/writer.h"
#include "records/record_forms.h"

namespace rodad::node_ledgers {

namespace n = errors::nuvranode;
using json::field;

namespace {

// One record's text decoded as `U`, every positional element required.
template <class U>
std::expected<U, json::DecodeError> decode_update(std::string_view text, std::string_view type_name,
                                                  std::span<const json::Field<U>> fields) {
  // A text that fails to parse returns its own error here, before any field is looked at;
  // `type_name` is used only in the second step, the decoding of the struct.
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return json::decode_struct_every_element<U>(*v, type_name, fields, json::Origin::text);
}

}  // namespace

// Checks shape and types only. The length bound on the key texts and the id form of
// `source_contribution` are checked later, in `update_credits_ledger`, so a decoded update is not
// yet an accepted one.
std::expected<CreditsUpdate, json::DecodeError> decode_credits_update(std::string_view text) {
  using U = CreditsUpdate;
  static const json::Field<U> fields[] = {
      {"contributor_id", true, field<&U::contributor_id, records::read_text>},
      {"domain", true, field<&U::domain, records::read_text>},
      {"language", true, field<&U::language, records::read_text>},
      {"subject", true, field<&U::subject, records::read_text>},
      {"new_balance", true, field<&U::new_balance, records::read_f64>},
      {"source_contribution", true, field<&U::source_contribution, records::read_text>},
  };
  return decode_update<U>(text, "CreditsUpdate", fields);
}

// As with credits, only shape and types are settled here: a `new_expertise` of 1.5 decodes and is
// refused later by `update_expertise_ledger`.
std::expected<ExpertiseUpdate, json::DecodeError> decode_expertise_update(std::string_view text) {
  using U = ExpertiseUpdate;
  static const json::Field<U> fields[] = {
      {"contributor_id", true, field<&U::contributor_id, records::read_text>},
      {"domain", true, field<&U::domain, records::read_text>},
      {"language", true, field<&U::language, records::read_text>},
      {"new_expertise", true, field<&U::new_expertise, records::read_f64>},
      {"new_active_tier", true, field<&U::new_active_tier, records::read_bool>},
      {"source_contribution", true, field<&U::source_contribution, records::read_text>},
  };
  return decode_update<U>(text, "ExpertiseUpdate", fields);
}

namespace {

// Needs an object already begun on the writer. Both ledger entries and the vote weight start with
// these three members, so a change of name or order here changes all three outputs.
void key_members(json::Writer& w, std::string_view contributor, std::string_view domain, std::string_view language) {
  w.key("contributor_id").string(contributor).key("domain").string(domain).key("language").string(language);
}

// The key is written even when there is no value, with null in its place, so a reader finds the
// same set of members in each entry.
void optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.string(*v);
  else w.null();
}

// The engine host's clock at whole microseconds, in the fixed-width form the ledgers' SQLite rows
// hold.
std::string sqlite_now() {
  // Used for SQLite rows alone; the PostgreSQL bodies are handed no time. With one width and one
  // suffix, comparing two such texts as strings also orders them by time.
  return time::format_rfc3339(time::now(), time::Suffix::z, time::Fraction::micros);
}

}  // namespace

std::string credits_entry_json(const CreditsLedgerEntry& e) {
  json::Writer w;
  w.begin_object();
  key_members(w, e.contributor_id, e.domain, e.language);
  w.key("subject").string(e.subject);
  w.key("balance");
  codec::agent::write_float(w, e.balance);
  optional_text(w, "last_update_contribution", e.last_update_contribution);
  w.key("last_updated_at").string(codec::timestamp_text(e.last_updated_at));
  w.key("created_at").string(codec::timestamp_text(e.created_at));
  w.end_object();
  return w.take();
}

// The order of the last members differs from the credits entry: here `last_updated_at` comes
// before `last_update_contribution`, as the struct declares them. Keep the two writers apart for
// that reason.
std::string expertise_entry_json(const ExpertiseLedgerEntry& e) {
  json::Writer w;
  w.begin_object();
  key_members(w, e.contributor_id, e.domain, e.language);
  w.key("expertise");
  codec::agent::write_float(w, e.expertise);
  w.key("is_active").boolean(e.is_active);
  w.key("last_updated_at").string(codec::timestamp_text(e.last_updated_at));
  optional_text(w, "last_update_contribution", e.last_update_contribution);
  w.key("created_at").string(codec::timestamp_text(e.created_at));
  w.end_object();
  return w.take();
}

namespace {

// The ledger's key texts, which its primary key covers, held to the one id bound.
NodeResult<void> key_within_bound(std::initializer_list<std::pair<std::string_view, std::string_view>> key) {
  if (auto refusal = codec::id_length_refusal(key)) return std::unexpected(NodeError(n::InvalidArgument{*refusal}));
  return {};
}

}  // namespace

// The checks run before any back-end is touched, so a refused update leaves the ledger as it was.
// Length is checked before the id, which decides the error reported when both are wrong.
NodeResult<void> update_credits_ledger(const store::BackendDispatch& backend, const CreditsUpdate& u) {
  if (auto ok = key_within_bound({{"contributor_id", u.contributor_id},
                                  {"domain", u.domain},
                                  {"language", u.language},
                                  {"subject", u.subject}});
      !ok)
    return ok;
  // The normalised id travels as its own argument because `u` still holds the caller's spelling.
  // The bodies should use `contribution` to match stored ids: an id sent in upper case differs as
  // text from its stored lower-case form.
  auto contribution = stored_uuid(u.source_contribution);
  if (!contribution) return std::unexpected(std::move(contribution.error()));
  // The kind decides which of the two handles is dereferenced, so the one belonging to that kind
  // must be set.
  if (backend.kind == store::BackendKind::postgres) return postgres_body::update_credits(*backend.postgres, u, *contribution);
  return sqlite_body::update_credits(*backend.sqlite, u, *contribution, sqlite_now());
}

// The two layers of the result keep a failed read (the error) apart from a read that yields no
// entry (an empty optional).
NodeResult<std::optional<CreditsLedgerEntry>> get_credits_ledger(const store::BackendDispatch& backend,
                                                                  std::string_view contributor_id,
                                                                  std::string_view domain, std::string_view language,
                                                                  std::string_view subject) {
  // The key only borrows the caller's texts, so they must stay alive until the body returns.
  const LedgerKey k{contributor_id, domain, language, subject};
  if (backend.kind == store::BackendKind::postgres) return postgres_body::get_credits(*backend.postgres, k);
  return sqlite_body::get_credits(*backend.sqlite, k);
}

// The range is checked first, so a bad expertise is reported even when the ids are bad too. Both
// ends are accepted: 0 and 1 pass, 1.01 is refused.
NodeResult<void> update_expertise_ledger(const store::BackendDispatch& backend, const ExpertiseUpdate& u) {
  // Written so that NaN fails it too.
  if (!(u.new_expertise >= 0.0 && u.new_expertise <= 1.0))
    return std::unexpected(
        NodeError(n::InvalidArgument{fmt::format("new_expertise must be in [0, 1] (got {})", u.new_expertise)}));
  if (auto ok = key_within_bound({{"contributor_id", u.contributor_id}, {"domain", u.domain}, {"language", u.language}});
      !ok)
    return ok;
  auto contribution = stored_uuid(u.source_contribution);
  if (!contribution) return std::unexpected(std::move(contribution.error()));
  if (backend.kind == store::BackendKind::postgres)
    return postgres_body::update_expertise(*backend.postgres, u, *contribution);
  return sqlite_body::update_expertise(*backend.sqlite, u, *contribution, sqlite_now());
}

NodeResult<std::optional<ExpertiseLedgerEntry>> get_expertise_ledger(const store::BackendDispatch& backend,
                                                                      std::string_view contributor_id,
                                                                      std::string_view domain,
                                                                      std::string_view language) {
  // An expertise row has no subject, and the key says so with nullopt rather than with an empty
  // text, which would be a value.
  const LedgerKey k{contributor_id, domain, language, std::nullopt};
  if (backend.kind == store::BackendKind::postgres) return postgres_body::get_expertise(*backend.postgres, k);
  return sqlite_body::get_expertise(*backend.sqlite, k);
}

// Credits 10 with expertise 0.5 give a multiplier of 0.5 * 4 + 1 = 3 and a partial product of 30;
// the weight is then 45 for an active contributor and 15 for an inactive one. For expertise from 0
// to 1 the multiplier runs from 1 to 5.
std::optional<VoteWeight> weigh(const LedgerKeyText& k, const Standing& s) {
  // All three must be blank for there to be no weight. An active contributor with zero credits and
  // zero expertise still gets a record, with weight 0.
  if (s.credits == 0.0 && s.expertise == 0.0 && !s.active) return std::nullopt;
  VoteWeight w{k.contributor_id, k.domain, k.language, k.subject};
  w.credits = s.credits;
  // Two roundings and a left-to-right product: the last bits of the weight depend on this order.
  const volatile double scaled = s.expertise * 4.0;
  w.expertise_multiplier = scaled + 1.0;
  // An inactive tier halves the weight instead of removing it.
  w.active_tier_multiplier = s.active ? 1.5 : 0.5;
  // Being volatile, the product is stored as a double before the tier multiplier is applied. This
  // keeps the compiler from regrouping the factors or carrying extra precision into the next step.
  const volatile double partial = w.credits * w.expertise_multiplier;
  w.weight = partial * w.active_tier_multiplier;
  // Finite standings whose product a double cannot hold still weigh, at the largest weight a
  // double holds and with their sign; an overflow would otherwise read as null, which says
  // nothing of the sign. The multiplier of a finite expertise is held the same way.
  if (std::isfinite(s.credits) && std::isfinite(s.expertise)) {
    const double most = std::numeric_limits<double>::max();
    // This must come before the weight is recomputed, since the regrouped product and the sign
    // test below both read the multiplier.
    if (!std::isfinite(w.expertise_multiplier)) w.expertise_multiplier = std::copysign(most, w.expertise_multiplier);
    if (!std::isfinite(w.weight)) {
      // Applying the tier multiplier to the expertise multiplier first can avoid an overflow that
      // happened only midway. Credits 1e308, expertise 0.5 and an inactive tier overflow at 1e308
      // * 3, yet 3 * 0.5 = 1.5 gives 1.5e308, which a double holds. With an active tier the factor
      // is 4.5 and the result is held at the largest double.
      const double regrouped = w.credits * (w.expertise_multiplier * w.active_tier_multiplier);
      // The tier multiplier is positive in both cases, so the signs of these two factors settle
      // the sign of the weight.
      const bool negative = std::signbit(w.credits) != std::signbit(w.expertise_multiplier);
      w.weight = std::isfinite(regrouped) ? regrouped : (negative ? -most : most);
    }
  }
  return w;
}

std::string vote_weight_json(const VoteWeight& v) {
  json::Writer w;
  w.begin_object();
  key_members(w, v.contributor_id, v.domain, v.language);
  w.key("subject").string(v.subject);
  // Only the first pair spells out its type; the list takes its element type from it and the other
  // braces convert to it. The members are written in the order listed.
  for (const auto& [key, value] : {std::pair<std::string_view, double>{"credits", v.credits},
                                   {"expertise_multiplier", v.expertise_multiplier},
                                   {"active_tier_multiplier", v.active_tier_multiplier},
                                   {"weight", v.weight}}) {
    w.key(key);
    codec::agent::write_float(w, value);
  }
  w.end_object();
  return w.take();
}

// Keeps the order of the list, which carries the ranking, and writes an empty list as an empty
// array.
std::string routable_contributors_json(const std::vector<RoutableContributor>& list) {
  json::Writer w;
  w.begin_array();
  for (const auto& r : list) {
    w.begin_object().key("contributor_id").string(r.contributor_id).key("expertise");
    codec::agent::write_float(w, r.expertise);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// None has two sources: the back-end finds no standing, or it finds one that `weigh` treats as
// blank. Callers cannot tell these apart, while a failed read stays an error.
NodeResult<std::optional<VoteWeight>> read_vote_weight(const store::BackendDispatch& backend,
                                                       const LedgerKeyText& key) {
  const LedgerKey k{key.contributor_id, key.domain, key.language, key.subject};
  auto s = backend.kind == store::BackendKind::postgres ? postgres_body::standing(*backend.postgres, k)
                                                          : sqlite_body::standing(*backend.sqlite, k);
  if (!s) return std::unexpected(std::move(s.error()));
  // The first test asked whether the read worked; this one asks whether it found a standing. Both
  // must pass before the double dereference below.
  if (!*s) return std::nullopt;
  return weigh(key, **s);
}

// Filtering and ranking are left to the back-end bodies; nothing is sorted or dropped here, so
// both bodies have to apply the same rules.
NodeResult<std::vector<RoutableContributor>> routable_contributors(const store::BackendDispatch& backend,
                                                                   std::string_view domain,
                                                                   std::string_view language) {
  if (backend.kind == store::BackendKind::postgres) return postgres_body::routable(*backend.postgres, domain, language);
  return sqlite_body::routable(*backend.sqlite, domain, language);
}

// Parsing and printing again gives each id a single spelling, so stored ids can be compared as
// plain text. The refusal quotes the text as received.
NodeResult<std::string> stored_uuid(std::string_view given) {
  auto id = crypto::uuid_parse(given);
  if (!id)
    return std::unexpected(
        NodeError(n::InvalidArgument{fmt::format("id parse: {} (id={}) — expected UUID", id.error(), given)}));
  return crypto::uuid_to_string(*id);
}

// The id is put in as given, so the refusal shows whichever spelling the caller passes.
std::string contribution_named(std::string_view contribution_id) {
  return fmt::format("contribution {}", contribution_id);
}

std::string announcement_named(std::string_view announcement_id) {
  return fmt::format("announcement {}", announcement_id);
}

}  // namespace rodad::node_ledgers
