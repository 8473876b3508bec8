/*
 * Turns database rows into the directory's key records, attestations, leases and canonical
 * withdrawals, with a SQLite and a PostgreSQL decoder for each. A decoder reads its columns by
 * name one after another and returns the first failure as text, so a caller gets either a filled
 * record or a message. Key rows bend that rule: a validity window that fails to read is noted in
 * the record, and a listing is then passed through a filter that logs and drops such rows. Small
 * shared helpers hold the rules common to both dialects, so that a stored value means the same in
 * either. Two time formatters and the bounds of a prefix search supply texts for the stores. No
 * state is kept between calls.
 */
#include "federation/directory/rows.h"

#include <fmt/format.h>

#include "common/time.h"
#include "crypto/encoding.h"
#include "federation/records/key_record_json.h"
#include "logging/log.h"

namespace rodad::federation {

// The length of this form varies, yet byte order still follows time: '+' sorts below '.' and below
// the digits, so "05+00:00" comes before "05.120+00:00", and that before "05.120500+00:00".
std::string store_time_text(Instant t) { return time::format_rfc3339(t, time::Suffix::plus_zero, time::Fraction::grouped); }
// The fixed six digits matter because 'Z' sorts above '.' and the digits: with the fraction left
// out, "05Z" would sort after "05.100000Z". Anything finer than a microsecond is not kept in the
// text.
std::string lease_time_text(Instant t) { return time::format_rfc3339(t, time::Suffix::z, time::Fraction::micros); }

namespace {

// The header spells this type out as std::expected<T, std::string>; the alias names the same type,
// so the definitions below match those declarations.
template <class T>
using Text = std::expected<T, std::string>;

// SQLite readers' failures as text.
template <class T>
Text<T> sq(std::expected<T, codec::SqliteError> r) {
  // Flattening the error to text here lets both dialects' decoders share one error type, which
  // ROW_TRY relies on to pass a failure on unchanged.
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}
// Adds the column's name to the codec's error, as in "decode column tier: ...". Nullable columns
// are asked for as std::optional<T>, so that NULL is a value and not a failure.
template <class T>
Text<T> pg(const codec::PgRow& row, std::string_view column) {
  auto v = codec::pg_value<T>(row, column);
  if (!v) return std::unexpected(fmt::format("decode column {}: {}", column, v.error()));
  return std::move(*v);
}

// Expands to several statements and declares both `var` and `var_read` in the current scope. It
// therefore needs braces under an `if`, and a name not yet used in that scope. The enclosing
// function must return a std::expected whose error is a std::string. `expr` is evaluated once.
#define ROW_TRY(var, expr)                                       \
  auto var##_read = (expr);                                      \
  if (!var##_read) return std::unexpected(std::move(var##_read.error())); \
  auto var = std::move(*var##_read)

// All or nothing: NULL, text that is not JSON, and JSON that is not an array of strings each give
// an empty list.
std::vector<std::string> roles_from_text(const std::optional<std::string>& text) {
  if (!text) return {};
  auto v = json::parse(*text);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> roles;
  for (const auto& item : v->items()) {
    // One bad element discards the roles already collected: ["a", 1] reads as no roles, not as "a"
    // alone.
    if (!item.is_string()) return {};
    roles.push_back(item.as_string());
  }
  return roles;
}

// NULL, unparsable JSON and JSON that does not deserialize as signatures all end as an empty list,
// so the caller cannot tell damage from absence. Both dialects hand the column over as text and
// share this rule.
std::vector<codec::ScrubSig> scrubs_from_text(const std::optional<std::string>& text) {
  if (!text) return {};
  auto v = json::parse(*text);
  if (!v) return {};
  auto sigs = deserialize_scrub_sig(*v, Origin::tree);
  if (!sigs) return {};
  return std::move(*sigs);
}

// A window end that does not read leaves the row in force at no instant, for that reason alone:
// the rest of the row, and the other rows a read returns, are read as they are.
// The window's fields then hold one of no length, so that a reader of them alone finds the row in
// force at no instant either.
void read_window(KeyRecord& r, Text<Instant> from, Text<std::optional<Instant>> until) {
  // Both ends arrive already read, as results and not through ROW_TRY, because a failure here must
  // not end the decoding. When both ends failed, the reason kept is that of `valid_from`.
  if (!from || !until) {
    r.window_unread = from ? until.error() : from.error();
    r.valid_from = Instant{};
    r.valid_until = Instant{};
    return;
  }
  r.valid_from = *from;
  r.valid_until = *until;
}

// NULL, an empty text and the word "unregistered" all mean no consent role, so callers have one
// absent case to test. Any other text is passed on as it is, without a check against known roles.
std::optional<std::string> consent_from(std::optional<std::string> role) {
  if (!role || role->empty() || *role == "unregistered") return std::nullopt;
  return role;
}

}  // namespace

// Success does not mean that the window was read: callers must look at `window_unread` or pass the
// rows through rows_whose_window_reads. The other required columns do fail the whole row.
Text<KeyRecord> key_record_from_sqlite(const codec::SqliteRow& row) {
  KeyRecord r;
  ROW_TRY(key_id, sq(row.text("key_id")));
  r.key_id = std::move(key_id);
  ROW_TRY(ed, sq(row.text("pubkey_ed25519_base64")));
  r.pubkey_ed25519_base64 = std::move(ed);
  ROW_TRY(ml, sq(row.opt_text("pubkey_ml_dsa_65_base64")));
  r.pubkey_ml_dsa_65_base64 = std::move(ml);
  ROW_TRY(alg, sq(row.text("algorithm")));
  r.algorithm = std::move(alg);
  ROW_TRY(itype, sq(row.text("identity_type")));
  r.identity_type = std::move(itype);
  ROW_TRY(iref, sq(row.text("identity_ref")));
  r.identity_ref = std::move(iref);
  read_window(r, sq(row.time("valid_from")), sq(row.opt_time("valid_until")));
  ROW_TRY(env, sq(row.text("registration_envelope")));
  // SQLite returns the envelope as text, so it is parsed here. Unlike the evidence below, an
  // envelope that does not parse fails the row.
  auto envelope = json::parse(env);
  if (!envelope) return std::unexpected(fmt::format("decode registration_envelope: {}", envelope.error().to_string()));
  r.registration_envelope = std::move(*envelope);
  ROW_TRY(hash, sq(row.blob("original_content_hash")));
  // The column holds raw bytes while the record carries the hash as hex text, two characters a
  // byte.
  r.original_content_hash = crypto::hex_encode(hash);
  ROW_TRY(sc, sq(row.text("scrub_signature_classical")));
  r.scrub_signature_classical = std::move(sc);
  ROW_TRY(sp, sq(row.opt_text("scrub_signature_pqc")));
  r.scrub_signature_pqc = std::move(sp);
  ROW_TRY(sk, sq(row.text("scrub_key_id")));
  r.scrub_key_id = std::move(sk);
  ROW_TRY(st, sq(row.time("scrub_timestamp")));
  r.scrub_timestamp = st;
  ROW_TRY(pc, sq(row.opt_time("pqc_completed_at")));
  r.pqc_completed_at = pc;
  ROW_TRY(rh, sq(row.text("vazariv_row_hash")));
  r.vazariv_row_hash = std::move(rh);
  ROW_TRY(roles, sq(row.opt_text("roles")));
  r.roles = roles_from_text(roles);
  ROW_TRY(evidence, sq(row.opt_text("attestation_evidence")));
  if (evidence) {
    // A parse failure is dropped on purpose: the field keeps its initial value and the row still
    // decodes. Only a failure to read the column itself, one line up, ends the decoding.
    if (auto v = json::parse(*evidence)) r.attestation_evidence = std::move(*v);
  }
  ROW_TRY(consent, sq(row.opt_text("consent_role")));
  r.consent_role = consent_from(std::move(consent));
  ROW_TRY(scrubs, sq(row.opt_text("additional_scrubs")));
  r.additional_scrubs = scrubs_from_text(scrubs);
  return r;
}

// Meant for a row with `window_unread` set; for any other row the reason is logged as an empty
// text.
void warn_window_unread(const KeyRecord& row) {
  log::warn("rodad_ovizara::federation", "key row read as none: its window does not parse",
            {{"key_id", row.key_id}, {"reason", row.window_unread.value_or("")}});
}

// Takes the list by value and filters it in place, so a caller can move its rows in. The rows kept
// stay in their order.
std::vector<KeyRecord> rows_whose_window_reads(std::vector<KeyRecord> rows) {
  std::erase_if(rows, [](const KeyRecord& row) {
    if (!row.window_unread) return false;
    // The predicate is applied once to each row, so each dropped row is logged exactly once.
    warn_window_unread(row);
    return true;
  });
  return rows;
}

// Follows the same rules as the SQLite decoder and fills the same fields. The difference lies in
// the column types: the codec delivers JSON, lists and times already decoded, so less parsing is
// done here.
Text<KeyRecord> key_record_from_pg(const codec::PgRow& row) {
  KeyRecord r;
  ROW_TRY(key_id, pg<std::string>(row, "key_id"));
  r.key_id = std::move(key_id);
  ROW_TRY(ed, pg<std::string>(row, "pubkey_ed25519_base64"));
  r.pubkey_ed25519_base64 = std::move(ed);
  ROW_TRY(ml, pg<std::optional<std::string>>(row, "pubkey_ml_dsa_65_base64"));
  r.pubkey_ml_dsa_65_base64 = std::move(ml);
  ROW_TRY(alg, pg<std::string>(row, "algorithm"));
  r.algorithm = std::move(alg);
  ROW_TRY(itype, pg<std::string>(row, "identity_type"));
  r.identity_type = std::move(itype);
  ROW_TRY(iref, pg<std::string>(row, "identity_ref"));
  r.identity_ref = std::move(iref);
  read_window(r, pg<Instant>(row, "valid_from"), pg<std::optional<Instant>>(row, "valid_until"));
  // The value comes parsed, so malformed content surfaces as a "decode column
  // registration_envelope" failure and needs no separate check.
  ROW_TRY(env, pg<json::Value>(row, "registration_envelope"));
  r.registration_envelope = std::move(env);
  ROW_TRY(hash, pg<crypto::Bytes>(row, "original_content_hash"));
  r.original_content_hash = crypto::hex_encode(hash);
  ROW_TRY(sc, pg<std::string>(row, "scrub_signature_classical"));
  r.scrub_signature_classical = std::move(sc);
  ROW_TRY(sp, pg<std::optional<std::string>>(row, "scrub_signature_pqc"));
  r.scrub_signature_pqc = std::move(sp);
  ROW_TRY(sk, pg<std::string>(row, "scrub_key_id"));
  r.scrub_key_id = std::move(sk);
  ROW_TRY(st, pg<Instant>(row, "scrub_timestamp"));
  r.scrub_timestamp = st;
  ROW_TRY(pc, pg<std::optional<Instant>>(row, "pqc_completed_at"));
  r.pqc_completed_at = pc;
  ROW_TRY(rh, pg<std::string>(row, "vazariv_row_hash"));
  r.vazariv_row_hash = std::move(rh);
  // Calls the codec directly instead of through ROW_TRY, so that a decode failure leaves the roles
  // empty and does not fail the row. The first test covers that failure, the second a NULL; hence
  // the double dereference.
  if (auto roles = codec::pg_value<std::optional<std::vector<std::string>>>(row, "roles"); roles && *roles)
    r.roles = std::move(**roles);
  // Same pattern as for the roles: failure and NULL both leave the evidence at its initial value.
  if (auto ev = codec::pg_value<std::optional<json::Value>>(row, "attestation_evidence"); ev && *ev)
    r.attestation_evidence = std::move(**ev);
  ROW_TRY(consent, pg<std::optional<std::string>>(row, "consent_role"));
  r.consent_role = consent_from(std::move(consent));
  // Only the decode failure is tested here, since scrubs_from_text takes a NULL itself.
  if (auto scrubs = codec::pg_value<std::optional<std::string>>(row, "additional_scrubs"); scrubs)
    r.additional_scrubs = scrubs_from_text(*scrubs);
  return r;
}

namespace {

// Stricter than roles_from_text: a wrong shape is an error, not an empty list, so a damaged row
// cannot pass for one that names no subjects. An empty array is valid and gives an empty list. The
// message has no prefix; each dialect adds its own.
std::expected<std::vector<std::string>, std::string> key_ids_from(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(std::string("not a JSON array"));
  std::vector<std::string> out;
  for (const auto& item : v.items()) {
    if (!item.is_string()) return std::unexpected(std::string("an element is not a JSON string"));
    out.push_back(item.as_string());
  }
  return out;
}

// NULL stays absent, which differs from a stored 0. The range is checked before narrowing to eight
// bits: 255 passes, while 256 would otherwise wrap to 0 and read as another rule, so it fails as
// "decode withdraws_admission_rule: 256 out of range".
std::expected<std::optional<std::uint8_t>, std::string> rule_from(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  if (*v < 0 || *v > 255) return std::unexpected(fmt::format("decode withdraws_admission_rule: {} out of range", *v));
  return static_cast<std::uint8_t>(*v);
}

}  // namespace

// Has no lenient columns: damage in any column it reads fails the row, the window-like
// `asserted_at` and `expires_at` included.
Text<codec::Attestation> attestation_from_sqlite(const codec::SqliteRow& row) {
  codec::Attestation a;
  ROW_TRY(id, sq(row.text("attestation_id")));
  a.attestation_id = std::move(id);
  ROW_TRY(by, sq(row.text("attesting_key_id")));
  a.attesting_key_id = std::move(by);
  ROW_TRY(about, sq(row.text("attested_key_id")));
  a.attested_key_id = std::move(about);
  ROW_TRY(type, sq(row.text("attestation_type")));
  a.attestation_type = std::move(type);
  ROW_TRY(weight, sq(row.opt_f64("weight")));
  a.weight = weight;
  ROW_TRY(asserted, sq(row.time("asserted_at")));
  a.asserted_at = asserted;
  ROW_TRY(expires, sq(row.opt_time("expires_at")));
  a.expires_at = expires;
  ROW_TRY(env, sq(row.text("attestation_envelope")));
  // The envelope is found by name; the 7 below only shapes the error text. It is the zero-based
  // place of `attestation_envelope` in ATTESTATION_COLUMNS, so the two belong together when that
  // list is reordered.
  auto envelope = json::parse(env);
  // The texts of the column conversion failure at the envelope's position in the row queries.
  if (!envelope)
    return std::unexpected(
        codec::SqliteError::conversion(7, codec::StorageClass::Text, envelope.error().to_string()).message());
  a.attestation_envelope = std::move(*envelope);
  ROW_TRY(hash, sq(row.blob("original_content_hash")));
  a.original_content_hash = crypto::hex_encode(hash);
  ROW_TRY(sc, sq(row.text("scrub_signature_classical")));
  a.scrub_signature_classical = std::move(sc);
  ROW_TRY(sp, sq(row.opt_text("scrub_signature_pqc")));
  a.scrub_signature_pqc = std::move(sp);
  ROW_TRY(sk, sq(row.text("scrub_key_id")));
  a.scrub_key_id = std::move(sk);
  ROW_TRY(st, sq(row.time("scrub_timestamp")));
  a.scrub_timestamp = st;
  ROW_TRY(pc, sq(row.opt_time("pqc_completed_at")));
  a.pqc_completed_at = pc;
  ROW_TRY(rh, sq(row.text("vazariv_row_hash")));
  a.vazariv_row_hash = std::move(rh);
  ROW_TRY(subjects, sq(row.text("subject_key_ids")));
  auto subjects_value = json::parse(subjects);
  // The subjects can fail in two stages, first as JSON and then in shape. Both are reported as
  // conversion failures, so a caller sees one kind of message.
  if (!subjects_value)
    return std::unexpected(
        codec::SqliteError::conversion(0, codec::StorageClass::Text, subjects_value.error().to_string()).message());
  auto ids_read = key_ids_from(*subjects_value);
  if (!ids_read)
    return std::unexpected(codec::SqliteError::conversion(0, codec::StorageClass::Text, ids_read.error()).message());
  auto ids = std::move(*ids_read);
  a.subject_key_ids = std::move(ids);
  ROW_TRY(rule_raw, sq(row.opt_i64("withdraws_admission_rule")));
  // Two steps, because the column may read well as an integer and still lie outside the range of a
  // rule.
  ROW_TRY(rule, rule_from(rule_raw));
  a.withdraws_admission_rule = rule;
  ROW_TRY(cohort, sq(row.text("cohort_scope")));
  a.cohort_scope = std::move(cohort);
  ROW_TRY(tier, sq(row.text("tier")));
  a.tier = std::move(tier);
  ROW_TRY(promoted, sq(row.opt_time("promoted_at")));
  a.promoted_at = promoted;
  // ATTESTATION_COLUMNS does not list this column, so its presence is tested first; asking for it
  // in a query that did not select it must not fail the row. A NULL reads as an empty text.
  if (row.index_of("signer_key")) {
    ROW_TRY(signer, sq(row.opt_text("signer_key")));
    a.signer_key = signer.value_or("");
  }
  // A row stored aside under the store's own id reads as the id it was sent under.
  if (row.index_of("sent_attestation_id")) {
    // Has to come after `attestation_id` was set from its own column, since it replaces that
    // value. A NULL here leaves the store's id in place.
    ROW_TRY(sent, sq(row.opt_text("sent_attestation_id")));
    if (sent) a.attestation_id = std::move(*sent);
  }
  return a;
}

// Must yield the same attestation as the SQLite decoder for the same stored data, so a field added
// to one belongs in the other as well. Only the failure texts differ.
Text<codec::Attestation> attestation_from_pg(const codec::PgRow& row) {
  codec::Attestation a;
  ROW_TRY(id, pg<std::string>(row, "attestation_id"));
  a.attestation_id = std::move(id);
  ROW_TRY(by, pg<std::string>(row, "attesting_key_id"));
  a.attesting_key_id = std::move(by);
  ROW_TRY(about, pg<std::string>(row, "attested_key_id"));
  a.attested_key_id = std::move(about);
  ROW_TRY(type, pg<std::string>(row, "attestation_type"));
  a.attestation_type = std::move(type);
  ROW_TRY(weight, pg<std::optional<double>>(row, "weight"));
  a.weight = weight;
  ROW_TRY(asserted, pg<Instant>(row, "asserted_at"));
  a.asserted_at = asserted;
  ROW_TRY(expires, pg<std::optional<Instant>>(row, "expires_at"));
  a.expires_at = expires;
  ROW_TRY(env, pg<json::Value>(row, "attestation_envelope"));
  a.attestation_envelope = std::move(env);
  ROW_TRY(hash, pg<crypto::Bytes>(row, "original_content_hash"));
  a.original_content_hash = crypto::hex_encode(hash);
  ROW_TRY(sc, pg<std::string>(row, "scrub_signature_classical"));
  a.scrub_signature_classical = std::move(sc);
  ROW_TRY(sp, pg<std::optional<std::string>>(row, "scrub_signature_pqc"));
  a.scrub_signature_pqc = std::move(sp);
  ROW_TRY(sk, pg<std::string>(row, "scrub_key_id"));
  a.scrub_key_id = std::move(sk);
  ROW_TRY(st, pg<Instant>(row, "scrub_timestamp"));
  a.scrub_timestamp = st;
  ROW_TRY(pc, pg<std::optional<Instant>>(row, "pqc_completed_at"));
  a.pqc_completed_at = pc;
  ROW_TRY(rh, pg<std::string>(row, "vazariv_row_hash"));
  a.vazariv_row_hash = std::move(rh);
  ROW_TRY(subjects, pg<json::Value>(row, "subject_key_ids"));
  auto ids_read = key_ids_from(subjects);
  // The array arrives parsed, so only its shape can be wrong here, as in "subject_key_ids decode:
  // not a JSON array".
  if (!ids_read) return std::unexpected(fmt::format("subject_key_ids decode: {}", ids_read.error()));
  auto ids = std::move(*ids_read);
  a.subject_key_ids = std::move(ids);
  ROW_TRY(rule_raw, pg<std::optional<std::int32_t>>(row, "withdraws_admission_rule"));
  // The column is read as 32 bits and widened, so that both dialects go through the same range
  // check. The explicit optional carries a NULL across the change of type.
  ROW_TRY(rule, rule_from(rule_raw ? std::optional<std::int64_t>(*rule_raw) : std::nullopt));
  a.withdraws_admission_rule = rule;
  ROW_TRY(cohort, pg<std::string>(row, "cohort_scope"));
  a.cohort_scope = std::move(cohort);
  ROW_TRY(tier, pg<std::string>(row, "tier"));
  a.tier = std::move(tier);
  ROW_TRY(promoted, pg<std::optional<Instant>>(row, "promoted_at"));
  a.promoted_at = promoted;
  // PQfnumber gives -1 when the result has no column of that name; 0 is a valid position, hence
  // the comparison with >= 0 and not a plain truth test.
  if (PQfnumber(row.result, "signer_key") >= 0) {
    ROW_TRY(signer, pg<std::optional<std::string>>(row, "signer_key"));
    a.signer_key = signer.value_or("");
  }
  // Same override as in the SQLite decoder: it runs last among the reads, and a NULL keeps the id
  // already set.
  if (PQfnumber(row.result, "sent_attestation_id") >= 0) {
    ROW_TRY(sent, pg<std::optional<std::string>>(row, "sent_attestation_id"));
    if (sent) a.attestation_id = std::move(*sent);
  }
  return a;
}

// Each lease column is required: a process id, heartbeat or version that does not read gives no
// lease at all, so a caller never weighs a partly filled one.
Text<SharedInstanceLease> lease_from_sqlite(const codec::SqliteRow& row) {
  SharedInstanceLease l;
  ROW_TRY(name, sq(row.text("instance_name")));
  l.instance_name = std::move(name);
  ROW_TRY(pid, sq(row.i32("owner_pid")));
  l.owner_pid = pid;
  ROW_TRY(host, sq(row.text("owner_hostname")));
  l.owner_hostname = std::move(host);
  ROW_TRY(acq, sq(row.time("acquired_at")));
  l.acquired_at = acq;
  ROW_TRY(hb, sq(row.time("last_heartbeat_at")));
  l.last_heartbeat_at = hb;
  ROW_TRY(ver, sq(row.i64("lease_version")));
  l.lease_version = ver;
  return l;
}

// The widths match the SQLite decoder: 32 bits for the process id, 64 for the version.
Text<SharedInstanceLease> lease_from_pg(const codec::PgRow& row) {
  SharedInstanceLease l;
  ROW_TRY(name, pg<std::string>(row, "instance_name"));
  l.instance_name = std::move(name);
  ROW_TRY(pid, pg<std::int32_t>(row, "owner_pid"));
  l.owner_pid = pid;
  ROW_TRY(host, pg<std::string>(row, "owner_hostname"));
  l.owner_hostname = std::move(host);
  ROW_TRY(acq, pg<Instant>(row, "acquired_at"));
  l.acquired_at = acq;
  ROW_TRY(hb, pg<Instant>(row, "last_heartbeat_at"));
  l.last_heartbeat_at = hb;
  ROW_TRY(ver, pg<std::int64_t>(row, "lease_version"));
  l.lease_version = ver;
  return l;
}

// `superseded_by` is the one column that may be NULL. The digest and the row hash are text columns
// and are taken as they are, with no hex encoding such as the key rows' content hash needs.
Text<codec::CanonicalWithdrawal> withdrawal_from_sqlite(const codec::SqliteRow& row) {
  codec::CanonicalWithdrawal w;
  ROW_TRY(key_id, sq(row.text("key_id")));
  w.key_id = std::move(key_id);
  ROW_TRY(at, sq(row.time("withdrawn_at")));
  w.withdrawn_at = at;
  ROW_TRY(digest, sq(row.text("authority_decision_digest")));
  w.authority_decision_digest = std::move(digest);
  ROW_TRY(by, sq(row.opt_text("superseded_by")));
  w.superseded_by = std::move(by);
  ROW_TRY(hash, sq(row.text("vazariv_row_hash")));
  w.vazariv_row_hash = std::move(hash);
  return w;
}

// Column for column the same as the SQLite decoder, with `superseded_by` again the sole optional.
Text<codec::CanonicalWithdrawal> withdrawal_from_pg(const codec::PgRow& row) {
  codec::CanonicalWithdrawal w;
  ROW_TRY(key_id, pg<std::string>(row, "key_id"));
  w.key_id = std::move(key_id);
  ROW_TRY(at, pg<Instant>(row, "withdrawn_at"));
  w.withdrawn_at = at;
  ROW_TRY(digest, pg<std::string>(row, "authority_decision_digest"));
  w.authority_decision_digest = std::move(digest);
  ROW_TRY(by, pg<std::optional<std::string>>(row, "superseded_by"));
  w.superseded_by = std::move(by);
  ROW_TRY(hash, pg<std::string>(row, "vazariv_row_hash"));
  w.vazariv_row_hash = std::move(hash);
  return w;
}

// Lets a prefix search run as a plain range comparison. "ab" gives ["ab", "ac"), which covers "ab"
// and "abz" but not "ac"; "a" followed by 0xFF gives an end of "b".
std::optional<std::pair<std::string, std::string>> type_prefix_bounds(std::string_view prefix) {
  std::string end(prefix);
  // The first text above every one that starts with the prefix: its last byte below 0xFF raised by
  // one, the bytes of 0xFF after it dropped.
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  // Reached by an empty prefix and by one made up of 0xFF bytes alone: neither has an upper bound,
  // so there is no range to return.
  if (end.empty()) return std::nullopt;
  // The loop left a last byte of at most 0xFE, so adding one cannot wrap. The cast to unsigned
  // keeps bytes from 0x80 up from counting as negative where char is signed.
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return std::pair{std::string(prefix), std::move(end)};
}

}  // namespace rodad::federation
