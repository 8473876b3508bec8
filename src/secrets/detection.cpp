#include "secrets/detection.h"

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "crypto/hmac.h"
#include "crypto/uuid.h"
#include "json/decode.h"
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
// under the active master key; or, when a row holds the plaintext already, that row, for which
// nothing is sealed (the key derivation is the cost of a claim). No lock or client is held while
// the key derivation runs; a writer that stores the plaintext meanwhile is met by the insert.
// A fresh identifier and `value` sealed under `key`, into the claim `n`.
std::expected<void, SecretsError> seal_claim(const ActiveKey& key, std::string_view value, NewClaimedSecret& n) {
  n.secret_uuid = crypto::uuid_v4();
  auto sealed = seal_value(key.bytes.view(), crypto::as_bytes(value));
  if (!sealed) return std::unexpected(sealed.error());
  n.encrypted_value = std::move(sealed->ciphertext);
  n.key_ref = key.row.key_ref;
  n.salt = std::move(sealed->salt);
  n.nonce = std::move(sealed->nonce);
  return {};
}

struct PreparedClaim {
  NewClaimedSecret row;
  std::optional<SecretReference> stored;
};
std::expected<PreparedClaim, SecretsError> prepare_claim(SecretsStore& s, std::string_view value,
                                                         const ClaimLabels& labels) {
  auto key = active_master_key(s);
  if (!key) return std::unexpected(key.error());
  const auto tag = crypto::hmac_sha256(key->bytes.view(), crypto::as_bytes(value));
  PreparedClaim out;
  NewClaimedSecret& n = out.row;
  n.content_hmac.assign(tag.begin(), tag.end());
  // A lookup that fails only costs the derivation: the insert still decides, and fails as it
  // would have.
  if (auto stored = s.claimed_secret(n.content_hmac, labels.recovery); stored && *stored) {
    out.stored = std::move(*stored);
    return out;
  }
  if (auto sealed = seal_claim(*key, value, n); !sealed) return std::unexpected(sealed.error());
  return out;
}

// A claim prepared and inserted: `claimed` is empty when the plaintext was stored already (the
// prepared claim's `stored`). When a re-encryption retired the key the claim was sealed under
// before its insert, it is sealed again holding the key active now against the next switch (a
// switch under way waited for), so that a switcher that never stops cannot keep it out.
struct ClaimAttempt {
  PreparedClaim prepared;
  std::optional<std::expected<ClaimedSecret, ClaimFailure>> claimed;
};
template <class Fill>
std::expected<ClaimAttempt, SecretsError> claim_under_active_key(SecretsStore& s, std::string_view value,
                                                                 const ClaimLabels& labels, Fill&& fill) {
  auto prepared = prepare_claim(s, value, labels);
  if (!prepared) return std::unexpected(prepared.error());
  if (prepared->stored) return ClaimAttempt{std::move(*prepared), std::nullopt};
  fill(prepared->row);
  auto claimed = s.insert_claimed_secret(prepared->row, labels);
  if (!claimed || claimed->row != ClaimedRow::key_retired) return ClaimAttempt{std::move(*prepared), std::move(claimed)};
  PreparedClaim held;
  auto again = s.insert_claimed_secret_under_active(
      [&](const ActiveKeyRow& row) -> std::expected<NewClaimedSecret, SecretsError> {
        auto key = active_key_of(row);
        if (!key) return std::unexpected(key.error());
        held.row = {};
        const auto tag = crypto::hmac_sha256(key->bytes.view(), crypto::as_bytes(value));
        held.row.content_hmac.assign(tag.begin(), tag.end());
        if (auto sealed = seal_claim(*key, value, held.row); !sealed) return std::unexpected(sealed.error());
        fill(held.row);
        return held.row;
      },
      labels);
  // The held claim cannot meet a retired key; a store that answers so anyway is told as a miss.
  if (again && again->row == ClaimedRow::key_retired)
    return std::unexpected(key_kept_retiring(held.row.key_ref, 2));
  return ClaimAttempt{std::move(held), std::move(again)};
}

// The outcome of a claim that found its plaintext stored, with its access-log row.
std::expected<ClaimResult, SecretsError> already_claimed(SecretsStore& s, std::string_view accessor,
                                                         std::string_view purpose, SecretReference ref) {
  auto id = uuid_of_row(ref);
  if (!id) return std::unexpected(id.error());
  audit(s, access_log_entry_with_label(entry(accessor, AccessLogOperation::store, *id), purpose), true);
  return ClaimResult{ClaimOutcome::already_claimed, std::move(ref)};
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

// A run of text that one or more matches cover; overlapping matches make one span, so that no
// byte any pattern matched is left outside a placeholder.
struct Span {
  std::size_t begin;
  std::size_t end;
  std::vector<std::size_t> patterns;  // of the matches it joins, ascending, each once
};

std::vector<Span> merge_overlaps(std::vector<Match> matches) {
  std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.pattern < b.pattern;
  });
  std::vector<Span> spans;
  for (const Match& m : matches) {
    if (spans.empty() || m.begin >= spans.back().end)
      spans.push_back({m.begin, m.end, {}});
    else
      spans.back().end = std::max(spans.back().end, m.end);
    spans.back().patterns.push_back(m.pattern);
  }
  for (Span& s : spans) {
    std::sort(s.patterns.begin(), s.patterns.end());
    s.patterns.erase(std::unique(s.patterns.begin(), s.patterns.end()), s.patterns.end());
  }
  return spans;
}

