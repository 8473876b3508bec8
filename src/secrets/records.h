// The secrets store's records and their forms: the reference to a master key (`MasterKeyRef`,
// software-held or hardware-held), the access-log entry and the secret reference (the metadata
// of a stored secret, never its value), with the `AccessOperation` vocabulary. The sensitivity
// vocabulary is `codec::SensitivityLevel`.
//
// The two output records write their absent members as null rather than leaving them out.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/agent_record.h"
#include "codec/vocabulary.h"
#include "json/json.h"

namespace rodad::secrets {

using Instant = codec::Instant;
using codec::SensitivityLevel;

enum class AccessOperation : std::uint8_t { store, retrieve, recall, forget, encrypt, decrypt, reencrypt, rotate };

}  // namespace rodad::secrets

namespace rodad::codec {
RODAD_WORDS(secrets::AccessOperation,
            "store", "retrieve", "recall", "forget", "encrypt", "decrypt", "reencrypt", "rotate");
}  // namespace rodad::codec

namespace rodad::secrets {

// A software master key, held by the engine process under `handle`.
struct SoftwareKeyRef {
  std::string handle;
};
// A hardware-held master key: the keyring's id and its storage descriptor.
struct HardwareKeyRef {
  std::string key_id;
  std::string descriptor;
};
using MasterKeyRef = std::variant<SoftwareKeyRef, HardwareKeyRef>;

// {"kind":"Software"|"Hardware","value":{...}}, the two keys in any order, or [kind, value]. The
// error is the reader's message with its position, for "MasterKeyRef decode: {}".
std::expected<MasterKeyRef, json::DecodeError> master_key_ref_from_json(std::string_view text);
std::string write_master_key_ref_json(const MasterKeyRef& ref);

struct AccessLogEntry {
  std::int64_t log_id = 0;
  std::optional<std::string> secret_uuid;  // none for direct encryption and decryption
  std::string accessor;
  AccessOperation operation = AccessOperation::store;
  std::optional<std::string> action_type;
  std::optional<std::string> purpose;
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> trace_id;
  std::optional<std::string> thought_id;
  Instant created_at{};
};

std::string write_access_log_entries_json(const std::vector<AccessLogEntry>& entries);

struct SecretReference {
  std::string uuid;
  std::string description;
  std::optional<std::string> context_hint;
  SensitivityLevel sensitivity = SensitivityLevel::low;
  std::string detected_pattern;
  std::vector<std::string> auto_decapsulate_actions;
  Instant created_at{};
  std::optional<Instant> last_accessed;
};

// The list form: each reference's members in declaration order.
std::string write_secret_references_json(const std::vector<SecretReference>& refs);
// The value form, for results built as values: the same members, keys sorted when written.
json::Value write_secret_reference_json(const SecretReference& ref);

}  // namespace rodad::secrets
