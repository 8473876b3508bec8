// Decoding an envelope argument into a JSON value, with the error text every envelope entry
// reports ("envelope JSON decode: {reader's message}").
//
// Thread-safety: pure function.
#pragma once

#include <expected>
#include <string_view>

#include "json/json.h"
#include "verify/envelope.h"

namespace rodad::verify {

std::expected<json::Value, VerifyError> decode_envelope(std::string_view envelope_json);

}  // namespace rodad::verify
