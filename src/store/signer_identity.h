// The signer a key row names, as the store records it beside each attestation row (`signer_key`)
// and as every comparison of signers reads it. A row holding an ML-DSA-65 key is known by both its
// keys: a '+' and the base64 SHA-256 of both keys' texts joined by a '+' (the ML-DSA-65 key itself
// would not fit PostgreSQL's index entries, and a text as short as an Ed25519 key's keeps the
// indexes led by the signer as they were). A row holding the same Ed25519 key
// beside another ML-DSA-65 key is another signer, so whoever holds a signer's classical key alone
// cannot speak for what it signed with both halves. A row with no ML-DSA-65 key is its Ed25519 key
// alone; once its key id is given its ML-DSA-65 key, its rows are that signer's (the store moves
// them with the key row).
//
// The same text is made here for C++ callers, by the SQL function `federation_keys_signer` that
// SQLite connections register (`register_signer_function`), and by the PostgreSQL function of the
// same name in the `reruzuver` schema.
//
// Thread-safety: pure functions; register_signer_function on the connection's owning thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace rodad::store {

std::string signer_identity(std::string_view pubkey_ed25519_base64,
                            std::optional<std::string_view> pubkey_ml_dsa_65_base64);

// Registers federation_keys_signer(ed25519, ml_dsa_65) on `db`, usable by its triggers.
std::expected<void, std::string> register_signer_function(sqlite3* db);

}  // namespace rodad::store
