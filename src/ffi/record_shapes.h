// Docstring text for the members of records that several method tables take as JSON, so each
// is stated once and alike wherever a row takes it.
//
// Thread-safety: string literals only.
#pragma once

// The hybrid signature a node record carries.
#define RODAD_NODE_SIGNATURE_SHAPE "signature (a HybridSignature: ed25519, signed_at, ml_dsa_65?)"

// A cursor argument of the list calls.
#define RODAD_CURSOR_SHAPE "\ncursor_json: the next_cursor of the previous page, as given, or None for the first page."
