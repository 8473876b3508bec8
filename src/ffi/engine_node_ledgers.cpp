// Method rows of the credits and expertise ledgers: each update's JSON is decoded while the
// interpreter lock is held, so a malformed update never reaches the store; the checks, the upserts
// and the lookups are the ledgers' own.
#include <fmt/format.h>

#include "ffi/json_arguments.h"
#include "ffi/errors_py.h"
#include "ffi/record_shapes.h"
#include "engine/key_directory.h"
#include "ffi/types.h"
#include "node_ledgers/ledgers.h"
#include "node_ledgers/votes.h"

namespace rodad::ffi {

namespace {

// The bodies below that hold the interpreter lock refuse invalid input with the domain's own error.
template <class = void>
errors::NodeError held_invalid_input(int);

namespace nl = node_ledgers;
using errors::NodeError;

// Decoding comes first because a refusal sets a Python exception, which needs the interpreter
// lock. A refused update ends here with nullptr, CPython's sign that an exception is pending,
// before the handle is read or the ledger is called.
PyObject* update_credits_body(EngineObject* self, std::string update_json) {
  auto update = nl::decode_credits_update(update_json);
  if (!decoded(update, "CreditsUpdate")) return nullptr;
  const engine::Handle& h = *self->handle;
  // The lambda borrows update and h by reference, so run_released has to finish the call before
  // this frame ends; deferring the work would need copies. Python calls belong above this line,
  // where the lock is known to be held.
  return run_released(h, [&] { return nl::update_credits_ledger(h.backend, *update); });
}

// Three outcomes stay apart: a failed read is the error side, a missing row is a success holding
// an empty optional, and a found row is its JSON. Callers in Python therefore see an exception,
// None or a string.
std::expected<std::optional<std::string>, NodeError> get_credits_body(const engine::Handle& h,
                                                                      std::string contributor_id, std::string domain,
                                                                      std::string language, std::string subject) {
  auto entry = nl::get_credits_ledger(h.backend, contributor_id, domain, language, subject);
  // This test must precede the dereferences below: reading the value of a std::expected that holds
  // an error is undefined behaviour.
  if (!entry) return std::unexpected(std::move(entry.error()));
  // nullopt converts to a successful result with nothing in it, not to an error, so an unknown key
  // does not raise.
  if (!*entry) return std::nullopt;
  return nl::credits_entry_json(**entry);
}

// Takes the same path as update_credits_body, with its own decoder and the label ExpertiseUpdate,
// which tells the caller which object was refused.
PyObject* update_expertise_body(EngineObject* self, std::string update_json) {
  auto update = nl::decode_expertise_update(update_json);
  if (!decoded(update, "ExpertiseUpdate")) return nullptr;
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] { return nl::update_expertise_ledger(h.backend, *update); });
}

std::expected<std::optional<std::string>, NodeError> get_expertise_body(const engine::Handle& h,
                                                                        std::string contributor_id,
                                                                        std::string domain, std::string language) {
  // The key has no subject, unlike that of the credits ledger. Credits for two subjects of one
  // domain and language have two keys, while the contributor's expertise there has one.
  auto entry = nl::get_expertise_ledger(h.backend, contributor_id, domain, language);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry) return std::nullopt;
  return nl::expertise_entry_json(**entry);
}

std::expected<std::optional<std::string>, NodeError> read_vote_weight_body(const engine::Handle& h,
                                                                           std::string contributor_id,
                                                                           std::string domain, std::string language,
                                                                           std::string subject) {
  // The four key parts are all strings, so the compiler would not notice two of them swapped; keep
  // the order contributor, domain, language, subject. By the formula in the method's help text,
  // credits 10, expertise 0.5 and an active tier weigh 10 x (0.5 x 4 + 1) x 1.5 = 45, and 15 with
  // an inactive tier.
  auto weight = nl::read_vote_weight(h.backend, {contributor_id, domain, language, subject});
  if (!weight) return std::unexpected(std::move(weight.error()));
  // Having no standing is None rather than a weight of zero, so a caller can tell the two apart.
  if (!*weight) return std::nullopt;
  return nl::vote_weight_json(**weight);
}

std::expected<std::string, NodeError> routable_contributors_body(const engine::Handle& h, std::string domain,
                                                                 std::string language) {
  // A cell without matching contributors is an ordinary success: the result type has no optional,
  // so the empty list is encoded like any other and None is never returned.
  auto list = nl::routable_contributors(h.backend, domain, language);
  if (!list) return std::unexpected(std::move(list.error()));
  return nl::routable_contributors_json(*list);
}

// The steps run from cheap to costly: decode the envelope, check that its text form survives
// storage, and only then reach the directory and the store. The first two can raise and so stay
// outside run_released.
PyObject* cast_vote_body(EngineObject* self, std::string envelope_json) {
  auto vote = nl::decode_vote_envelope(envelope_json);
  if (!decoded(vote, "VoteEnvelope")) return nullptr;
  // A signature covers exact bytes, so a vote whose stored form differs from what was signed could
  // not be verified again later. For example, a cast_at ending in .123456789 would be kept as
  // .123456. Such a vote is refused with the name of the offending member instead of being
  // rewritten.
  if (auto member = nl::vote_not_as_stored(*vote))
    return raise(PyExc_ValueError,
                 fmt::format("VoteEnvelope decode: {} is not in the form the store keeps (lowercase hyphenated "
                             "UUID, time to the microsecond), so the stored vote would not verify again",
                             *member));
  const engine::Handle& h = *self->handle;
  // The directory is looked up inside the lambda, and the pointer it comes from is needed until
  // cast_vote returns. Do not replace it with a reference taken from a temporary in an earlier
  // statement.
  return run_released(h, [&] { return nl::cast_vote(h.backend, *engine::directory_of(h), *vote); });
}

