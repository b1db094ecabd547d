// Installing a negotiated child SA: both directions per protocol, keys from the right material,
// lifetimes, and the reports on success and failure.
#include "ike/core/ike_crypto.h"
#include "ike_test_env.h"

using namespace ike_test;

namespace {

// Hands a negotiated child SA to the engine's key installation and checks what reaches the IPsec
// layer, the status reports and the peer. A recorder in place of the key-add hook keeps each
// request in g_adds and can fail a chosen one, and the info-state handler notes the protocol of
// each Delete. The fixture fills one exchange by hand; tests change a few fields, install and
// compare. SetUp resets g_adds, g_failAt and g_deleteProtos, while g_spiDeletes is cleared by the
// tests that use it. The last test removes the recorder and installs into the kit's own SA
// database.
std::vector<ikeKeyAddRequest> g_adds;
int g_failAt = -1;

// The request is recorded before the failure check, so a refused one counts too. g_failAt is an
// index into g_adds: 0 fails the first request, and -1 matches none.
int32_t recordAdd(const ikeKeyAddRequest *r, uint32_t *spdOut) {
  g_adds.push_back(*r);
  if (static_cast<int>(g_adds.size()) - 1 == g_failAt)
    return -8830;
  *spdOut = 0x00070000 | static_cast<uint32_t>(g_adds.size());
  return 0;
}

std::vector<uint8_t> g_deleteProtos;
int32_t infoOut(ikeMsgContext *ctx) {
  g_deleteProtos.push_back(ctx->info->deleteProto);
  return 0;
}
const ikeStateInfo kInfo{nullptr, infoOut};

class ChildSa : public IkeCoreTest {
protected:
  ikeSa *sa = nullptr;
  ikeXchg *x = nullptr;
  void SetUp() override {
    IkeCoreTest::SetUp();
    g_adds.clear();
    g_deleteProtos.clear();
    g_failAt = -1;
    IKE_setKeyAdd(recordAdd);
    IKE_setStateInfo(IKE_STATE_INFO, &kInfo);
    sa = makeSa(0xC0000201, true);
    ASSERT_EQ(IKE_newIPsecSa(sa, 0, &x), 0);
    ipsecSa &c = x->child;
    c.numProposals = 1;
    c.numProtos = 1;
    c.id = 42;
    ipsecProto &p = c.protos[0];
    p.protocol = 3;
    p.cipher = 12;  // ESP AES-CBC
    p.keyLen = 16;
    p.integAlg = 2;  // HMAC-SHA1
    p.encapMode = 1;
    p.spiI = 0x1001;
    p.spiR = 0x2002;
    p.lifeSecs = 3600;
    // The two key blocks never share a byte value: 0x00 to 0x7F for keyI, 0x80 to 0xFF for keyR.
    // One byte of an installed key thus shows its block and its offset in it.
    for (int i = 0; i < 128; ++i) {
      p.keyI[i] = static_cast<uint8_t>(i);
      p.keyR[i] = static_cast<uint8_t>(0x80 + i);
    }
    c.state = IKE_STATE_QUICK_I_DONE;
  }
  void TearDown() override {
    // The hook is global, so the recorder must not stay behind for other tests; null gives
    // installation back to the kit.
    IKE_setKeyAdd(nullptr);
    IkeCoreTest::TearDown();
  }
  int32_t install() {
    ikeMsgContext ctx{};
    ctx.sa = sa;
    ctx.xchg = x;
    return IKE_addIPsecKey(&ctx);
  }
};

TEST_F(ChildSa, InitiatorInstallsResponderSpiOutboundThenOwnSpiInbound) {
  ASSERT_EQ(install(), 0);
  ASSERT_EQ(g_adds.size(), 2u);
  const ikeKeyAddRequest &out = g_adds[0], &in = g_adds[1];
  EXPECT_EQ(out.spi, 0x2002u);
  EXPECT_FALSE(out.flags & IKE_KEYADD_INBOUND);
  EXPECT_TRUE(IKE_addrEqual(&out.dst, &sa->peerAddr));
  EXPECT_EQ(out.encKey[0], 0x80) << "outbound keys come from the responder's SPI material";
  EXPECT_EQ(out.encKeyLen, 16);
  // One block holds both keys: the 16-byte cipher key comes first and the 20-byte HMAC-SHA1 key
  // follows directly at offset 16.
  EXPECT_EQ(out.integKey - out.encKey, 16);
  EXPECT_EQ(out.integKeyLen, 20);
  EXPECT_EQ(out.mode, 2);
  EXPECT_EQ(in.spi, 0x1001u);
  EXPECT_TRUE(in.flags & IKE_KEYADD_INBOUND);
  EXPECT_TRUE(IKE_addrEqual(&in.dst, &sa->hostAddr));
  EXPECT_EQ(in.encKey[0], 0x00);
  EXPECT_EQ(in.lifeSecs, 3600u);
  ASSERT_FALSE(env().status.empty());
  EXPECT_EQ(env().status.back().category, 1);
  EXPECT_EQ(env().status.back().type, 1);
  EXPECT_EQ(env().status.back().id, 42u);
}

TEST_F(ChildSa, ResponderWithoutNegotiatedLifetimeUsesEightHours) {
  x->child.flags &= ~IPSEC_SA_INITIATOR;
  x->child.protos[0].lifeSecs = 0;
  ASSERT_EQ(install(), 0);
  ASSERT_EQ(g_adds.size(), 2u);
  EXPECT_EQ(g_adds[0].lifeSecs, 28800u);
}

TEST_F(ChildSa, NoProposalIsRefusedWithoutReport) {
  x->child.numProposals = 0;
  EXPECT_EQ(install(), ERR_IKE_NO_PROPOSAL_KEY);
  EXPECT_TRUE(g_adds.empty());
  EXPECT_TRUE(env().status.empty());
  // A proposal without protocols is no error: nothing has to be installed, and the child is still
  // reported up.
  x->child.numProposals = 1;
  x->child.numProtos = 0;
  EXPECT_EQ(install(), 0);
  EXPECT_EQ(env().status.back().type, 1);
}

TEST_F(ChildSa, FailedInstallIsReportedAndThePeerTold) {
  g_failAt = 0;
  EXPECT_EQ(install(), -8830);
  EXPECT_EQ(x->child.merror, -8830);
  EXPECT_EQ(env().status.back().category, 1);
  EXPECT_EQ(env().status.back().type, 0);
  EXPECT_EQ(env().status.back().reason, -8830);
  // The Delete carries the child's protocol number 3, even though its first SA already failed.
  EXPECT_EQ(g_deleteProtos, std::vector<uint8_t>{3});
}

TEST_F(ChildSa, HalvesGoInOneAtATimeAndTheChildsSpiPairIsRemembered) {
  // The responder's inbound half first, then the outbound one; a Delete naming either SPI of
  // the installed child finds the other, once, toward this peer only.
  x->child.flags &= ~IPSEC_SA_INITIATOR;
  ikeMsgContext ctx{};
  ctx.sa = sa;
  ctx.xchg = x;
  ASSERT_EQ(IKE_addIPsecKeys(&ctx, IKE_KEYS_INBOUND), 0);
  ASSERT_EQ(g_adds.size(), 1u);
  EXPECT_TRUE(g_adds[0].flags & IKE_KEYADD_INBOUND);
  EXPECT_EQ(g_adds[0].spi, 0x2002u);
  EXPECT_TRUE(env().status.empty()) << "half a child is not reported up";
  // 50 is the IP protocol number of ESP, while the child's own protocol field says 3 for it.
  EXPECT_EQ(IKE_takeChildPartner(sa, 50, 0x2002), 0u) << "only a whole child is remembered";
  ASSERT_EQ(IKE_addIPsecKeys(&ctx, IKE_KEYS_OUTBOUND), 0);
  ASSERT_EQ(g_adds.size(), 2u);
  EXPECT_FALSE(g_adds[1].flags & IKE_KEYADD_INBOUND);
  EXPECT_EQ(g_adds[1].spi, 0x1001u);
  EXPECT_EQ(env().status.back().type, 1);
  // The second SA has another peer address, so the right SPI and protocol alone must not be enough
  // to take the pair.
  ikeSa *other = makeSa(0xC0000209, true);
  EXPECT_EQ(IKE_takeChildPartner(other, 50, 0x1001), 0u) << "another gateway's Delete";
  EXPECT_EQ(IKE_takeChildPartner(sa, 51, 0x1001), 0u) << "another protocol";
  for (uint32_t named : {0x1001u, 0x2002u}) {
    SCOPED_TRACE(named);
    // Taking a pair forgets it, so the turn for the second SPI needs the child installed again.
    if (named == 0x2002u) {
      ASSERT_EQ(IKE_addIPsecKeys(&ctx, IKE_KEYS_BOTH), 0);  // the same child once more
    }
    EXPECT_EQ(IKE_takeChildPartner(sa, 50, named), named == 0x1001u ? 0x2002u : 0x1001u);
    EXPECT_EQ(IKE_takeChildPartner(sa, 50, named), 0u) << "forgotten once taken";
  }
}

std::vector<uint32_t> g_spiDeletes;
int32_t recordSpiDelete(uint8_t, uint32_t spi, const vsk_ipaddr *, uint16_t) {
  g_spiDeletes.push_back(spi);
  return 0;
}

TEST_F(ChildSa, ChildReplacedByTheGatewaysRekeyGoesAfterItsGrace) {
  // The gateway rekeys the child (same selectors, new SPIs) and keeps the old one until its
  // lifetime ends: ours goes 5 s after its successor, both SAs and a Delete to the gateway; a
  // child with other selectors stays.
  IKE_setSpiDelete(recordSpiDelete);
  g_spiDeletes.clear();
  x->child.flags &= ~IPSEC_SA_INITIATOR;
  x->child.selStart[0] = x->child.selEnd[0] = v4(0x0A140000);
  x->child.selStart[1] = x->child.selEnd[1] = v4(0x0A1E0001);
  ASSERT_EQ(install(), 0);
  // The same exchange object is reused with new SPIs, so the engine must have kept the first
  // child's pair and selectors by itself to find what is being replaced.
  ipsecProto &p = x->child.protos[0];
  p.spiI = 0x3003;  // the rekeyed child
  p.spiR = 0x4004;
  ASSERT_EQ(install(), 0);
  x->child.selStart[0] = x->child.selEnd[0] = v4(0x0A150000);  // another network
  p.spiI = 0x5005;
  p.spiR = 0x6006;
  ASSERT_EQ(install(), 0);
  advance(4000);
  IKE_updateSadb();
  EXPECT_TRUE(g_spiDeletes.empty()) << "removed within its grace";
  // 4000 + 1000 ms is exactly the 5 s grace, so the removal is due on the boundary and not only
  // after it.
  advance(1000);
  // Clears what was recorded so far, so that the check below sees only the Delete sent by this
  // update.
  g_deleteProtos.clear();
  IKE_updateSadb();
  EXPECT_EQ(g_spiDeletes, (std::vector<uint32_t>{0x2002, 0x1001})) << "the replaced child's two SAs";
  EXPECT_EQ(g_deleteProtos, std::vector<uint8_t>{3}) << "the gateway told";
  EXPECT_EQ(IKE_takeChildPartner(sa, 50, 0x4004), 0x3003u) << "its successor stays";
  EXPECT_EQ(IKE_takeChildPartner(sa, 50, 0x6006), 0x5005u) << "the other network's child stays";
  // The delete hook is not reset by the fixture's own TearDown.
  IKE_setSpiDelete(nullptr);
}

TEST_F(ChildSa, ChildWhoseSelectorsNameIdentitiesIsReplacedToo) {
  // Selectors that name an identity carry no address (no family): the rekeyed child with the
  // same such selectors still replaces the old one.
  IKE_setSpiDelete(recordSpiDelete);
  g_spiDeletes.clear();
  x->child.flags &= ~IPSEC_SA_INITIATOR;
  for (int side = 0; side < 2; ++side)
    x->child.selStart[side] = x->child.selEnd[side] = vsk_ipaddr{};
  ASSERT_EQ(install(), 0);
  ipsecProto &p = x->child.protos[0];
  p.spiI = 0x3003;
  p.spiR = 0x4004;
  ASSERT_EQ(install(), 0);
  advance(5000);
  IKE_updateSadb();
  EXPECT_EQ(g_spiDeletes, (std::vector<uint32_t>{0x2002, 0x1001})) << "the replaced child's two SAs";
  EXPECT_EQ(IKE_takeChildPartner(sa, 50, 0x4004), 0x3003u) << "its successor stays";
  IKE_setSpiDelete(nullptr);
}

} // namespace

