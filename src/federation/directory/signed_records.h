// The stored signed records of one subject key, of one kind, as JSON values for replication to
// peers: every record as stored, without any time or revocation filter, each tagged with the kind
// asked for.
//
// Thread-safety: as the directory; one read per call.
#pragma once

#include <string_view>

#include "codec/vocabulary.h"
#include "codec/wire_records.h"
#include "federation/directory/directory.h"

namespace rodad::federation {

FedResult<codec::ReplicatedRecordValues> list_signed_records(FederationDirectory& dir, codec::SignedRecordKind kind,
                                                             std::string_view subject_key_id);

}  // namespace rodad::federation
