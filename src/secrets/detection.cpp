#include "secrets/detection.h"

#include <algorithm>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "crypto/hmac.h"
#include "crypto/uuid.h"
#include "logging/log.h"
#include "secrets/pattern.h"
#include "secrets/steps.h"

namespace rodad::secrets {
namespace {

namespace se = errors::secrets;
using namespace steps;

constexpr std::string_view kServiceTarget = "rodad_ovizara::secrets::service";

constexpr ClaimLabels kClaimLabels{"try_claim_secret insert", "try_claim_secret conflict-recovery",
                                   "try_claim_secret conflict-recovery"};
constexpr ClaimLabels kDetectedLabels{"store_detected_secret insert", "store_detected_secret readback",
                                      "store_detected_secret conflict-recovery"};

SecretsError invalid(std::string text) { return se::InvalidArgument{std::move(text)}; }

std::expected<crypto::Uuid, SecretsError> uuid_of_row(const SecretReference& ref) {
  auto id = crypto::uuid_parse(ref.uuid);
  if (!id) return std::unexpected(SecretsError(se::Internal{"uuid parse: " + id.error()}));
  return *id;
}

// Everything a claimed row needs before its database step: the content HMAC and the sealed value
// under the active master key. No lock or client is held while the key derivation runs.
std::expected<NewClaimedSecret, SecretsError> prepare_claim(SecretsStore& s, std::string_view value) {
  auto key = active_master_key(s);
  if (!key) return std::unexpected(key.error());
  const auto tag = crypto::hmac_sha256(key->bytes.view(), crypto::as_bytes(value));
  NewClaimedSecret n;
  n.secret_uuid = crypto::uuid_v4();
  auto sealed = seal_value(key->bytes.view(), crypto::as_bytes(value));
  if (!sealed) return std::unexpected(sealed.error());
  n.encrypted_value = std::move(sealed->ciphertext);
  n.key_ref = key->row.key_ref;
  n.salt = std::move(sealed->salt);
  n.nonce = std::move(sealed->nonce);
  n.content_hmac.assign(tag.begin(), tag.end());
  return n;
}

std::expected<void, SecretsError> no_nul_in(std::string_view name, const std::vector<std::string>& texts) {
  for (const auto& t : texts)
    if (auto ok = no_nul(name, t); !ok) return ok;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Matching

struct Match {
  std::size_t begin;
  std::size_t end;
  std::size_t pattern;
};

// Where matches of several patterns overlap, the longest wins (then the earliest, then the
// pattern listed first); the matches kept never overlap, so no placeholder cuts into another.
std::vector<Match> resolve_overlaps(std::vector<Match> matches) {
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    const std::size_t la = a.end - a.begin, lb = b.end - b.begin;
    if (la != lb) return la > lb;
    if (a.begin != b.begin) return a.begin < b.begin;
    return a.pattern < b.pattern;
  });
  std::map<std::size_t, std::size_t> taken;  // begin -> end of the matches kept
  std::vector<Match> kept;
  for (const Match& m : matches) {
    auto after = taken.lower_bound(m.begin);
    if (after != taken.end() && after->first < m.end) continue;
    if (after != taken.begin() && std::prev(after)->second > m.begin) continue;
    taken.emplace(m.begin, m.end);
    kept.push_back(m);
  }
  std::sort(kept.begin(), kept.end(), [](const Match& a, const Match& b) {
    return a.pattern != b.pattern ? a.pattern < b.pattern : a.begin < b.begin;
  });
  return kept;
}

// The working text: plain runs and the placeholders written into it. A value is replaced only
// inside plain runs, so a placeholder is never rewritten.
struct Piece {
  std::string text;
  bool placeholder = false;
};

void replace_everywhere(std::vector<Piece>& pieces, std::string_view value, const std::string& placeholder) {
  std::vector<Piece> out;
  out.reserve(pieces.size());
  for (Piece& p : pieces) {
    if (p.placeholder || p.text.find(value) == std::string::npos) {
      out.push_back(std::move(p));
      continue;
    }
    std::size_t from = 0;
    for (std::size_t at; (at = p.text.find(value, from)) != std::string::npos; from = at + value.size()) {
      if (at > from) out.push_back({p.text.substr(from, at - from), false});
      out.push_back({placeholder, true});
    }
    if (from < p.text.size()) out.push_back({p.text.substr(from), false});
  }
  pieces = std::move(out);
}

}  // namespace

std::expected<FilterConfig, SecretsError> get_filter_config(const Backend& b) {
  auto row = store_of(b)->global_filter_config();
  if (!row) return std::unexpected(row.error());
  if (!*row) return default_filter_config(time::now());
  return std::move(**row);
}

