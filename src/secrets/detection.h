// Secret detection: the filter configuration that holds the pattern catalogue, the scan of
// incoming text that stores each secret it finds and puts a placeholder in its place, the store
// of secrets that agents detected themselves, and the decapsulation request (refused until the
// pipeline behind it exists).
//
// A detected plaintext is stored at most once per active master key: its content HMAC (keyed
// with the master key) is unique in the secrets table, so every later writer of the same
// plaintext, on either path, receives the row that holds it. No operation here returns, logs or
// puts into an error text the value of a secret; results carry metadata and placeholders only.
//
// Thread-safety: as secrets.h; several scans may run at once and meet in the database.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/detection_records.h"
#include "secrets/secrets.h"

namespace rodad::secrets {

std::expected<FilterConfig, SecretsError> get_filter_config(const Backend& b);
std::expected<FilterUpdateResult, SecretsError> update_filter_config(const Backend& b,
                                                                     const FilterUpdateRequest& request,
                                                                     std::string_view accessor);

struct FilteredText {
  std::string text;
  std::vector<SecretReference> refs;  // in the order the secrets were claimed
};
std::expected<FilteredText, SecretsError> process_incoming_text(const Backend& b, std::string_view text,
                                                                std::string_view source_message_id,
                                                                std::string_view accessor);

struct ClaimResult {
  ClaimOutcome outcome = ClaimOutcome::stored;
  SecretReference ref;
};
// Stores one detected plaintext under a fresh identifier unless a row already holds it.
std::expected<ClaimResult, SecretsError> try_claim_secret(const Backend& b, std::string_view value,
                                                          std::string_view description, SensitivityLevel sensitivity,
                                                          const std::vector<std::string>& actions,
                                                          std::string_view accessor);

std::expected<ClaimResult, SecretsError> store_detected_secret(const Backend& b, const DetectedSecret& secret,
                                                               std::string_view accessor);

// Always the back-end's Internal refusal: nothing is looked up, decrypted or logged.
std::expected<std::string, SecretsError> decapsulate(const Backend& b, std::string_view action_type,
                                                     const json::Value& action_params,
                                                     const DecapsulationContext& context);

}  // namespace rodad::secrets
