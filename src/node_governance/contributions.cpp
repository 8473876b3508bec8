/*
 * Writes and lists contributions on whichever back-end the dispatch names. Both kinds of write go
 * through admit_and_insert, which runs admission, the author's standing and the takedown and
 * key-grant checks, gathering the derived columns on the way, and inserts only when all have
 * passed. Listing turns a filter and a cursor into one keyset query, decodes the rows and makes
 * the next cursor from the last of them. No state is kept here: a store object is made for each
 * call.
 */
#include <fmt/format.h>

#include "codec/agent_record.h"
#include "crypto/uuid.h"
#include "json/writer.h"
#include "node_governance/moderation_gate.h"
#include "node_governance/payload_checks.h"
#include "node_governance/store.h"

namespace rodad::node_governance {
namespace {

namespace nv = errors::nuvranode;

// The bool is the store's own answer to the insert: put_key_grant_supersession hands it on and
// put_contribution drops it.
NodeResult<bool> admit_and_insert(const store::BackendDispatch& backend, const ContributionEnvelope& e,
                                  const verify::AdmissionGate* gate, federation::FederationDirectory& directory,
                                  const std::optional<std::string>& superseded_grant_id) {
  auto admitted = admit_contribution(e, gate);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  // Runs after admission has verified the signature, so the directory is asked about a key that
  // did sign this envelope.
  if (auto standing = signer_in_force(directory, e.author_id, "author"); !standing)
    return std::unexpected(std::move(standing.error()));
  const std::string& subject_kind = *e.subject.subject;
  auto takedown = takedown_notice_payload(subject_kind, e.payload);
  if (!takedown) return std::unexpected(std::move(takedown.error()));
  if (*takedown) {
    // A takedown acts on someone else's content: its author must hold the takedown duty over it.
    const auto [content, community] = payload_content_and_community(e.payload);
    // The gate comes before the insert, so an author without the duty leaves no row behind.
    auto duty = moderation_duty_gate({directory, e.author_id, content, community, "takedown", "takedown_notice"});
    if (!duty) return std::unexpected(std::move(duty.error()));
    admitted->media_content_sha256 = (*takedown)->content_sha256;
    admitted->takedown_legal_basis = std::string(codec::token((*takedown)->legal_basis));
  }
  auto grant = key_grant_payload(subject_kind, e.payload);
  if (!grant) return std::unexpected(std::move(grant.error()));
  if (*grant) {
    admitted->key_grant_recipient_key_id = (*grant)->recipient_key_id;
    // The guard keeps a grant without a content hash from overwriting the column with an empty
    // value. The stream id and epoch are copied as they are, empty or not.
    if ((*grant)->content_sha256) admitted->media_content_sha256 = (*grant)->content_sha256;
    admitted->key_grant_stream_id = (*grant)->stream_id;
    admitted->key_grant_stream_epoch = (*grant)->stream_epoch;
  }
  // Empty for an ordinary put; set only when the write came through put_key_grant_supersession.
  admitted->superseded_grant_id = superseded_grant_id;
  return contribution_store(backend)->insert(e, *admitted);
}

}  // namespace

std::unique_ptr<ContributionStore> contribution_store(const store::BackendDispatch& backend) {
  // The pointer for the chosen kind is dereferenced without a test, so a dispatch must carry the
  // store its kind names. Any kind other than postgres is taken as SQLite.
  if (backend.kind == store::BackendKind::postgres) return postgres_contribution_store(*backend.postgres);
  return sqlite_contribution_store(*backend.sqlite);
}

NodeResult<void> put_contribution(const store::BackendDispatch& backend, const ContributionEnvelope& e,
                                  const verify::AdmissionGate* gate, federation::FederationDirectory& directory) {
  auto stored = admit_and_insert(backend, e, gate, directory, std::nullopt);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

NodeResult<bool> put_key_grant_supersession(const store::BackendDispatch& backend, const ContributionEnvelope& e,
                                            const verify::AdmissionGate* gate,
                                            federation::FederationDirectory& directory,
                                            const std::string& superseded_grant_id) {
  return admit_and_insert(backend, e, gate, directory, superseded_grant_id);
}


NodeResult<ContributionPage> list_contributions(const store::BackendDispatch& backend, const ContributionsFilter& f,
                                                const std::optional<records::ListCursor>& cursor, std::int64_t limit) {
  // The full-page test at the end calls back() on the items, so a limit of zero must not get past
  // this point.
  if (auto refusal = codec::agent::page_limit_refusal(limit)) return std::unexpected(nv::InvalidArgument{*refusal});
  store::KeysetQuery q;
  std::optional<std::string> type;
  if (f.contribution_type) type = std::string(contribution_type_name(*f.contribution_type));
  q.filter(ListCondition::contribution_type, type);
  q.filter(ListCondition::domain, f.domain);
  q.filter(ListCondition::language, f.language);
  q.filter(ListCondition::subject_kind, f.subject_kind);
  q.filter(ListCondition::author_id, f.author_id);
  q.filter(ListCondition::is_canonical, f.is_canonical);
  q.filter(ListCondition::priority, f.priority);
  q.filter(ListCondition::authority_class, f.authority_class);
  if (f.kind) {
    // PostgreSQL compares JSON values; SQLite compares what json_extract yields: a string member
    // as its bare text, an object member as its compact text.
    std::string value;
    // For the kind key_rotation SQLite is given the bare word and PostgreSQL the word in JSON
    // quotes. A custom kind such as {"custom":"x"} is written as JSON text for both.
    if (f.kind->is_string() && backend.kind != store::BackendKind::postgres) {
      value = f.kind->as_string();
    } else {
      json::Writer w;
      federation::write_held_value(w, *f.kind);
      value = w.take();
    }
    q.filter(ListCondition::kind, std::optional<std::string>(std::move(value)));
  }
  if (cursor) {
    if (auto refusal = records::list_cursor_refusal(*cursor, true)) return std::unexpected(nv::InvalidArgument{*refusal});
    auto id = crypto::uuid_parse(cursor->last_id);
    if (!id)
      return std::unexpected(nv::InvalidArgument{
          fmt::format("id parse: {} (id={}) \u2014 expected UUID", id.error(), cursor->last_id)});
    // The id is rendered afresh from the parsed UUID because stored ids are lower-case, and an
    // upper-case one would take another place in a text comparison. Paired with the time, it
    // separates rows that share a submitted_at.
    q.after.emplace(cursor->last_ts, crypto::uuid_to_string(*id));
  }
  q.limit = limit;
  auto rows = contribution_store(backend)->list(q);
  if (!rows) return std::unexpected(std::move(rows.error()));
  ContributionPage page;
  for (const auto& row : *rows) {
    auto e = contribution_from_row(row, backend.kind);
    // One row that does not decode fails the whole page, so damage is reported and not passed over
    // as a shorter listing.
    if (!e) return std::unexpected(std::move(e.error()));
    page.items.push_back(std::move(*e));
  }
  // A full page gets a cursor even when nothing follows it: with a limit of 50, exactly 50
  // remaining rows give a cursor whose page is empty, while 49 give none and end the listing.
  if (static_cast<std::int64_t>(page.items.size()) == limit)
    page.next_cursor = records::ListCursor{"v1", page.items.back().submitted_at, page.items.back().contribution_id};
  return page;
}

}  // namespace rodad::node_governance