std::expected<FilterUpdateResult, SecretsError> update_filter_config(const Backend& b,
                                                                     const FilterUpdateRequest& request,
                                                                     std::string_view accessor) {
  if (auto ok = no_nul("config_id", request.config_id); !ok) return std::unexpected(ok.error());
  if (auto ok = accessor_ok(accessor); !ok) return std::unexpected(ok.error());
  if (holds_nul(request.new_config)) return std::unexpected(invalid("new_config holds a NUL character"));
  return store_of(b)->upsert_filter_config(request.config_id, request.new_config, accessor);
}

std::expected<ClaimResult, SecretsError> try_claim_secret(const Backend& b, std::string_view value,
                                                          std::string_view description, SensitivityLevel sensitivity,
                                                          const std::vector<std::string>& actions,
                                                          std::string_view accessor) {
  if (auto ok = no_nul("description", description); !ok) return std::unexpected(ok.error());
  if (auto ok = no_nul_in("auto_decapsulate_for_actions", actions); !ok) return std::unexpected(ok.error());
  if (auto ok = accessor_ok(accessor); !ok) return std::unexpected(ok.error());
  auto s = store_of(b);
  auto n = prepare_claim(*s, value);
  if (!n) return std::unexpected(n.error());
  n->description = std::string(description);
  n->sensitivity = sensitivity;
  n->detected_pattern = "manual";
  n->actions = actions;

  auto claimed = s->insert_claimed_secret(*n, kClaimLabels);
  if (!claimed) {
    if (claimed.error().audit_failure)
      audit(*s, access_log_entry_with_label(entry(accessor, AccessLogOperation::store), description), false,
            claimed.error().error.message());
    return std::unexpected(std::move(claimed.error().error));
  }
  // A fresh random identifier that is taken already is as good as a failed insert.
  if (claimed->row == ClaimedRow::uuid_taken)
    return std::unexpected(SecretsError(
        se::Backend{fmt::format("{}: secret_uuid {} already in use", kClaimLabels.insert,
                                crypto::uuid_to_string(n->secret_uuid))}));
  auto id = uuid_of_row(claimed->ref);
  if (!id) return std::unexpected(id.error());
  const bool stored = claimed->row == ClaimedRow::inserted;
  const std::string purpose =
      fmt::format("try_claim_secret {}: {}", stored ? "stored" : "already_claimed", description);
  audit(*s, access_log_entry_with_label(entry(accessor, AccessLogOperation::store, *id), purpose), true);
  return ClaimResult{stored ? ClaimOutcome::stored : ClaimOutcome::already_claimed, std::move(claimed->ref)};
}

std::expected<FilteredText, SecretsError> process_incoming_text(const Backend& b, std::string_view text,
                                                                std::string_view source_message_id,
                                                                std::string_view accessor) {
  log::event(log::Level::debug, kServiceTarget, "process_incoming_text begin",
             {{"source_message_id", source_message_id}});
  if (auto ok = accessor_ok(accessor); !ok) return std::unexpected(ok.error());
  auto config = get_filter_config(b);
  if (!config) return std::unexpected(config.error());
  auto catalog = decode_catalog(config->config_value);
  if (!catalog)
    return std::unexpected(SecretsError(se::Internal{fmt::format("filter config patterns decode (config_id={}): {}",
                                                                 config->config_id, catalog.error().to_string())}));

  // Every pattern matches the text as it came in; the secrets of the patterns listed before one
  // that does not compile, or whose search reaches its limits, are still stored before that
  // failure is returned. A failed search never lets the text through unscanned.
  std::vector<Match> matches;
  std::optional<SecretsError> compile_error;
  for (std::size_t i = 0; i < catalog->size(); ++i) {
    const CatalogPattern& p = (*catalog)[i];
    auto re = Pattern::compile(p.regex);
    if (!re) {
      compile_error =
          se::Internal{fmt::format("filter pattern regex compile (description={}): {}", p.description, re.error())};
      break;
    }
    auto found = re->find_all(text);
    if (!found) {
      compile_error =
          se::Internal{fmt::format("filter pattern regex match (description={}): {}", p.description, found.error())};
      break;
    }
    for (const auto& m : *found) matches.push_back({m.begin, m.end, i});
  }

  // One claim per distinct value, owned by the first pattern that found it.
  struct Found {
    std::string_view value;
    std::size_t pattern;
  };
  std::vector<Found> values;
  for (const Match& m : resolve_overlaps(std::move(matches))) {
    const std::string_view value = text.substr(m.begin, m.end - m.begin);
    if (std::none_of(values.begin(), values.end(), [&](const Found& f) { return f.value == value; }))
      values.push_back({value, m.pattern});
  }
  FilteredText out;
  std::vector<std::string> placeholders;
  for (const Found& f : values) {
    const CatalogPattern& p = (*catalog)[f.pattern];
    auto claimed = try_claim_secret(b, f.value, p.description, p.sensitivity, p.auto_decapsulate_for_actions, accessor);
    if (!claimed) return std::unexpected(claimed.error());
    placeholders.push_back(secret_placeholder(claimed->ref));
    out.refs.push_back(std::move(claimed->ref));
  }
  if (compile_error) return std::unexpected(std::move(*compile_error));

  // Longer values first: a value that holds a shorter one gets its own placeholder whole.
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return values[a].value.size() > values[b].value.size(); });
  std::vector<Piece> pieces{{std::string(text), false}};
  for (const std::size_t i : order) replace_everywhere(pieces, values[i].value, placeholders[i]);
  out.text.reserve(text.size());
  for (const Piece& p : pieces) out.text += p.text;

  const std::string count = std::to_string(out.refs.size());
  log::event(log::Level::debug, kServiceTarget, "process_incoming_text done",
             {{"source_message_id", source_message_id}, {"detected_count", count}});
  return out;
}

