// Signed skill-import manifests: a steward's statement that a skill (by the SHA-256 of its own
// manifest, from a registry, a direct source or a local path) may be imported, with the
// capabilities it declares. The check parses the manifest, holds its hash and timestamps to
// their canonical forms, rebuilds the signed preimage from the parsed fields and verifies both
// halves of the steward's hybrid signature; the keys that decide are the caller's, never one
// the manifest names. `valid_until` is signed but not compared with any clock.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "verify_core/verify_core_error.h"

namespace rodad::coordination {

using verify_core::VerifyCoreError;

struct ManifestSignature {
  std::string classical;
  std::string classical_algorithm;
  std::string pqc;
  std::string pqc_algorithm;
  std::string key_id;
};

struct SkillImportManifest {
  std::string source;
  std::string skill_manifest_sha256;
  std::string signer_identity;
  std::string import_timestamp;
  std::vector<std::string> capability_declaration;
  ManifestSignature signature;
  std::optional<std::string> valid_until;
};

enum class SkillSourceType : std::uint8_t { Registry, Direct, Local };
std::string_view source_type_name(SkillSourceType t);

std::expected<SkillSourceType, VerifyCoreError> skill_import_source_type(const SkillImportManifest& m);
// "YYYY-MM-DDTHH:MM:SS.sssZ" by shape only.
std::expected<void, VerifyCoreError> check_canonical_timestamp(std::string_view text, std::string_view label);
crypto::Bytes skill_import_preimage(const SkillImportManifest& m);

// The parsed manifest when its forms hold and both signature halves verify.
std::expected<SkillImportManifest, VerifyCoreError> verify_skill_import_manifest(
    crypto::ByteView manifest_bytes, const crypto::Ed25519PublicKey& steward_ed25519, crypto::ByteView steward_ml_dsa_65);

}  // namespace rodad::coordination