// What a secret found by several patterns is stored with: the description of the one listed
// first, the highest sensitivity of them all and only the actions that every one of them allows,
// so that joining a secret to another never makes it easier to reach.
struct ClaimTerms {
  const CatalogPattern* first;
  SensitivityLevel sensitivity;
  std::vector<std::string> actions;
};

ClaimTerms claim_terms(const std::vector<CatalogPattern>& catalog, const std::vector<std::size_t>& patterns) {
  const CatalogPattern& first = catalog[patterns.front()];
  ClaimTerms t{&first, first.sensitivity, first.auto_decapsulate_for_actions};
  for (const std::size_t i : patterns) {
    const CatalogPattern& p = catalog[i];
    t.sensitivity = std::max(t.sensitivity, p.sensitivity);
    std::erase_if(t.actions, [&](const std::string& a) {
      return std::find(p.auto_decapsulate_for_actions.begin(), p.auto_decapsulate_for_actions.end(), a) ==
             p.auto_decapsulate_for_actions.end();
    });
  }
  return t;
}

SecretsError compile_failure(const CatalogPattern& p, std::string_view reason, bool on_write) {
  std::string text = fmt::format("filter pattern regex compile (description={}): {}", p.description, reason);
  if (on_write) return invalid(std::move(text));
  return se::Internal{std::move(text)};
}

// Refuses a "global" configuration that detection could not work with: one that is not an
// object, names other members but no catalogue (a misspelt "patterns" would silently detect
// nothing), holds a catalogue that does not decode, or an expression that does not compile.
// Members beside the catalogue are kept as given; detection reads none of them.
std::expected<void, SecretsError> check_filter_config(std::string_view config_id, const json::Value& value) {
  const auto refused = [&](std::string_view reason) {
    return std::unexpected(invalid(fmt::format("filter config decode (config_id={}): {}", config_id, reason)));
  };
  if (!value.is_object()) return refused(json::invalid_type(value, "a map", json::Origin::tree).to_string());
  if (!value.find("patterns"))
    for (const auto& [key, member] : value.members())
      if (key != "version")
        return refused(fmt::format("unknown field `{}`, expected `patterns` or `version`", key));
  auto catalog = decode_catalog(value);
  if (!catalog)
    return std::unexpected(invalid(fmt::format("filter config patterns decode (config_id={}): {}", config_id,
                                               catalog.error().to_string())));
  // Counted before anything is compiled: a catalogue beyond the bound would only push the one in
  // force out of the cache.
  if (catalog->size() > CATALOG_MAX_PATTERNS)
    return refused(fmt::format("the catalogue holds {} patterns, more than the {} a scan keeps compiled",
                               catalog->size(), CATALOG_MAX_PATTERNS));
  // The cache keeps one program per distinct expression, and charges it with its text.
  std::size_t program_bytes = 0;
  std::set<std::string_view> counted;
  for (const CatalogPattern& p : *catalog) {
    auto re = Pattern::compile_cached(p.regex);
    if (!re) return std::unexpected(compile_failure(p, re.error(), true));
    if (counted.insert(p.regex).second) program_bytes += p.regex.size() + re->program_bytes();
  }
  if (program_bytes > CATALOG_MAX_PROGRAM_BYTES)
    return refused(fmt::format("the catalogue compiles to {} bytes, more than the {} a scan keeps compiled",
                               program_bytes, CATALOG_MAX_PROGRAM_BYTES));
  return {};
}

// The distinct values one scan may claim: each new one costs a key derivation, so a text of many
// distinct matches would otherwise hold the call for minutes.
constexpr std::size_t kMaxValuesPerScan = 64;

