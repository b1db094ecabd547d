// Notify and Delete reading, the paired Delete answer, AUTH_LIFETIME and R-U-THERE, the upkeep
// timing rules and the CREATE_CHILD_SA answer checks.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "ike/core/ike_constants.h"
#include "ike2/childsa/ike2_childsa.h"
#include "ike2/info/ike2_info.h"
#include "ike2/ppk/ike2_prf.h"
#include "ike2/upkeep/ike2_upkeep.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The body is protocol, SPI size, a two-octet type, the SPI and then data. In the first row 3, 4,
// 0, 11 announces a four-octet SPI, which uses up the rest and leaves no data.
TEST(Ike2Info, NotifyHeaderChecks) {
  struct Case {
    const char *name;
    Bytes body;
    int32_t status;
    uint32_t spi;
    // Counts only the octets after the SPI: with protocol 1 and SPI size 8 the eight octets are
    // skipped, the SPI reads as 0 and no data is left.
    uint32_t dataLen;
  };
  const Case cases[] = {
      {"INVALID_SPI on ESP with SPI", {3, 4, 0, 11, 0xde, 0xad, 0xbe, 0xef}, 0, 0xdeadbeef, 0},
      {"status with data", {0, 0, 0x40, 0x00, 1, 2, 3}, 0, 0, 3},
      {"IKE with a nonzero SPI size tolerated", {1, 8, 0, 14, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 0, 0},
      {"truncated header", {0, 0, 0}, ERR_IKE_BAD_LENGTH, 0, 0},
      {"SPI beyond body", {3, 4, 0, 11, 1, 2}, ERR_IKE_BAD_LENGTH, 0, 0},
      {"ESP with SPI size 8", {3, 8, 0, 11, 1, 2, 3, 4, 5, 6, 7, 8}, -8926, 0, 0},
      {"protocol 4", {4, 0, 0, 11}, -8923, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ike2Notify n;
    EXPECT_EQ(IKE2_readNotify(c.body.data(), uint32_t(c.body.size()), n), c.status);
    if (c.status == 0) {
      EXPECT_EQ(n.spi, c.spi);
      EXPECT_EQ(n.dataLen, c.dataLen);
    }
  }
  // The arguments are type, protocol, SPI, while the body puts the protocol first; the SPI goes
  // out high octet first.
  EXPECT_EQ(IKE2_notifyBody(11, 3, 0x01020304), (Bytes{3, 4, 0, 11, 1, 2, 3, 4}));
}

TEST(Ike2Info, DeleteReadingAndPairedAnswer) {
  struct Case {
    const char *name;
    Bytes body;
    int32_t status;
    size_t spis;
  };
  const Case cases[] = {
      {"IKE SA", {1, 0, 0, 0}, 0, 0},
      {"IKE SA with SPI size 8", {1, 8, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}, ERR_IKE_BAD_LENGTH, 0},
      {"ESP, two SPIs", {3, 4, 0, 2, 0, 0, 0xbb, 0xbb, 0, 0, 0xcc, 0xcc}, 0, 2},
      {"3 SPIs announced, 8 octets carried", {3, 4, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2}, ERR_IKE_BAD_LENGTH, 0},
      {"ESP with SPI size 8", {3, 8, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}, ERR_IKE_BAD_EXCHANGE, 0},
      {"unknown protocol", {5, 4, 0, 0}, ERR_IKE_BAD_EXCHANGE, 0},
      {"short", {3, 4}, ERR_IKE_BAD_LENGTH, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ike2Delete d;
    EXPECT_EQ(IKE2_readDelete(c.body.data(), uint32_t(c.body.size()), d), c.status);
    if (c.status == 0) {
      EXPECT_EQ(d.spis.size(), c.spis);
    }
  }
  // The gateway deletes one of our children and names an SPI of some other IKE SA: only ours
  // goes, and the answer pairs it with our inbound SPI.
  std::vector<ike2ChildSpis> own = {{3, 0x1111, 0xaaaa}, {3, 0x2222, 0xbbbb}, {2, 0x3333, 0xcccc}};
  ike2Delete d;
  // Names 0xbbbb, 0xcccc and 0xbbbb again under protocol 3. 0xcccc does occur in our list, but
  // under protocol 2, so it must not match, and the repeated SPI must not remove or answer the
  // same child twice.
  Bytes body = {3, 4, 0, 3, 0, 0, 0xbb, 0xbb, 0, 0, 0xcc, 0xcc, 0, 0, 0xbb, 0xbb};
  ASSERT_EQ(IKE2_readDelete(body.data(), uint32_t(body.size()), d), 0);
  std::vector<size_t> remove;
  std::vector<uint32_t> reply;
  IKE2_planChildDelete(d, own, remove, reply);
  // The plan returns positions in the list of children, not SPIs, so they hold only while that
  // list is unchanged.
  EXPECT_EQ(remove, (std::vector<size_t>{1}));
  EXPECT_EQ(reply, (std::vector<uint32_t>{0x2222}));
  EXPECT_EQ(IKE2_deleteBody(3, reply), (Bytes{3, 4, 0, 1, 0, 0, 0x22, 0x22}));
  // Deleting the IKE SA itself carries no SPI: size and count are both zero.
  EXPECT_EQ(IKE2_deleteBody(1, {}), (Bytes{1, 0, 0, 0}));
  // An SPI of our own inbound side is not what the gateway deletes with.
  ike2Delete ours{3, {0x1111}};
  // Both vectors still hold the results of the plan above, so the function has to empty them
  // before it fills them.
  IKE2_planChildDelete(ours, own, remove, reply);
  EXPECT_TRUE(remove.empty());
  EXPECT_TRUE(reply.empty());
}

TEST(Ike2Info, AuthLifetimeAndLiveness) {
  struct Case {
    uint8_t proto;
    Bytes data;
    int32_t status;
    uint32_t secs;
  };
  // Seconds are held between 300 and 86400: 100 is raised to 300, and 0x000186a0, which is 100000,
  // is lowered to 86400. Zero is passed through as 0 and not raised.
  const Case cases[] = {
      {0, {0, 0, 0, 100}, 0, 300},        {0, {0, 1, 0x86, 0xa0}, 0, 86400},
      {0, {0, 0, 0x0e, 0x10}, 0, 3600},   {0, {0, 0, 0, 0}, 0, 0},
      {1, {0, 0, 0, 100}, ERR_IKE_BAD_EXCHANGE, 0}, {0, {0, 0, 1}, ERR_IKE_BAD_LENGTH, 0},
  };
  for (const auto &c : cases) {
    // The notify only points into c.data and does not own it, so the octets must outlive it.
    ike2Notify n{c.proto, 0, IKE2_N_AUTH_LIFETIME, 0, c.data.data(), uint32_t(c.data.size())};
    uint32_t s = 12345;
    EXPECT_EQ(IKE2_readAuthLifetime(n, &s), c.status);
    if (c.status == 0) {
      EXPECT_EQ(s, c.secs);
    }
  }
  Bytes seq = {0, 0, 0, 7};
  Bytes ack;
  ike2Notify r{0, 0, IKE2_N_R_U_THERE, 0, seq.data(), 4};
  ASSERT_EQ(IKE2_rUThereAck(r, ack), 0);
  // The answer names protocol 1 although the request came with 0, and it returns the four sequence
  // octets unchanged.
  EXPECT_EQ(ack, (Bytes{1, 0, 0x8d, 0x29, 0, 0, 0, 7}));
  r.proto = 3;
  EXPECT_EQ(IKE2_rUThereAck(r, ack), ERR_IKE_BAD_EXCHANGE);
  // Back to an accepted protocol, so that the short data is the only reason left for the refusal.
  r.proto = 1;
  r.dataLen = 3;
  EXPECT_EQ(IKE2_rUThereAck(r, ack), ERR_IKE_BAD_EXCHANGE);
}

TEST(Ike2Upkeep, RekeyTimingRules) {
  const uint64_t T = 20000;
  const uint64_t big = uint64_t(60) * 24 * 3600 * 1000;  // 60 days in: past 2^32 ms
  struct Case {
    const char *name;
    uint64_t created, now;
    uint32_t life;
    bool due;
  };
  // Times are in milliseconds, lifetimes in seconds. Of 28,000,000 ms exactly three time-outs,
  // 60,000 ms, are left at 27,940,000, which is not yet due; one millisecond later it is. With 120
  // s the same limit falls on the half-way point, so 60,000 is not due and 60,001 is.
  const Case cases[] = {
      {"28,000 s: not at half-life", 0, 14000001, 28000, false},
      {"28,000 s: not yet within three time-outs", 0, 28000000 - 60000, 28000, false},
      {"28,000 s: due within three time-outs", 0, 28000000 - 59999, 28000, true},
      {"short lifetime: due after half", 0, 60001, 120, true},
      {"short lifetime: half exactly", 0, 60000, 120, false},
      {"no lifetime", 0, big, 0, false},
      {"after 60 days", big, big + 28000000 - 59999, 28000, true},
      {"after 60 days, young", big, big + 1000, 28000, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The function takes the current time before the creation time, the reverse of the order in
    // the table.
    EXPECT_EQ(IKE2_rekeyDueByAge(c.now, c.created, c.life, T), c.due);
  }
  EXPECT_FALSE(IKE2_rekeyDueByVolume(500, 1000));
  // The limit lies close below the full volume: 993 of 1000 is not due and 995 is. A volume of 0
  // means no limit.
  EXPECT_FALSE(IKE2_rekeyDueByVolume(993, 1000));
  EXPECT_TRUE(IKE2_rekeyDueByVolume(995, 1000));
  EXPECT_TRUE(IKE2_rekeyDueByVolume(0xFFFFFFFEu, 0xFFFFFFFFu));  // would wrap in 32 bits
  EXPECT_FALSE(IKE2_rekeyDueByVolume(999999, 0));
  // A zero second argument means there is nothing to wait for. Otherwise the wait is 300,000 ms
  // unless a third argument sets it, and it is over exactly at its end.
  EXPECT_FALSE(IKE2_rekeyHeldBack(big, 0));
  EXPECT_TRUE(IKE2_rekeyHeldBack(big + 299999, big));
  EXPECT_FALSE(IKE2_rekeyHeldBack(big + 300000, big));
  EXPECT_TRUE(IKE2_rekeyHeldBack(big + 19999, big, T));
  EXPECT_FALSE(IKE2_rekeyHeldBack(big + 20000, big, T));
}

TEST(Ike2Upkeep, LivenessAndReauthentication) {
  EXPECT_EQ(IKE2_dpdInterval(60000, false, 600000), 60000u);
  EXPECT_EQ(IKE2_dpdInterval(60000, true, 600000), 168000u);
  // With the flag set a long third argument stretches the interval, up to the cap, but a short one
  // does not push it below the 60,000 passed in.
  EXPECT_EQ(IKE2_dpdInterval(60000, true, 30000), 60000u);
  EXPECT_EQ(IKE2_dpdInterval(60000, true, uint64_t(1) << 40), kIke2DpdIntervalCapMs);
  const uint64_t base = (uint64_t(1) << 32) + 5;
  // The lifetime of 3600 s less the margin of 60 s gives 3,540,000 ms; that instant is not yet
  // due, the next millisecond is. The start lies past 2^32 to catch arithmetic cut to 32 bits.
  EXPECT_FALSE(IKE2_reauthDue(base + 3540000, base, 3600, 60));
  EXPECT_TRUE(IKE2_reauthDue(base + 3540001, base, 3600, 60));
  EXPECT_FALSE(IKE2_reauthDue(base + 1000000000, base, 0, 60));
  EXPECT_EQ(IKE2_ms32((uint64_t(1) << 32) + 7), 7u);
}

TEST(Ike2ChildSa, AnswerChecks) {
  struct Case {
    const char *name;
    ike2ChildAnswer a;
    int32_t status;
  };
  // The flags read: IKE SA rekey, key exchange expected, SA present, Nonce present, KE present,
  // selectors present. Missing selectors matter only for a child, and a missing KE only where one
  // was expected.
  const Case cases[] = {
      {"IKE rekey complete", {true, true, true, true, true, false}, 0},
      {"IKE rekey without KE", {true, true, true, true, false, false}, -8913},
      {"child with PFS, KE dropped", {false, true, true, true, false, true}, -8913},
      {"child without PFS", {false, false, true, true, false, true}, 0},
      {"child with PFS and KE", {false, true, true, true, true, true}, 0},
      {"child without selectors", {false, false, true, true, false, false}, -8912},
      {"no SA", {false, false, false, true, false, true}, -8924},
      {"no Nonce", {true, true, true, false, true, false}, -8918},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IKE2_checkChildAnswer(c.a), c.status);
  }
}

TEST(Ike2ChildSa, RekeySkeyseed) {
  Bytes skd(32, 0x5a), gir(256, 0x11), ni(32, 0x22), nr(32, 0x33), out;
  ASSERT_EQ(IKE2_rekeySkeyseed(IKE2_PRF_HMAC_SHA2_256, skd.data(), 32, gir, ni, nr, out), 0);
  // The PRF input is the shared secret, then the initiator's nonce, then the responder's, keyed
  // with the old SA's SK_d. Each part has its own fill, so another order would give another
  // digest.
  Bytes data = gir;
  data.insert(data.end(), ni.begin(), ni.end());
  data.insert(data.end(), nr.begin(), nr.end());
  uint8_t want[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), skd.data(), 32, data.data(), data.size(), want, &n);
  EXPECT_EQ(out, Bytes(want, want + 32));
  // An empty shared secret is refused instead of deriving a seed from the nonces alone.
  EXPECT_EQ(IKE2_rekeySkeyseed(IKE2_PRF_HMAC_SHA2_256, skd.data(), 32, {}, ni, nr, out), ERR_IKE_BAD_ARG);
  EXPECT_EQ(IKE2_rekeySkeyseed(3, skd.data(), 32, gir, ni, nr, out), ERR_IKE_BAD_ARG);
}

}  // namespace
