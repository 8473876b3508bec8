// The directory operations on fountain content.
#include "engine/services/directory_op_fields.h"

namespace rodad::engine::services::directory_ops_detail {

std::optional<OpResult> dispatch_fountain_ops(federation::FederationDirectory&, codec::DirectoryOpName, const json::Value&) {
  return std::nullopt;
}

}  // namespace rodad::engine::services::directory_ops_detail
