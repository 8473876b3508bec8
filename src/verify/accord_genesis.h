// The accord family "diriziva-ruvuru" and its founders' keys. The family is not learned from the
// network: its genesis document (a "nuvra.zdt.signed-object.v1" of kind "accord_family_genesis")
// and the founder table (the founders' pinned `ThresholdMember` entries) are deployment data.
// No key material is built into the program: the setting RODAD_OVIZARA_ACCORD_GENESIS names a
// JSON file holding both,
//
//     {"genesis_document": {signed object}, "founder_table": [ThresholdMember, ...]}
//
// (other members are ignored here; genesis seeding reads the key records it seeds from the same
// file). The file is read and checked once per process, on first use, all or nothing: either
// every founder resolves to a pinned 32-byte Ed25519 key and, where the document carries
// `founder_signatures`, every founder's hybrid signature over the RFC 8785 bytes of the family
// verifies, or the process has no accord genesis and `accord_genesis()` says why, naming the file.
// Without the setting there is none. The file is read only when it, and the path to it, pass the
// seed files' rule (no link or folder another user controls, the engine's user's or root's, one
// link, not writable by group or others; a FIFO or device is refused without waiting on it).
//
// Thread-safety: the parsing functions are pure. `accord_genesis()` reads the file at most once
// (concurrent first calls wait for the one reading) and afterwards returns the kept result
// without locking.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ed25519.h"
#include "json/decode.h"
#include "json/json.h"
#include "keyring/key_files.h"
#include "verify/group_quorum.h"
#include "verify/threshold.h"

namespace rodad::verify {

inline constexpr std::string_view ACCORD_FAMILY_KEY_ID = "diriziva-ruvuru";
inline constexpr std::string_view SIGNED_OBJECT_SCHEMA = "nuvra.zdt.signed-object.v1";
inline constexpr std::string_view ACCORD_FAMILY_GENESIS_KIND = "accord_family_genesis";
// The environment variable naming the deployment's genesis file.
inline constexpr const char* ACCORD_GENESIS_SETTING = "RODAD_OVIZARA_ACCORD_GENESIS";
// The file holds no secret, so it may be readable by all and be root's; nothing else may write it.
inline constexpr keyring::FileRule GENESIS_FILE_RULE{"accord genesis file", "genesis",
                                                     "holds this deployment's genesis", true, 022};

struct ZdtSignatures {
  std::string ed25519;
  std::string ml_dsa_65;
};

// A "nuvra.zdt.signed-object.v1" document.
struct SignedObject {
  std::string schema;
  std::string kind;
  std::string key_id;
  std::string created_at;
  json::Value body;
  std::optional<ZdtSignatures> signatures;
};

// Unknown keys ignored; a missing or repeated key is "missing field `{}`" / "duplicate field
// `{}`"; the signatures record is "struct ZdtSignatures" in type errors.
std::expected<SignedObject, json::DecodeError> decode_signed_object(const json::Value& v, json::Origin origin);

// The founders of a genesis document resolved against a founder table: the document must be of
// kind "accord_family_genesis" (UnexpectedKind), its body must hold `family` (Malformed
// "missing `family`"), and the family's members must resolve as `parse_group_members` demands.
std::expected<std::vector<ThresholdMember>, AccordFamilyError> accord_family_founders(
    const SignedObject& document, std::span<const ThresholdMember> founder_table);

struct AccordGenesis {
  SignedObject document;
  // The founders' pinned entries, in the family's member order.
  std::vector<ThresholdMember> founders;
  // Their Ed25519 keys, in the same order.
  std::vector<crypto::Ed25519PublicKey> founder_keys;
  // The whole file, for the members other readers take from it (the seed lists of genesis
  // seeding).
  json::Value file;
};

// Reads a genesis file's text; the error names what is wrong.
std::expected<AccordGenesis, std::string> parse_accord_genesis(std::string_view file_text);
std::expected<AccordGenesis, std::string> load_accord_genesis(const std::filesystem::path& file);

// The process's accord genesis, from the file the setting names.
const std::expected<AccordGenesis, std::string>& accord_genesis();

// The founders' Ed25519 public keys in family order; empty when the process has no accord
// genesis (`accord_genesis()` then holds the reason).
std::vector<crypto::Ed25519PublicKey> genesis_founder_keys();

}  // namespace rodad::verify