std::expected<ClaimResult, SecretsError> store_detected_secret(const Backend& b, const DetectedSecret& d,
                                                               std::string_view accessor) {
  if (d.secret_uuid.empty()) return std::unexpected(invalid("secret_uuid required"));
  auto caller_uuid = crypto::uuid_parse(d.secret_uuid);
  if (!caller_uuid) return std::unexpected(invalid("secret_uuid is not a valid UUID: " + caller_uuid.error()));
  if (d.value.empty()) return std::unexpected(invalid("value required"));
  if (d.detected_pattern.empty()) return std::unexpected(invalid("detected_pattern required"));
  if (d.description.empty()) return std::unexpected(invalid("description required"));
  for (const auto& [name, text] : {std::pair<std::string_view, std::string_view>{"description", d.description},
                                   {"detected_pattern", d.detected_pattern},
                                   {"context_hint", d.context_hint.value_or("")},
                                   {"source_message_id", d.source_message_id.value_or("")}})
    if (auto ok = no_nul(name, text); !ok) return std::unexpected(ok.error());
  if (auto ok = accessor_ok(accessor); !ok) return std::unexpected(ok.error());
  if (auto ok = no_nul_in("auto_decapsulate_for_actions", d.auto_decapsulate_for_actions); !ok)
    return std::unexpected(ok.error());

  auto s = store_of(b);
  auto n = prepare_claim(*s, d.value);
  if (!n) return std::unexpected(n.error());
  n->secret_uuid = *caller_uuid;
  n->description = d.description;
  n->sensitivity = d.sensitivity;
  n->detected_pattern = d.detected_pattern;
  n->context_hint = d.context_hint;
  n->source_message_id = d.source_message_id;
  n->actions = d.auto_decapsulate_for_actions;
  n->manual_access_only = d.manual_access_only;

  const auto failed = [&](std::optional<crypto::Uuid> id, const SecretsError& e) {
    audit(*s, access_log_entry_with_label(entry(accessor, AccessLogOperation::store, id),
                                          fmt::format("store_detected_secret failed: {}", d.detected_pattern)),
          false, e.message());
  };
  auto claimed = s->insert_claimed_secret(*n, kDetectedLabels);
  if (!claimed) {
    if (claimed.error().audit_failure) failed(std::nullopt, claimed.error().error);
    return std::unexpected(std::move(claimed.error().error));
  }
  if (claimed->row == ClaimedRow::uuid_taken) {
    SecretsError e = invalid(fmt::format("secret_uuid {} already in use for a different plaintext", d.secret_uuid));
    failed(*caller_uuid, e);
    return std::unexpected(std::move(e));
  }
  const bool stored = claimed->row == ClaimedRow::inserted;
  crypto::Uuid logged = *caller_uuid;
  if (!stored) {
    auto id = uuid_of_row(claimed->ref);
    if (!id) return std::unexpected(id.error());
    logged = *id;
  }
  const std::string purpose =
      fmt::format("store_detected_secret {}: {}", stored ? "stored" : "already_claimed", d.detected_pattern);
  audit(*s, access_log_entry_with_label(entry(accessor, AccessLogOperation::store, logged), purpose), true);
  return ClaimResult{stored ? ClaimOutcome::stored : ClaimOutcome::already_claimed, std::move(claimed->ref)};
}

std::expected<std::string, SecretsError> decapsulate(const Backend& b, std::string_view, const json::Value&,
                                                     const DecapsulationContext&) {
  // Callers match on these texts to learn that the pipeline is not there yet.
  if (b.kind == store::BackendKind::postgres)
    return std::unexpected(
        SecretsError(se::Internal{"decapsulate_secrets_in_parameters requires v0.6.2 pipeline orchestration"}));
  return std::unexpected(SecretsError(se::Internal{
      "v0.9.3 SQLite: pipeline orchestration deferred to v0.9.x.y; matches postgres v0.6.1-α5 stub behavior"}));
}

}  // namespace rodad::secrets
