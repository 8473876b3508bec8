// Method rows of community moderation: the engine's appointments of named moderators, their
// withdrawal and its moderation reports (signed attestations judged by every admission rule), and
// the reads of who moderates a community or a content item and whether a community may federate.
// The reads run the same admission functions on either back-end's directory.
#include "engine/delegations.h"
#include "engine/key_directory.h"
#include "engine/moderation.h"
#include "federation/admission/moderation.h"
#include "ffi/emit_ceremony.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"

namespace rodad::ffi {
namespace {

using errors::FederationError;
namespace adm = federation::admission;

// Both ids are IdText, so the compiler would not notice them swapped: the community comes first
// here, in emit_moderator_appointment and in the signature text of the method row. The
// attestation_id this returns is what remove_moderator_body later needs as its target, since a
// withdrawal names the appointment and not the duty.
std::expected<std::string, EmitFailure> add_moderator_body(const engine::Handle& h, IdText community_id,
                                                           IdText moderator_key_id, std::string duty) {
  // The lambda borrows the parameters by reference, which holds because ceremony hands back a
  // finished result before this function returns. Code that kept the lambda for later would read
  // destroyed strings.
  return ceremony(h, [&] {
    return engine::emit_moderator_appointment(h, community_id.value, moderator_key_id.value, duty);
  });
}

// The community and the duty do not change what is withdrawn: the withdrawal names the appointment.
std::expected<std::string, EmitFailure> remove_moderator_body(const engine::Handle& h, std::string,
                                                              IdText target_attestation_id, IdText moderator_key_id,
                                                              std::string) {
  // Only two of the four caller arguments reach the engine. Calls with ("c1", "a9", "k2",
  // "moderate") and ("c7", "a9", "k2", "other") both end in emit_withdraws(h, "a9", "k2"), so a
  // mismatched community or duty is not noticed here.
  return ceremony(h, [&] { return engine::emit_withdraws(h, target_attestation_id.value, moderator_key_id.value); });
}

// The duty is fixed by the report's dimension ("moderate"), whatever the caller passes.
std::expected<std::string, EmitFailure> file_moderation_body(const engine::Handle& h, std::string content_sha256,
                                                             std::string community_id, std::string,
                                                             std::string allegation_type) {
  // The unnamed third parameter keeps the duty's place in the Python signature; removing it would
  // shift allegation_type into that place. With allegation_type "spam" the report's dimension is
  // moderation:spam:v1, whatever duty was given.
  return ceremony(h, [&] { return engine::emit_moderation_report(h, content_sha256, community_id, allegation_type); });
}

// Reads sign nothing, so they go straight to the admission functions without ceremony and fail
// with FederationError instead of EmitFailure.
std::expected<std::string, FederationError> moderators_of_json_body(const engine::Handle& h,
                                                                    std::string community_key_id, std::string duty) {
  // The directory is held in a named local so that it stays valid through the query and the
  // building of the answer.
  const auto dir = engine::directory_of(h);
  auto named = adm::moderators_of(*dir, community_key_id, duty);
  // A failed lookup is passed on as an error and never turned into an empty array, which a caller
  // would read as a community without moderators.
  if (!named) return std::unexpected(std::move(named.error()));
  // The result is copied into a KeyIdSet because that is what the array writer is given; the two
  // duty-holder reads below pass their result on as it is.
  return adm::key_id_array_json(adm::KeyIdSet(named->begin(), named->end()));
}

// The key comes before the community here, while moderators_of_json takes the community first. All
// three arguments are plain strings, so a mix-up compiles.
std::expected<std::string, FederationError> is_named_moderator_json_body(const engine::Handle& h, std::string key_id,
                                                                         std::string community_id, std::string duty) {
  const auto dir = engine::directory_of(h);
  auto named = adm::is_named_moderator(*dir, key_id, community_id, duty);
  if (!named) return std::unexpected(std::move(named.error()));
  // The star matters: named alone tells only that the lookup succeeded, *named tells whether the
  // key is listed. A key that is not listed gives the text "false" and no error.
  return std::string(*named ? "true" : "false");
}

// Community-wide form of the duty-holder read. It looks at no content, so its answer can be
// narrower than that of duty_holders_for_content_json_body for the same community and duty.
std::expected<std::string, FederationError> duty_holders_for_community_json_body(const engine::Handle& h,
                                                                                 std::string community_id,
                                                                                 std::string duty) {
  const auto dir = engine::directory_of(h);
  auto holders = adm::duty_holders_for_community(*dir, community_id, duty);
  if (!holders) return std::unexpected(std::move(holders.error()));
  return adm::key_id_array_json(*holders);
}

// Adds the subjects of the scores attestations that bind the content to the community's own
// holders. If the community has k1 and such an attestation has subject k2, the array lists both.
std::expected<std::string, FederationError> duty_holders_for_content_json_body(const engine::Handle& h,
                                                                               std::string content_sha256,
                                                                               std::string community_id,
                                                                               std::string duty) {
  const auto dir = engine::directory_of(h);
  auto holders = adm::duty_holders_for_content(*dir, content_sha256, community_id, duty);
  if (!holders) return std::unexpected(std::move(holders.error()));
  return adm::key_id_array_json(*holders);
}

// A community that may not federate is an ordinary answer, told by the verdict's "admitted"
// member; the error side is left for a check that could not be carried out. Callers must therefore
// read the JSON and not take a normal return as permission.
std::expected<std::string, FederationError> check_no_moderator_federate_json_body(const engine::Handle& h,
                                                                                  std::string community_id) {
  const auto dir = engine::directory_of(h);
  return adm::no_moderator_federate_verdict(*dir, community_id);
}

}  // namespace

// The list ends without the all-null entry at which CPython stops reading a method table, so it is
// a part to be joined into a table and not one to register by itself.
std::vector<PyMethodDef> engine_moderation_methods() {
  // In each row the names in the signature text stand in the order of the body's parameters after
  // the handle, unnamed ones included, so the two must change together. PyMethodDef keeps pointers
  // to its name and doc text without copying them, which is why these are string literals.
  return {
      RODAD_METHOD(Engine, add_moderator, "$self, community_id, moderator_key_id, duty",
                   "Appoint moderator_key_id for duty in community_id as the engine's local identity: a signed "
                   "delegates_to of that one duty, with sub-delegation, bound to the community. Returns the new "
                   "attestation_id.",
                   add_moderator_body, checked),
      RODAD_METHOD(Engine, remove_moderator, "$self, community_id, target_attestation_id, moderator_key_id, duty",
                   "Withdraw the appointment target_attestation_id with a signed withdraws naming the moderator. "
                   "Returns the withdrawal's attestation_id: the one already stored (or kept until the "
                   "appointment comes) when the engine withdrew it before.",
                   remove_moderator_body, checked),
      RODAD_METHOD(Engine, file_moderation, "$self, content_sha256, community_id, duty, allegation_type",
                   "File a moderation report over the content in the community's name: a signed scores attestation "
                   "of dimension moderation:{allegation_type}:v1, admitted only when the engine's key holds "
                   "\"moderate\" over the community. Returns the new attestation_id.",
                   file_moderation_body, checked),
      RODAD_METHOD(Engine, moderators_of_json, "$self, community_key_id, duty",
                   "The community's named moderators for the duty (its steward-bound authority roots and the keys "
                   "they hand the duty to for this community), as a JSON array in byte order.",
                   moderators_of_json_body, checked),
      RODAD_METHOD(Engine, is_named_moderator_json, "$self, key_id, community_id, duty",
                   "\"true\" when moderators_of_json(community_id, duty) lists key_id, else \"false\".",
                   is_named_moderator_json_body, checked),
      RODAD_METHOD(Engine, duty_holders_for_community_json, "$self, community_id, duty",
                   "The community's steward-bound authority roots, as a JSON array in byte order.",
                   duty_holders_for_community_json_body, checked),
      RODAD_METHOD(Engine, duty_holders_for_content_json, "$self, content_sha256, community_id, duty",
                   "The subjects of the federation scores attestations binding the content, with the community's "
                   "duty holders, as a JSON array in byte order.",
                   duty_holders_for_content_json_body, checked),
      RODAD_METHOD(Engine, check_no_moderator_federate_json, "$self, community_id",
                   "Whether the community may federate (it has a live moderator, or is not held here), as the JSON "
                   "verdict {\"admitted\",\"community_known\"[,\"reason\"]}.",
                   check_no_moderator_federate_json_body, checked),
  };
}

}  // namespace rodad::ffi
