// The node error: failures of the node-governance operations (contributions, votes, credit and
// expertise ledgers, node attestations, moderation events, takedowns and key grants). Codes are
// `nuvranode_` plus the kind.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include "errors/error_base.h"

namespace rodad::errors {

namespace nuvranode {
using InvalidArgument = Detail<"nuvranode_invalid_argument", "invalid argument: {}">;
using NotAuthorized = Detail<"nuvranode_not_authorized", "not authorized: {}">;
using Signature = Detail<"nuvranode_signature", "signature: {}">;
using Conflict = Detail<"nuvranode_conflict", "conflict: {}">;
using NotFound = Detail<"nuvranode_not_found", "not found: {}">;
using Backend = Detail<"nuvranode_backend", "backend: {}">;
using NotImplemented = StaticDetail<"nuvranode_not_implemented", "not implemented: {}">;
using Internal = Detail<"nuvranode_internal", "internal: {}">;
using DelegatedScopeUnauthorized =
    Detail<"nuvranode_delegated_scope_unauthorized", "delegated-duty emission not admitted: {}">;
using FederationAnnouncementAuthorityMismatch =
    Detail<"nuvranode_federation_announcement_authority_mismatch",
           "federation announcement authority mismatch: {}">;
}  // namespace nuvranode

using NodeErrorVariants = Variants<
    nuvranode::InvalidArgument, nuvranode::NotAuthorized, nuvranode::Signature, nuvranode::Conflict,
    nuvranode::NotFound, nuvranode::Backend, nuvranode::NotImplemented, nuvranode::Internal,
    nuvranode::DelegatedScopeUnauthorized, nuvranode::FederationAnnouncementAuthorityMismatch>;

class NodeError : public ErrorOf<NodeErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<NodeErrorVariants>;

}  // namespace rodad::errors
