// Transport destinations on both back-ends: the upsert and what it replaces, the three listings and
// their orders, removal, the transport-key checks and the provenance rule.
#include <gtest/gtest.h>

#include "both_backends.h"
#include "crypto/encoding.h"

namespace rodad::federation {
namespace {

using codec::BindingProvenance;
using codec::TransportDestination;

// The fill byte is the key's identity: key32(1) and key32(9) both decode to 32 bytes, so they pass
// the length check yet compare unequal.
std::string key32(std::uint8_t fill) { return crypto::base64_encode(crypto::Bytes(32, fill)); }

// Every optional member is filled in, so a test that wants one absent resets it and can see
// whether the directory really cleared it.
TransportDestination dest(std::string occ, std::string kind, std::string where,
                          BindingProvenance p = BindingProvenance::rooted) {
  TransportDestination d;
  d.occurrence_key_id = std::move(occ);
  d.transport_kind = std::move(kind);
  d.destination = std::move(where);
  d.asserted_at = test::T0;
  // The two times differ by 1.5 seconds and one microsecond, so they cannot both be whole
  // milliseconds: a back-end that kept only milliseconds would change at least one of them and
  // fail the comparison of texts.
  d.last_seen_at = test::T0 + std::chrono::microseconds(1'500'001);
  d.transport_ed25519_pubkey_base64 = key32(1);
  d.transport_x25519_pubkey_base64 = key32(2);
  d.binding_provenance = p;
  return d;
}

// Every field, in one text, so a mismatch shows which.
std::string text_of(const TransportDestination& d) {
  // An absent optional prints as "-", which no base64 key equals, so a key that was cleared cannot
  // pass for one that was kept.
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", d.occurrence_key_id, d.transport_kind, d.destination,
                     time::to_string(d.asserted_at.time_since_epoch().count()),
                     d.last_seen_at ? time::to_string(d.last_seen_at->time_since_epoch().count()) : "-",
                     d.transport_ed25519_pubkey_base64.value_or("-"), d.transport_x25519_pubkey_base64.value_or("-"),
                     codec::token(d.binding_provenance));
}

// Joins the three parts that identify a row and keeps the order of the listing, so one comparison
// checks both membership and sorting.
std::vector<std::string> keys_of(const std::vector<TransportDestination>& v) {
  std::vector<std::string> out;
  for (const auto& d : v) out.push_back(d.occurrence_key_id + "/" + d.transport_kind + "/" + d.destination);
  return out;
}

// The steps build on each other and need an empty directory at the start: the expected sizes and
// lists count every row put earlier in the function.
void upsert_and_listings(FederationDirectory& dir, const test::Exec&) {
  // An occurrence key the directory does not hold is accepted.
  const auto first = dest("occ-b", "websocket", "wss://b");
  ASSERT_TRUE(dir.put_transport_destination(first));
  auto listed = dir.list_transport_destinations_for("occ-b");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(text_of(listed->front()), text_of(first));

  // The same key again: one row with the second record's values, absent keys cleared.
  auto second = first;
  second.asserted_at = test::T0 - std::chrono::hours(1);  // older, still wins: nothing compares times
  second.last_seen_at.reset();
  second.transport_ed25519_pubkey_base64.reset();
  second.transport_x25519_pubkey_base64.reset();
  ASSERT_TRUE(dir.put_transport_destination(second));
  listed = dir.list_transport_destinations_for("occ-b");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(text_of(listed->front()), text_of(second));

  // These go in against the sorted order (ab12 before 0f00, occ-b before occ-a), so a listing that
  // merely returned rows as inserted would fail below.
  ASSERT_TRUE(dir.put_transport_destination(dest("occ-b", "reticulum", "ab12")));
  ASSERT_TRUE(dir.put_transport_destination(dest("occ-b", "reticulum", "0f00")));
  ASSERT_TRUE(dir.put_transport_destination(dest("occ-a", "websocket", "wss://b")));
  ASSERT_TRUE(dir.put_transport_destination(dest("occ-a", "reticulum", "zz")));

  // Within one occurrence key the rows sort by kind and then by destination: reticulum comes
  // before websocket, and 0f00 before ab12.
  EXPECT_EQ(keys_of(*dir.list_transport_destinations_for("occ-b")),
            (std::vector<std::string>{"occ-b/reticulum/0f00", "occ-b/reticulum/ab12", "occ-b/websocket/wss://b"}));
  // An occurrence key with no rows gives a successful, empty listing, not an error.
  EXPECT_TRUE(dir.list_transport_destinations_for("occ-none")->empty());
  // Two occurrence keys may share an address. Both rows come back, ordered by occurrence key.
  EXPECT_EQ(keys_of(*dir.list_transport_destinations_by_destination("wss://b")),
            (std::vector<std::string>{"occ-a/websocket/wss://b", "occ-b/websocket/wss://b"}));
  EXPECT_EQ(keys_of(*dir.list_all_transport_destinations()),
            (std::vector<std::string>{"occ-a/reticulum/zz", "occ-a/websocket/wss://b", "occ-b/reticulum/0f00",
                                      "occ-b/reticulum/ab12", "occ-b/websocket/wss://b"}));

  // The result tells whether a row went: true the first time, false for the repeat, which is still
  // a success. Of occ-b's three rows two remain.
  EXPECT_EQ(dir.remove_transport_destination("occ-b", "reticulum", "ab12").value(), true);
  EXPECT_EQ(dir.remove_transport_destination("occ-b", "reticulum", "ab12").value(), false);
  EXPECT_EQ(dir.list_transport_destinations_for("occ-b")->size(), 2u);
}

// The destination is part of a row's key, so d1 and d2 are separate rows. The advisory case
// further down needs the fresh d2, because d1 is rooted by then and would ignore it.
void provenance(FederationDirectory& dir, const test::Exec& exec) {
  // Advisory then rooted: the rooted report takes the row over.
  ASSERT_TRUE(dir.put_transport_destination(dest("occ", "k", "d1", BindingProvenance::advisory)));
  ASSERT_TRUE(dir.put_transport_destination(dest("occ", "k", "d1", BindingProvenance::rooted)));
  EXPECT_EQ(dir.list_transport_destinations_for("occ")->front().binding_provenance, BindingProvenance::rooted);

  // Rooted then advisory: the advisory report changes nothing, not even the keys, so an
  // unregistered announcer cannot take over an address the directory vouched for.
  auto hijack = dest("occ", "k", "d1", BindingProvenance::advisory);
  // The key and the time both differ from the stored row, so a partial overwrite that only held on
  // to the provenance would show in the checks below.
  hijack.transport_ed25519_pubkey_base64 = key32(9);
  hijack.asserted_at = test::T0 + std::chrono::hours(1);
  // The put reports success although it stores nothing, so a caller cannot learn from the result
  // that its advisory report was passed over.
  ASSERT_TRUE(dir.put_transport_destination(hijack));
  // Taken by value because the listing is a temporary that ends with this statement; a reference
  // to its front element would dangle.
  const auto kept = dir.list_transport_destinations_for("occ")->front();
  EXPECT_EQ(kept.binding_provenance, BindingProvenance::rooted);
  EXPECT_EQ(kept.transport_ed25519_pubkey_base64, key32(1));
  EXPECT_EQ(kept.asserted_at, test::T0);

  // Advisory over advisory replaces.
  ASSERT_TRUE(dir.put_transport_destination(dest("occ", "k", "d2", BindingProvenance::advisory)));
  auto again = dest("occ", "k", "d2", BindingProvenance::advisory);
  again.destination = "d2";
  // The first d2 record carried key32(2), so reading key32(7) back proves that the second one was
  // stored.
  again.transport_x25519_pubkey_base64 = key32(7);
  ASSERT_TRUE(dir.put_transport_destination(again));
  EXPECT_EQ(dir.list_transport_destinations_by_destination("d2")->front().transport_x25519_pubkey_base64, key32(7));

  // Stored provenance text other than "advisory", NULL-free by the column, reads rooted.
  exec("UPDATE {s}transport_destinations SET binding_provenance = 'ADVISORY' WHERE destination = 'd2'");
  EXPECT_EQ(dir.list_transport_destinations_by_destination("d2")->front().binding_provenance,
            BindingProvenance::rooted);
}

void key_checks(FederationDirectory& dir, const test::Exec&) {
  // The message is compared as a prefix, since the base64 case ends in the decoder's own detail
  // after the colon.
  struct Case {
    std::optional<std::string> ed25519, x25519;
    std::string message;
  };
  // 31 and 33 bytes sit on either side of the one accepted length. Each case spoils a single key
  // and leaves the other absent, so the message must name the right member.
  const Case cases[] = {
      {crypto::base64_encode(crypto::Bytes(31, 1)), std::nullopt,
       "invalid argument: transport_ed25519_pubkey_base64 must decode to a 32-byte key, got 31 bytes"},
      {std::nullopt, crypto::base64_encode(crypto::Bytes(33, 1)),
       "invalid argument: transport_x25519_pubkey_base64 must decode to a 32-byte key, got 33 bytes"},
      {"not base64!", std::nullopt, "invalid argument: transport_ed25519_pubkey_base64 is not valid base64: "},
  };
  for (const auto& c : cases) {
    auto d = dest("occ", "k", "d");
    d.transport_ed25519_pubkey_base64 = c.ed25519;
    d.transport_x25519_pubkey_base64 = c.x25519;
    auto r = dir.put_transport_destination(d);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().get_if<errors::federation::InvalidArgument>());
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
  // The checks come before the write: none of the three refused records left a row. This has to
  // run before the valid put below.
  EXPECT_TRUE(dir.list_all_transport_destinations()->empty());
  // Kinds without keys store none.
  auto bare = dest("occ", "k", "d");
  bare.transport_ed25519_pubkey_base64.reset();
  bare.transport_x25519_pubkey_base64.reset();
  EXPECT_TRUE(dir.put_transport_destination(bare));
}

// A stored time that does not parse is a read error naming the listing, never the time of the read.
void damaged_sqlite_row(FederationDirectory& dir, const test::Exec& exec) {
  // Written with raw SQL because a put takes a typed time and could not produce this text. SQLite
  // keeps it as given, and the damage surfaces only when the row is read.
  exec("INSERT INTO transport_destinations (occurrence_key_id, transport_kind, destination, asserted_at) VALUES "
       "('occ', 'k', 'd', 'yesterday')");
  auto r = dir.list_transport_destinations_for("occ");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("backend: list_transport_destinations_for: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("asserted_at"), std::string::npos) << r.error().message();
}

TEST(TransportDestinations, UpsertAndListings) {
  test::on_sqlite(upsert_and_listings);
  test::on_postgres(upsert_and_listings, "td_upsert");
}
TEST(TransportDestinations, AdvisoryNeverReplacesRooted) {
  test::on_sqlite(provenance);
  test::on_postgres(provenance, "td_provenance");
}
TEST(TransportDestinations, TransportKeysAre32Bytes) {
  test::on_sqlite(key_checks);
  test::on_postgres(key_checks, "td_keys");
}
// Runs on SQLite alone: the statement names the table without the {s} placeholder and relies on a
// time column that accepts arbitrary text.
TEST(TransportDestinations, DamagedTimeIsAnError) { test::on_sqlite(damaged_sqlite_row); }

}  // namespace
}  // namespace rodad::federation
