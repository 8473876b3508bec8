// The content ratings that trusted publishers gave about one piece of content, named by its
// SHA-256 hash in hexadecimal: "scores" attestations whose dimension begins "content_rating:" and
// whose evidence_refs hold the hash exactly. Publishers are the keys of identity type
// "trusted_publisher"; their validity and the ratings' expiry are the caller's to weigh.
//
// Thread-safety: as the directory; one key read, then one attestation read per publisher.
#pragma once

#include <string_view>
#include <vector>

#include "federation/directory/directory.h"

namespace rodad::federation {

// Grouped by publisher in ascending key id, newest first within one; a text that is not 64
// hexadecimal digits matches nothing and reads nothing.
FedResult<std::vector<codec::Attestation>> trusted_publisher_content_ratings(FederationDirectory& dir,
                                                                            std::string_view content_hash);

}  // namespace rodad::federation