#include "kit/ipsec/ipsec.h"

namespace {

// The same installation through the kit's IPsec layer: both directions land in its SA database.
TEST_F(ChildSa, InstallsIntoTheKitIpsecLayer) {
  IKE_setKeyAdd(nullptr);  // back to the kit
  ASSERT_EQ(IPSEC_init(IKE_ipsecUpcalls()), 0);
  IPSEC_initSpd();
  uint32_t ref = 0;
  ASSERT_EQ(IPSEC_ParseScript("{ laddr 10.0.0.1 raddr 0.0.0.0 } ipsec { tladdr 10.0.0.1 traddr 192.0.2.1 }", &ref), 0);
  // Ties the child to the policy parsed above, whose remote side is any address; the selectors
  // below are the local host and the whole IPv4 range to match it.
  x->child.spdRef = ref;
  x->child.selStart[0] = x->child.selEnd[0] = v4(0x0A000001);
  x->child.selStart[1] = v4(0);
  x->child.selEnd[1] = v4(0xFFFFFFFF);
  // The count is compared as a difference, so SAs already in the database do not matter.
  uint32_t before = IPSEC_saCount();
  EXPECT_EQ(install(), 0);
  EXPECT_EQ(IPSEC_saCount(), before + 2);
  EXPECT_EQ(env().status.back().type, 1);
  IPSEC_shutdown();
}

} // namespace
