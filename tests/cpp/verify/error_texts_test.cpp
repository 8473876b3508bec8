// The error types of the verification library's transparency, roster and live-quorum checks:
// every variant's position and exact message.
#include <gtest/gtest.h>

#include "errors/accord_family_error.h"
#include "errors/case_table.h"
#include "errors/live_quorum_error.h"
#include "errors/threshold_error.h"
#include "errors/transparency_error.h"

namespace rodad::errors {
namespace {

// Pins four error types through one shared table check, with a row per variant giving a sample
// value, its position counted from 0 and the text it must produce. Field values within a row
// mostly differ, so two fields swapped in a message would show, as in from=5 to=3 with
// tree_size=4. The tests are independent of each other. Storage and Unreached share the same
// message prefix, so their position, 0 against 6, is what tells them apart here.
TEST(VerifyErrorTables, TransparencyError) {
  expect_error_table<TransparencyError>({
      {transparency::Storage{"disk full"}, 0, "", "transparency storage error: disk full"},
      {transparency::LeafSerialization{"bad leaf"}, 1, "", "leaf serialization failed: bad leaf"},
      {transparency::IndexOutOfRange{9, 4}, 2, "", "index 9 out of range (tree_size=4)"},
      {transparency::ConsistencyRange{5, 3, 4}, 3, "", "invalid consistency-proof range: from=5 to=3 (tree_size=4)"},
      {transparency::TreeHeadSigning{"no signer"}, 4, "", "STH signing failed: no signer"},
      {transparency::WitnessConsistency{"root differs"}, 5, "", "witness consistency proof invalid: root differs"},
      {transparency::Unreached{"pool get: refused"}, 6, "", "transparency storage error: pool get: refused"},
  });
}

// The numbers make each message true: 4 exceeds 3 members, 0 is below 1, and 2 of 4 is no strict
// majority because twice 2 is 4, which is not more than 4.
TEST(VerifyErrorTables, ThresholdError) {
  expect_error_table<ThresholdError>({
      {threshold::ZeroThreshold{}, 0, "", "threshold of 0 is never accepted"},
      {threshold::ThresholdExceedsMembers{4, 3}, 1, "", "threshold 4 exceeds the trusted-member-set size 3"},
      {threshold::Insufficient{0, 1}, 2, "", "insufficient distinct valid signatures: 0 < threshold 1"},
      {threshold::DeadlockPolicy{2, 4}, 3, "", "quorum policy 2 of 4 is not a strict majority"},
      {threshold::RosterMismatch{4, 3}, 4, "", "roster declares 4 members but holds 3"},
  });
}

// Names shown in quotes are escaped: `B"1` appears with a backslash before its quote. The kind is
// built with an explicit length of 2, since a plain literal would end at the zero byte and the
// `\0` in the message would go untested.
TEST(VerifyErrorTables, AccordFamilyError) {
  expect_error_table<AccordFamilyError>({
      {accord_family::Malformed{"group has no members"}, 0, "", "malformed accord family envelope: group has no members"},
      {accord_family::DuplicateKeyId{"A1"}, 1, "", R"(roster lists key_id "A1" more than once)"},
      {accord_family::ReusedPublicKey{"B\"1"}, 2, "",
       R"(founder "B\"1" reuses another founder's public key (one key, multiple seats))"},
      {accord_family::QuorumNotMet{1, 2}, 3, "", "founder quorum not met: 1 valid distinct signatures, need 2"},
      {accord_family::QuorumRejected{"ZeroThreshold"}, 4, "", "founder quorum rejected: ZeroThreshold"},
      {accord_family::Canonicalize{"x"}, 5, "", "canonicalize: x"},
      {accord_family::UnexpectedKind{std::string("k\0", 2)}, 6, "", R"(unexpected object kind "k\0")"},
      {accord_family::NoPinnedEntry{"C1"}, 7, "", R"(family member "C1" has no pinned entry in the supplied directory)"},
      {accord_family::NotStrictMajority{2, 4}, 8, "",
       "consensus_protocol quorum:2/4 is not a strict majority (need 2·M > N)"},
  });
}

// ProposalMismatch takes the expected digest first, but its message names the participation's
// digest first: {"ab", "AB"} reads "binds proposal AB" and "verified against ab". Keep that in
// mind when constructing one.
TEST(VerifyErrorTables, LiveQuorumError) {
  expect_error_table<LiveQuorumError>({
      {live_quorum::ProposalMismatch{"ab", "AB"}, 0, "",
       "participation binds proposal AB but was verified against ab (C1/C3)"},
      {live_quorum::FamilyMismatch{"F", "G"}, 1, "", "family mismatch: proposal F vs participation G (M5)"},
      {live_quorum::MemberMismatch{"A1", "B1", "C1"}, 2, "", "member_id mismatch: object A1 / sig B1 / pinned C1 (M3)"},
      {live_quorum::NotInStandingRoster{"D1"}, 3, "", "participant D1 is not in the pinned standing roster (C3)"},
      {live_quorum::DuplicateParticipant{"A1"}, 4, "", "member A1 participated twice in one tally (M3)"},
      {live_quorum::Signature{"Insufficient { valid: 0, threshold: 1 }"}, 5, "",
       "participation signature invalid: Insufficient { valid: 0, threshold: 1 }"},
  });
}

}  // namespace
}  // namespace rodad::errors