// The text with each span replaced by the placeholder of its value, then every other occurrence
// of a claimed value in the text that came in, longest value first, where it overlaps no
// placeholder: a value found once is gone wherever it stands.
std::string replace_claimed(std::string_view text, const std::vector<Span>& spans,
                            const std::vector<std::size_t>& value_of_span, const std::vector<std::string_view>& values,
                            const std::vector<std::string>& placeholders) {
  struct Hole {
    std::size_t begin;
    std::size_t end;
    std::size_t value;
  };
  std::vector<Hole> holes;
  for (std::size_t i = 0; i < spans.size(); ++i) holes.push_back({spans[i].begin, spans[i].end, value_of_span[i]});
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return values[a].size() > values[b].size(); });
  for (const std::size_t v : order) {
    const std::string_view value = values[v];
    if (value.empty()) continue;
    std::sort(holes.begin(), holes.end(), [](const Hole& a, const Hole& b) { return a.begin < b.begin; });
    std::vector<Hole> found;
    std::size_t next = 0;  // the first hole that may end after the occurrence's start
    for (std::size_t at = text.find(value); at != std::string_view::npos; at = text.find(value, at)) {
      const std::size_t end = at + value.size();
      while (next < holes.size() && holes[next].end <= at) ++next;
      if (next < holes.size() && holes[next].begin < end) {
        at = holes[next].end;
        continue;
      }
      found.push_back({at, end, v});
      at = end;
    }
    holes.insert(holes.end(), found.begin(), found.end());
  }
  std::sort(holes.begin(), holes.end(), [](const Hole& a, const Hole& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const Hole& h : holes) {
    out.append(text.substr(at, h.begin - at));
    out += placeholders[h.value];
    at = h.end;
  }
  out.append(text.substr(at));
  return out;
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
  if (auto ok = id_ok("config_id", request.config_id); !ok) return std::unexpected(ok.error());
  if (auto ok = accessor_ok(accessor); !ok) return std::unexpected(ok.error());
  if (holds_nul(request.new_config)) return std::unexpected(invalid("new_config holds a NUL character"));
  // Detection reads only "global"; a configuration under another id is stored as given.
  if (request.config_id == GLOBAL_FILTER_CONFIG)
    if (auto ok = check_filter_config(request.config_id, request.new_config); !ok) return std::unexpected(ok.error());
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
  auto attempt = claim_under_active_key(*s, value, kClaimLabels, [&](NewClaimedSecret& n) {
    n.description = std::string(description);
    n.sensitivity = sensitivity;
    n.detected_pattern = "manual";
    n.actions = actions;
  });
  if (!attempt) return std::unexpected(attempt.error());
  const auto already = [&](SecretReference ref) {
    return already_claimed(*s, accessor, fmt::format("try_claim_secret already_claimed: {}", description),
                           std::move(ref));
  };
  if (!attempt->claimed) return already(std::move(*attempt->prepared.stored));
  NewClaimedSecret* n = &attempt->prepared.row;
  auto& claimed = *attempt->claimed;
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
  if (claimed->row != ClaimedRow::inserted) return already(std::move(claimed->ref));
  auto id = uuid_of_row(claimed->ref);
  if (!id) return std::unexpected(id.error());
  audit(*s, access_log_entry_with_label(entry(accessor, AccessLogOperation::store, *id),
                                        fmt::format("try_claim_secret stored: {}", description)),
        true);
  return ClaimResult{ClaimOutcome::stored, std::move(claimed->ref)};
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

  // Every pattern matches the text as it came in, all of them under one work budget; the secrets
  // of the patterns listed before one that does not compile are still stored before that failure
  // is returned. A budget that runs out refuses the text as the caller's before anything is
  // stored: the matching is done before the first claim, and a smaller text gets a larger share of
  // the budget a byte. A failed search never lets the text through.
  std::vector<Match> matches;
  std::optional<SecretsError> failure;
  const std::uint64_t full_budget = scan_work_budget(text.size(), catalog->size());
  std::uint64_t budget = full_budget;
  for (std::size_t i = 0; i < catalog->size(); ++i) {
    const CatalogPattern& p = (*catalog)[i];
    auto re = Pattern::compile_cached(p.regex);
    if (!re) {
      failure = compile_failure(p, re.error(), false);
      break;
    }
    auto found = re->find_all(text, budget);
    if (!found && found.error() == Pattern::FindError::budget_exhausted)
      return std::unexpected(invalid(fmt::format(
          "filter pattern regex match (description={}): work budget of the scan exhausted ({} steps for a text of {} "
          "bytes); nothing was stored; send the text in parts",
          p.description, full_budget, text.size())));
    if (!found) {
      failure = se::Internal{fmt::format("filter pattern regex match (description={}): fault in the matcher",
                                         p.description)};
      break;
    }
    for (const auto& m : *found) matches.push_back({m.begin, m.end, i});
  }

  // One claim per distinct value, in the order of its first occurrence, on the terms of every
  // pattern that matched it anywhere.
  const std::vector<Span> spans = merge_overlaps(std::move(matches));
  struct Found {
    std::string_view value;
    std::vector<std::size_t> patterns;
  };
  std::vector<Found> values;
  std::unordered_map<std::string_view, std::size_t> index_of;
  std::vector<std::size_t> value_of_span;
  value_of_span.reserve(spans.size());
  for (const Span& sp : spans) {
    const std::string_view value = text.substr(sp.begin, sp.end - sp.begin);
    const auto [it, fresh] = index_of.try_emplace(value, values.size());
    if (fresh) values.push_back(Found{value, {}});
    Found& f = values[it->second];
    f.patterns.insert(f.patterns.end(), sp.patterns.begin(), sp.patterns.end());
    value_of_span.push_back(it->second);
  }
  if (values.size() > kMaxValuesPerScan)
    return std::unexpected(invalid(fmt::format(
        "filter scan: {} distinct values matched, more than the {} one scan may claim; nothing was stored; send the "
        "text in parts",
        values.size(), kMaxValuesPerScan)));
  FilteredText out;
  std::vector<std::string> placeholders;
  for (Found& f : values) {
    std::sort(f.patterns.begin(), f.patterns.end());
    f.patterns.erase(std::unique(f.patterns.begin(), f.patterns.end()), f.patterns.end());
    const ClaimTerms t = claim_terms(*catalog, f.patterns);
    auto claimed = try_claim_secret(b, f.value, t.first->description, t.sensitivity, t.actions, accessor);
    if (!claimed) return std::unexpected(claimed.error());
    placeholders.push_back(secret_placeholder(claimed->ref));
    out.refs.push_back(std::move(claimed->ref));
  }
  if (failure) return std::unexpected(std::move(*failure));

  std::vector<std::string_view> claimed;
  for (const Found& f : values) claimed.push_back(f.value);
  out.text = replace_claimed(text, spans, value_of_span, claimed, placeholders);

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
  // The list holds views only: the texts value_or makes must outlive the loop, not the list's
  // initialiser.
  const std::string context_hint = d.context_hint.value_or("");
  const std::string source_message_id = d.source_message_id.value_or("");
  for (const auto& [name, text] : {std::pair<std::string_view, std::string_view>{"description", d.description},
                                   {"detected_pattern", d.detected_pattern},
                                   {"context_hint", context_hint},
                                   {"source_message_id", source_message_id}})
    if (auto ok = no_nul(name, text); !ok) return std::unexpected(ok.error());
  // The two texts the secrets table indexes.
  for (const auto& [name, text] : {std::pair<std::string_view, std::string_view>{"detected_pattern", d.detected_pattern},
                                   {"source_message_id", source_message_id}})
    if (auto ok = id_ok(name, text); !ok) return std::unexpected(ok.error());
  if (auto ok = accessor_ok(accessor); !ok) return std::unexpected(ok.error());
  if (auto ok = no_nul_in("auto_decapsulate_for_actions", d.auto_decapsulate_for_actions); !ok)
    return std::unexpected(ok.error());

  auto s = store_of(b);
  auto attempt = claim_under_active_key(*s, d.value, kDetectedLabels, [&](NewClaimedSecret& n) {
    n.secret_uuid = *caller_uuid;
    n.description = d.description;
    n.sensitivity = d.sensitivity;
    n.detected_pattern = d.detected_pattern;
    n.context_hint = d.context_hint;
    n.source_message_id = d.source_message_id;
    n.actions = d.auto_decapsulate_for_actions;
    n.manual_access_only = d.manual_access_only;
  });
  if (!attempt) return std::unexpected(attempt.error());
  const auto already = [&](SecretReference ref) {
    return already_claimed(*s, accessor, fmt::format("store_detected_secret already_claimed: {}", d.detected_pattern),
                           std::move(ref));
  };
  if (!attempt->claimed) return already(std::move(*attempt->prepared.stored));

  const auto failed = [&](std::optional<crypto::Uuid> id, const SecretsError& e) {
    audit(*s, access_log_entry_with_label(entry(accessor, AccessLogOperation::store, id),
                                          fmt::format("store_detected_secret failed: {}", d.detected_pattern)),
          false, e.message());
  };
  auto& claimed = *attempt->claimed;
  if (!claimed) {
    if (claimed.error().audit_failure) failed(std::nullopt, claimed.error().error);
    return std::unexpected(std::move(claimed.error().error));
  }
  if (claimed->row == ClaimedRow::uuid_taken) {
    SecretsError e = invalid(fmt::format("secret_uuid {} already in use for a different plaintext", d.secret_uuid));
    failed(*caller_uuid, e);
    return std::unexpected(std::move(e));
  }
  if (claimed->row != ClaimedRow::inserted) return already(std::move(claimed->ref));
  audit(*s, access_log_entry_with_label(entry(accessor, AccessLogOperation::store, *caller_uuid),
                                        fmt::format("store_detected_secret stored: {}", d.detected_pattern)),
        true);
  return ClaimResult{ClaimOutcome::stored, std::move(claimed->ref)};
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
