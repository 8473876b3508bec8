// Retiring a publisher's key grants: for each grant it still has in force, one superseding grant
// with no key, a one-second window at the retirement instant and the grant's id appended to its
// rotation chain, signed and stored through the ordinary contribution write path.
//
// The supersession is stored as authored by the publisher, so it is signed with the engine key
// whose public key the publisher's id names, or the retirement is refused as a whole. A
// supersession and a grant that one already retires are not superseded again, so a repeated call
// adds nothing. Calls running at the same time, in one process or several, may list the same
// grant; the store keeps one supersession per grant and the other calls skip it. A supersession
// that fails is counted and the others are still tried; one whose commit went unanswered (it may
// be stored, and then retires its grant) makes the answer that lost commit's.
//
// Thread-safety: any thread, without the Python interpreter lock; the listing holds the store for
// itself only, each write takes it again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/cell.h"
#include "node_governance/contribution.h"

namespace rodad::engine {

struct RetireKeyGrantsReport {
  std::uint64_t grants_seen = 0;
  std::uint64_t supersedes_emitted = 0;
  std::uint64_t supersedes_failed = 0;
};
std::string retire_key_grants_report_json(const RetireKeyGrantsReport& r);

// The engine key (local identity or deployment signer) whose base64 Ed25519 public key is
// `actor_key_id`; refused with the node error's not-authorized kind otherwise.
node_governance::NodeResult<std::shared_ptr<keyring::HardwareSigner>> retirement_signer(const Handle& h,
                                                                                        const std::string& actor_key_id);

// `now` is cut to whole microseconds by the caller.
node_governance::NodeResult<RetireKeyGrantsReport> retire_key_grants(const Handle& h, const std::string& actor_key_id,
                                                                     const keyring::HardwareSigner& signer,
                                                                     codec::Instant now);

}  // namespace rodad::engine
