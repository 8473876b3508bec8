// Method rows of the cohort surface: the crypto tier of a cohort scope, and the group reads that
// answer uniformly over the four cohorts. The rows share one frame: after the engine guard the
// cohort token is parsed (an unknown token is ValueError with the refusal text, before any store
// access), the read runs on the engine's runtime with the interpreter lock released, and a
// directory error reaches Python as its kind token.
#include <variant>

#include "engine/key_directory.h"
#include "federation/directory/cohort.h"
#include "federation/records/key_record_json.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "json/writer.h"

namespace rodad::ffi {

namespace {

namespace cohort = federation::cohort;
using errors::FederationError;
// The directory's error comes first: the binding refuses a key id holding a NUL byte with the first
// alternative that has an invalid-argument kind, so the cohort reads answer it as the cohort writes
// do, in the federation family's form.
using CohortFailure = std::variant<FederationError, ValueErrorText>;

// Parses the cohort, runs `read` over the engine's directory and writes its value with `write`.
template <class Read, class Write>
std::expected<std::optional<std::string>, CohortFailure> cohort_read(const engine::Handle& h,
                                                                     std::string_view cohort_text, Read read,
                                                                     Write write) {
  auto c = cohort::parse_cohort(cohort_text);
  if (!c) return std::unexpected(ValueErrorText{std::move(c.error())});
  auto value = read(*engine::directory_of(h), *c);
  if (!value) return std::unexpected(std::move(value.error()));
  return write(*value);
}

template <class T>
std::optional<std::string> json_list(const std::vector<T>& items, void (*one)(json::Writer&, const T&)) {
  json::Writer w;
  w.begin_array();
  for (const auto& item : items) one(w, item);
  w.end_array();
  return w.take();
}

std::expected<std::optional<std::string>, CohortFailure> lookup_group_json_body(const engine::Handle& h,
                                                                                FreeText cohort_text,
                                                                                std::string group_key_id) {
  return cohort_read(
      h, cohort_text.value,
      [&](federation::FederationDirectory& dir, codec::Cohort c) { return cohort::lookup_group(dir, c, group_key_id); },
      [](const std::optional<codec::GroupRef>& g) -> std::optional<std::string> {
        if (!g) return std::nullopt;
        json::Writer w;
        cohort::write_group_ref_json(w, *g);
        return w.take();
      });
}

std::expected<std::optional<std::string>, CohortFailure> groups_of_json_body(const engine::Handle& h,
                                                                             FreeText cohort_text,
                                                                             std::string member_key_id) {
  return cohort_read(
      h, cohort_text.value,
      [&](federation::FederationDirectory& dir, codec::Cohort c) { return cohort::groups_of(dir, c, member_key_id); },
      [](const std::vector<codec::GroupRef>& refs) { return json_list(refs, cohort::write_group_ref_json); });
}

void write_roster_member(json::Writer& w, const cohort::RosterMember& m) {
  w.begin_object();
  w.key("key_id").string(m.key_id);
  w.key("joined_at").string(codec::timestamp_text(m.joined_at));
  if (m.role) w.key("role").string(*m.role);
  w.end_object();
}

void write_key_record(json::Writer& w, const codec::KeyRecord& k) { federation::encode(w, k); }

std::expected<std::optional<std::string>, CohortFailure> active_members_json_body(const engine::Handle& h,
                                                                                  FreeText cohort_text,
                                                                                  std::string group_key_id) {
  return cohort_read(
      h, cohort_text.value,
      [&](federation::FederationDirectory& dir, codec::Cohort c) {
        return cohort::active_members(dir, c, group_key_id);
      },
      [](const std::vector<cohort::RosterMember>& ms) { return json_list(ms, write_roster_member); });
}

std::expected<std::optional<std::string>, CohortFailure> active_member_keys_json_body(const engine::Handle& h,
                                                                                      FreeText cohort_text,
                                                                                      std::string group_key_id) {
  return cohort_read(
      h, cohort_text.value,
      [&](federation::FederationDirectory& dir, codec::Cohort c) {
        return cohort::active_member_keys(dir, c, group_key_id);
      },
      [](const std::vector<codec::KeyRecord>& ks) { return json_list(ks, write_key_record); });
}

// Answers without the engine: the tier is a fixed table, so it holds on a closed engine too.
std::string scope_crypto_tier_body(EngineObject*, std::string cohort_scope, std::optional<std::string> cohort_subkind) {
  std::optional<std::string_view> subkind;
  if (cohort_subkind) subkind = *cohort_subkind;
  return std::string(cohort::crypto_tier(cohort_scope, subkind));
}

}  // namespace

std::vector<PyMethodDef> engine_cohort_methods() {
  return {
      RODAD_METHOD(Engine, cohort_scope_crypto_tier, "$self, cohort_scope, cohort_subkind=None",
                   "The at-rest crypto tier of a cohort scope: \"invisible_encrypted\" for self and family, "
                   "\"community_dek\" for community and affiliations (\"plaintext\" with the sub-kind "
                   "\"infrastructure\"), \"plaintext\" for every other scope. Needs no open engine.",
                   scope_crypto_tier_body, unchecked),
      RODAD_METHOD(Engine, cohort_lookup_group_json, "$self, cohort, group_key_id",
                   "The group the key id names in the cohort as a JSON object (an affiliations group is its "
                   "community and says \"community\"), or None.",
                   lookup_group_json_body, checked),
      RODAD_METHOD(Engine, cohort_groups_of_json, "$self, cohort, member_key_id",
                   "A JSON array of the cohort's groups whose active roster holds the key (for self: the identity "
                   "the occurrence key belongs to).",
                   groups_of_json_body, checked),
      RODAD_METHOD(Engine, cohort_active_members_json, "$self, cohort, group_key_id",
                   "The group's active roster as a JSON array of members (for self: the identity's unrevoked "
                   "occurrences, the device class as role).",
                   active_members_json_body, checked),
      RODAD_METHOD(Engine, cohort_active_member_keys_json, "$self, cohort, group_key_id",
                   "The stored key record of every active member, in roster order; a member without a key record "
                   "is ValueError \"federation_invalid_argument\".",
                   active_member_keys_json_body, checked),
  };
}

}  // namespace rodad::ffi