PyObject* list_votes_body(EngineObject* self, std::string filter_json, std::optional<std::string> cursor_json,
                          int64_t limit) {
  // The filter is decoded before the cursor, so when both are malformed the caller hears about the
  // filter.
  auto filter = nl::decode_votes_filter(filter_json);
  if (!decoded(filter, "VotesFilter")) return nullptr;
  std::optional<records::ListCursor> cursor;
  // Only an absent cursor means the first page. An empty string is present, so it goes to the
  // decoder like any other text.
  if (cursor_json) {
    auto c = records::list_cursor_from_json(*cursor_json);
    if (!decoded(c, "ListCursor")) return nullptr;
    cursor = std::move(*c);
  }
  const engine::Handle& h = *self->handle;
  // The return type is spelled out because the two return statements have different types,
  // std::unexpected and a string, from which a lambda cannot deduce one. The limit is passed on as
  // received; no range is applied here.
  return run_released(h, [&]() -> std::expected<std::string, NodeError> {
    auto page = nl::list_votes(h.backend, *filter, cursor, limit);
    if (!page) return std::unexpected(std::move(page.error()));
    return nl::vote_page_json(*page);
  });
}

}  // namespace

// Bodies that return a bare PyObject* use RODAD_METHOD_RETURNING and write the Python result type
// out, since their C++ type does not show it; bodies that return std::expected use RODAD_METHOD.
// CPython keeps pointers to method definitions, so whoever builds a type from these rows must keep
// them at a fixed address for as long as the type lives, and close the table with a null row.
std::vector<PyMethodDef> engine_node_ledger_methods() {
  return {
      RODAD_METHOD_RETURNING(Engine, nuvranode_cast_vote, "$self, envelope_json", "None",
                   "Verify a vote's Ed25519 signature by its voter's key (voter_id is the key's base64) and store "
                   "it once under its vote_id."
                   "\n\nenvelope_json: a VoteEnvelope object — required: vote_id, voter_id, cell (a Cell: domain, "
                   "language, subject?), score, " RODAD_NODE_SIGNATURE_SHAPE ", cast_at; optional: "
                   "contribution_id, rationale.",
                   cast_vote_body, checked),
      RODAD_METHOD_RETURNING(Engine, nuvranode_list_votes, "$self, filter_json, cursor_json, limit", "str",
                   "A page of stored votes, newest first by (cast_at, vote_id), under a filter of "
                   "contribution_id, voter_id, domain, language and is_canonical, continuing below cursor_json "
                   "(None for the first page); limit 1 to 10000. {\"items\": [...], \"next_cursor\": ...}."
                   "\n\nfilter_json: a VotesFilter object — optional: contribution_id, voter_id, domain, language, "
                   "is_canonical. Other members are ignored: a misspelt one filters nothing." RODAD_CURSOR_SHAPE,
                   list_votes_body, checked),
      RODAD_METHOD_RETURNING(Engine, nuvranode_update_credits_ledger, "$self, update_json", "None",
                   "Replace the credit balance of (contributor_id, domain, language, subject) with new_balance, "
                   "naming the stored contribution (source_contribution, a UUID) behind it."
                   "\n\nupdate_json: a CreditsUpdate object — required: contributor_id, domain, language, subject, "
                   "new_balance, source_contribution.",
                   update_credits_body, checked),
      RODAD_METHOD(Engine, nuvranode_get_credits_ledger, "$self, contributor_id, domain, language, subject",
                   "The credits row of the exact key as JSON, or None.", get_credits_body, checked),
      RODAD_METHOD_RETURNING(Engine, nuvranode_update_expertise_ledger, "$self, update_json", "None",
                   "Replace the expertise (0 to 1) and active-tier flag of (contributor_id, domain, language), "
                   "naming the stored contribution (source_contribution, a UUID) behind them."
                   "\n\nupdate_json: an ExpertiseUpdate object — required: contributor_id, domain, language, "
                   "new_expertise, new_active_tier, source_contribution.",
                   update_expertise_body, checked),
      RODAD_METHOD(Engine, nuvranode_get_expertise_ledger, "$self, contributor_id, domain, language",
                   "The expertise row of the exact key as JSON, or None.", get_expertise_body, checked),
      RODAD_METHOD(Engine, nuvranode_read_vote_weight, "$self, contributor_id, domain, language, subject",
                   "The contributor's vote weight for the subject in the cell as JSON (credits, "
                   "expertise_multiplier = expertise x 4 + 1, active_tier_multiplier 1.5 or 0.5, and their "
                   "product), or None without any standing in the cell. Finite standings whose product a double "
                   "cannot hold still weigh, with the product's sign and at most the largest finite double "
                   "(an expertise_multiplier past that range is held the same way), never null.",
                   read_vote_weight_body, checked),
      RODAD_METHOD(Engine, nuvranode_routable_contributors, "$self, domain, language",
                   "The active contributors of the cell with expertise above zero, most expert first, as a JSON "
                   "array of {contributor_id, expertise}.",
                   routable_contributors_body, checked),
  };
}

}  // namespace rodad::ffi
