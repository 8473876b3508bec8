/*
 * Answers questions about takedowns and key grants by fetching one complete selection from the
 * contribution store and turning its rows into envelopes. The paged calls hand a list function and
 * a predicate to one checked path, which refuses a bad limit, reads, checks the cursor and then
 * filters and cuts in memory. That cut relies on the rows arriving newest first, because the last
 * item kept becomes the next cursor. Nothing is remembered between calls: the cursor alone carries
 * a walk from page to page.
 */
#include "node_governance/takedowns.h"

#include <limits>

#include <fmt/format.h>

#include "codec/agent_record.h"
#include "json/decode.h"
#include "json/writer.h"
#include "node_governance/store.h"

namespace rodad::node_governance {
namespace {

namespace nv = errors::nuvranode;
using json::field;
using json::optional_of;
using json::Origin;
using TF = TakedownFilter;
using KF = KeyGrantFilter;

constexpr json::Field<TF> TAKEDOWN_FILTER_FIELDS[] = {
    {"claimant_key_id", false, field<&TF::claimant_key_id, optional_of<federation::read_text>>},
    {"since", false, field<&TF::since, optional_of<federation::read_time>>},
    {"until", false, field<&TF::until, optional_of<federation::read_time>>},
};
// content_sha256 is not tested against envelopes like its neighbours: list_key_grants_page uses it
// to choose which selection is read.
constexpr json::Field<KF> KEY_GRANT_FILTER_FIELDS[] = {
    {"publisher_key_id", false, field<&KF::publisher_key_id, optional_of<federation::read_text>>},
    {"content_sha256", false, field<&KF::content_sha256, optional_of<federation::read_text>>},
    {"since", false, field<&KF::since, optional_of<federation::read_time>>},
    {"until", false, field<&KF::until, optional_of<federation::read_time>>},
};

// All or nothing: the first row that cannot be converted fails the whole list, so a caller never
// takes a shortened list for a complete one.
NodeResult<Envelopes> decoded(const store::BackendDispatch& backend, NodeResult<std::vector<ContributionRow>> rows) {
  if (!rows) return std::unexpected(std::move(rows.error()));
  Envelopes out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto e = contribution_from_row(row, backend.kind);
    if (!e) return std::unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

// The texts are bound by position, so their order must be the one the selection expects. The store
// lives only until this expression ends.
NodeResult<Envelopes> select(const store::BackendDispatch& backend, GrantQuery q, std::vector<std::string> texts,
                             std::optional<std::int64_t> epoch = std::nullopt) {
  return decoded(backend, contribution_store(backend)->select(q, texts, epoch));
}

// The window and the cursor, which both pages apply after their own predicate.
struct PageBounds {
  // since is inclusive and until exclusive. The cursor is held by reference, so the bounds must
  // not outlive the caller's cursor; both pages build them inside the call that uses them.
  std::optional<Instant> since, until;
  const std::optional<records::ListCursor>& cursor;
};

// (submitted_at, contribution_id) strictly below the cursor: instants first, then the ids as bytes.
bool below_cursor(const ContributionEnvelope& e, const records::ListCursor& c) {
  // With a cursor at (10:00, "b"), a row at 09:59 passes whatever its id and a row at 10:00 passes
  // with id "a", but not with "b" or "c". The cursor's own row is therefore not served twice.
  if (e.submitted_at != c.last_ts) return e.submitted_at < c.last_ts;
  return e.contribution_id < c.last_id;
}

// The limit must be at least 1, since at zero the closing test would hold for an empty page and
// back() would have no element.
template <class Predicate>
ContributionPage page_contributions(Envelopes rows, Predicate keep, const PageBounds& b, std::int64_t limit) {
  ContributionPage page;
  for (auto& e : rows) {
    if (static_cast<std::int64_t>(page.items.size()) == limit) break;
    if (!keep(e)) continue;
    if (b.since && e.submitted_at < *b.since) continue;
    // An envelope at exactly until is left out, so two windows that meet at one instant share no
    // envelope.
    if (b.until && !(e.submitted_at < *b.until)) continue;
    if (b.cursor && !below_cursor(e, *b.cursor)) continue;
    page.items.push_back(std::move(e));
  }
  // A full page gets a cursor even when nothing follows. Four matches with limit 2 give two full
  // pages with cursors, then an empty page without one.
  if (static_cast<std::int64_t>(page.items.size()) == limit)
    page.next_cursor = records::ListCursor{"v1", page.items.back().submitted_at, page.items.back().contribution_id};
  return page;
}

// The checks around the store read: the limit before it, the cursor's version after it.
template <class Read, class Predicate>
NodeResult<ContributionPage> checked_page(Read read, Predicate keep, const PageBounds& b, std::int64_t limit) {
  if (auto refusal = codec::agent::page_limit_refusal(limit)) return std::unexpected(nv::InvalidArgument{*refusal});
  auto rows = read();
  if (!rows) return std::unexpected(std::move(rows.error()));
  // As the read comes first, a store failure is reported ahead of a bad cursor.
  if (b.cursor)
    if (auto refusal = records::list_cursor_refusal(*b.cursor, true)) return std::unexpected(nv::InvalidArgument{*refusal});
  return page_contributions(std::move(*rows), keep, b, limit);
}

}  // namespace

std::string_view grant_query_label(GrantQuery q) {
  // Indexed by the enumerator's value, so the labels must stay in the order of GrantQuery.
  constexpr std::string_view labels[] = {"list_takedowns_for", "list_key_grants_for", "list_key_grants_for_content",
                                         "list_key_grants_for_stream_epoch"};
  return labels[static_cast<std::size_t>(q)];
}

NodeResult<Envelopes> list_takedowns_for(const store::BackendDispatch& backend, const std::string& content_sha256) {
  return select(backend, GrantQuery::takedowns_for, {content_sha256});
}

NodeResult<Envelopes> list_key_grants_for(const store::BackendDispatch& backend, const std::string& recipient_key_id) {
  return select(backend, GrantQuery::key_grants_for, {recipient_key_id});
}

NodeResult<Envelopes> list_key_grants_for_content(const store::BackendDispatch& backend,
                                                  const std::string& content_sha256,
                                                  const std::string& recipient_key_id) {
  return select(backend, GrantQuery::key_grants_for_content, {content_sha256, recipient_key_id});
}

NodeResult<Envelopes> list_key_grants_for_stream_epoch(const store::BackendDispatch& backend,
                                                       const std::string& stream_id, std::uint64_t epoch) {
  // Compared while still unsigned: 9223372036854775807 passes, while one more would turn negative
  // in the cast below and select a different epoch.
  if (epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(nv::InvalidArgument{"list_key_grants_for_stream_epoch: epoch exceeds i64"});
  return select(backend, GrantQuery::key_grants_for_stream_epoch, {stream_id}, static_cast<std::int64_t>(epoch));
}

NodeResult<std::vector<AuthoredGrantRow>> key_grants_by_author(const store::BackendDispatch& backend,
                                                               const std::string& author_id) {
  return contribution_store(backend)->authored_grants(author_id);
}

std::expected<TakedownFilter, json::DecodeError> takedown_filter_from_json(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return json::decode_struct<TF>(*v, "TakedownFilter", TAKEDOWN_FILTER_FIELDS, Origin::text);
}

std::expected<KeyGrantFilter, json::DecodeError> key_grant_filter_from_json(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return json::decode_struct<KF>(*v, "KeyGrantFilter", KEY_GRANT_FILTER_FIELDS, Origin::text);
}

NodeResult<ContributionPage> list_takedowns_page(const store::BackendDispatch& backend, const std::string& content_sha256,
                                                 const TakedownFilter& filter,
                                                 const std::optional<records::ListCursor>& cursor, std::int64_t limit) {
  // A payload that is not an object, or whose claimant is absent or not a string, is a row that
  // does not match, not an error.
  const auto claimant = [&](const ContributionEnvelope& e) {
    if (!filter.claimant_key_id) return true;
    if (!e.payload.is_object()) return false;
    const json::Value* member = e.payload.find("claimant_key_id");
    return member && member->is_string() && member->as_string() == *filter.claimant_key_id;
  };
  return checked_page([&] { return list_takedowns_for(backend, content_sha256); }, claimant,
                      PageBounds{filter.since, filter.until, cursor}, limit);
}

NodeResult<ContributionPage> list_key_grants_page(const store::BackendDispatch& backend,
                                                  const std::string& recipient_key_id, const KeyGrantFilter& filter,
                                                  const std::optional<records::ListCursor>& cursor,
                                                  std::int64_t limit) {
  const auto read = [&] {
    if (filter.content_sha256) return list_key_grants_for_content(backend, *filter.content_sha256, recipient_key_id);
    return list_key_grants_for(backend, recipient_key_id);
  };
  // The publisher is matched against the envelope's author, not against a payload member.
  const auto publisher = [&](const ContributionEnvelope& e) {
    return !filter.publisher_key_id || e.author_id == *filter.publisher_key_id;
  };
  return checked_page(read, publisher, PageBounds{filter.since, filter.until, cursor}, limit);
}

std::string contributions_json(const Envelopes& items) {
  json::Writer w;
  w.begin_array();
  for (const auto& e : items) write_contribution(w, e);
  w.end_array();
  return w.take();
}

}  // namespace rodad::node_governance
