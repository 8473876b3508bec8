// Method rows of the node-governance contribution log: admission of one signed contribution and
// its keyset listing. The entries decode what the caller sent; the checks and SQL are the
// node-governance domain's.
#include "engine/admission_gate.h"
#include "engine/key_directory.h"
#include "ffi/errors_py.h"
#include "ffi/record_shapes.h"
#include "ffi/types.h"
#include "node_governance/store.h"

namespace rodad::ffi {
namespace {

namespace ng = node_governance;
using NodeFailure = std::variant<errors::NodeError, ValueErrorText>;

// NodeFailure keeps two kinds of failure apart: ValueErrorText for text the caller got wrong,
// found before the store is touched, and NodeError for a refusal or failure of the domain.
std::expected<void, NodeFailure> put_contribution_body(const engine::Handle& h, std::string envelope_json) {
  auto envelope = ng::contribution_from_json(envelope_json);
  if (!envelope) return std::unexpected(ValueErrorText{"ContributionEnvelope decode: " + envelope.error().to_string()});
  // What is stored as verified must verify again from what the store gives back.
  if (auto refusal = ng::stored_form_refusal(*envelope)) return std::unexpected(ValueErrorText{*refusal});
  // put_contribution gets the gate as a raw pointer, so this local has to own it until the call is
  // over. Calling get() on a temporary kept in a separate statement would leave the pointer
  // dangling.
  const auto gate = engine::admission_gate(h);
  auto put = ng::put_contribution(h.backend, *envelope, gate.get(), *engine::directory_of(h));
  if (!put) return std::unexpected(std::move(put.error()));
  // For an expected of void, empty braces mean success, which Python sees as None.
  return {};
}

// Paging is by position in the order and not by row count. With a limit of 2 and contributions
// submitted at times 5, 4, 4 and 3, the first page holds 5 and the 4 with the higher id; its
// cursor then leads to the other 4 and 3.
std::expected<std::string, NodeFailure> list_contributions_body(const engine::Handle& h, std::string filter_json,
                                                                std::optional<std::string> cursor_json,
                                                                int64_t limit) {
  auto filter = ng::contributions_filter_from_json(filter_json);
  if (!filter) return std::unexpected(ValueErrorText{"ContributionsFilter decode: " + filter.error().to_string()});
  std::optional<records::ListCursor> cursor;
  // No cursor means the first page. An empty string is still a cursor that was given and goes to
  // the decoder.
  if (cursor_json) {
    auto c = records::list_cursor_from_json(*cursor_json);
    if (!c) return std::unexpected(ValueErrorText{"ListCursor decode: " + c.error().to_string()});
    cursor = std::move(*c);
  }
  // The limit is passed on as it came, neither clamped nor given a default here.
  auto page = ng::list_contributions(h.backend, *filter, cursor, limit);
  if (!page) return std::unexpected(std::move(page.error()));
  return ng::contribution_page_json(*page);
}

}  // namespace

std::vector<PyMethodDef> engine_node_contribution_methods() {
  // Both bodies return typed results, so neither row states a Python type by hand. The signature
  // and cursor shapes are spliced in as adjacent string literals.
  return {
      RODAD_METHOD(Engine, nuvranode_put_contribution, "$self, envelope_json",
                   "Verify one signed contribution (trust gate, the author's Ed25519 signature over its canonical "
                   "form, its UUID id and subject kind) and append it. None, or raises; a repeated id is Conflict."
                   "\n\nenvelope_json: a ContributionEnvelope object — required: contribution_id, contribution_type, "
                   "author_id, subject (a Cell: domain, language, subject?), payload, " RODAD_NODE_SIGNATURE_SHAPE ", "
                   "submitted_at; optional: witness_set (a WitnessSet: witnesses, diversity_proof).",
                   put_contribution_body, checked),
      RODAD_METHOD(Engine, nuvranode_list_contributions, "$self, filter_json, cursor_json, limit",
                   "One page of stored contributions, newest submitted_at first (ties by id, descending), under the "
                   "filter (\"{}\" for all), below the cursor of the previous page, at most `limit` (1 to 10000), as "
                   "{\"items\":[...],\"next_cursor\":...}."
                   "\n\nfilter_json: a ContributionsFilter object — optional: contribution_type, domain, language, "
                   "subject_kind, author_id, is_canonical, priority, authority_class, kind. "
                   "Other members are ignored: a misspelt one filters nothing." RODAD_CURSOR_SHAPE,
                   list_contributions_body, checked),
  };
}

}  // namespace rodad::ffi
