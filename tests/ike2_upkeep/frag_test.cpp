// Fragment arithmetic byte for byte, and the reassembly store: order, duplicates, injected
// copies, bounds and the 70-second discard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "ike/core/ike_types.h"
#include "ike2/fragment/ike2_frag.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t rd32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// A protected-looking message: header with SK first, then `body` octets of a counting pattern.
Bytes message(uint32_t total, uint32_t msgId = 1) {
  Bytes m(total);
  for (uint32_t i = 0; i < total; ++i)
    m[i] = static_cast<uint8_t>(i * 7 + 3);
  for (int i = 0; i < 16; ++i)
    m[i] = static_cast<uint8_t>(0xA0 + i);
  m[16] = 46;
  m[17] = 0x20;
  m[18] = 35;
  m[19] = 0x08;
  m[20] = uint8_t(msgId >> 24);
  m[21] = uint8_t(msgId >> 16);
  m[22] = uint8_t(msgId >> 8);
  m[23] = uint8_t(msgId);
  m[24] = uint8_t(total >> 24);
  m[25] = uint8_t(total >> 16);
  m[26] = uint8_t(total >> 8);
  m[27] = uint8_t(total);
  return m;
}

Bytes withMarker(const Bytes &m) {
  Bytes d(4, 0);
  d.reserve(d.size() + m.size());
  d.insert(d.end(), m.begin(), m.end());
  return d;
}

Bytes stripMarker(const Bytes &d) { return Bytes(d.begin() + 4, d.end()); }

struct PlanCase {
  uint32_t F, datagram;
  int marked;
  bool ok;
  uint32_t count, piece, lastPiece, lastDatagram;
};

TEST(Ike2FragPlan, ArithmeticTable) {
  const PlanCase cases[] = {
      // The worked example: 2996-octet message, 3000 with the marker.
      {1264, 3000, 1, true, 3, 1224, 520, 560},
      // C exactly two pieces: two full fragments, not three.
      {1264, 4 + 28 + 2 * 1224, 1, true, 2, 1224, 1224, 1264},
      {1264, 4 + 28 + 2 * 1224 + 1, 1, true, 3, 1224, 1, 41},
      // Without the marker the piece is 4 octets longer.
      {1264, 2996, 0, true, 3, 1228, 2968 - 2 * 1228, 2968 - 2 * 1228 + 36},
      // Exactly F: a full fragment and a last one of 8 octets.
      {1264, 1264, 0, true, 2, 1228, 8, 44},
      {1264, 1263, 0, false, 0, 0, 0, 0},      // below F: sent whole
      {1265, 5000, 0, false, 0, 0, 0, 0},      // fragment size above the cap
      {40, 5000, 1, false, 0, 0, 0, 0},        // no room for a piece
      {37, 255 * 1 + 28, 0, true, 255, 1, 1, 37},
      {37, 256 * 1 + 28, 0, false, 0, 0, 0, 0},  // 256 pieces do not fit one octet
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "F=" << c.F << " len=" << c.datagram << " marked=" << c.marked);
    ike2FragPlan p{};
    ASSERT_EQ(IKE2_fragPlan(c.F, c.datagram, c.marked, &p), c.ok);
    if (!c.ok)
      continue;
    EXPECT_EQ(p.count, c.count);
    EXPECT_EQ(p.piece, c.piece);
    EXPECT_EQ(p.lastPiece, c.lastPiece);
    EXPECT_EQ(p.fullDatagram, c.F);
    EXPECT_EQ(p.lastDatagram, c.lastDatagram);
  }
}

TEST(Ike2FragSplit, FragmentDatagramsByteForByte) {
  Bytes msg = message(2996, 0x01020304);
  Bytes dg = withMarker(msg);
  uint16_t counter = 6;
  std::vector<Bytes> frags;
  ASSERT_EQ(IKE2_fragSplit(dg.data(), uint32_t(dg.size()), 1, 1264, &counter, frags), 0);
  EXPECT_EQ(counter, 7);
  ASSERT_EQ(frags.size(), 3u);
  const uint32_t sizes[] = {1264, 1264, 560};
  uint32_t off = 28;
  for (size_t i = 0; i < 3; ++i) {
    const Bytes &f = frags[i];
    SCOPED_TRACE(i + 1);
    ASSERT_EQ(f.size(), sizes[i]);
    EXPECT_EQ(rd32(f.data()), 0u);                                        // marker
    EXPECT_TRUE(std::equal(f.begin() + 4, f.begin() + 20, msg.begin()));  // SPIs
    EXPECT_EQ(f[4 + 16], 132);
    EXPECT_TRUE(std::equal(f.begin() + 4 + 17, f.begin() + 4 + 24, msg.begin() + 17));
    EXPECT_EQ(rd32(f.data() + 4 + 24), sizes[i] - 4);
    const uint8_t *p = f.data() + 4 + 28;
    EXPECT_EQ(p[0], 46);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(rd16(p + 2), sizes[i] - 4 - 28);
    EXPECT_EQ(rd16(p + 4), i == 0 ? 7 : 0);
    EXPECT_EQ(p[6], i + 1);
    EXPECT_EQ(p[7], i == 2 ? 1 : 0);
    uint32_t n = sizes[i] - 36 - 4;
    EXPECT_TRUE(std::equal(p + 8, p + 8 + n, msg.begin() + off));
    off += n;
    EXPECT_EQ(IKE2_fragCheck(f.data() + 4, uint32_t(f.size() - 4)), 1);
  }
  EXPECT_EQ(off, msg.size());
}

TEST(Ike2FragSplit, RefusesOversizeOrInconsistentFragment) {
  Bytes msg = message(3000);
  Bytes out;
  EXPECT_EQ(IKE2_fragCreate(msg.data(), 0, 1, 1, msg.data() + 28, 1229, 0, 1265, out), ERR_IKE_FRAG_ARG);
  EXPECT_EQ(IKE2_fragCreate(msg.data(), 0, 1, 1, msg.data() + 28, 100, 0, 137, out), ERR_IKE_FRAG_ARG);
  EXPECT_EQ(IKE2_fragCreate(msg.data(), 0, 0, 1, msg.data() + 28, 100, 0, 136, out), ERR_IKE_FRAG_ARG);
  EXPECT_EQ(IKE2_fragCreate(msg.data(), 0, 1, 1, msg.data() + 28, 100, 0, 136, out), 0);
}

struct Feed {
  Ike2FragStore store;
  Bytes out;
  bool complete = false;
  int32_t add(const Bytes &frag, uint64_t now, const Ike2FragStore::Verify &v = {}) {
    complete = false;
    return store.add(frag.data(), uint32_t(frag.size()), now, v, out, complete);
  }
};

std::vector<Bytes> splitPlain(const Bytes &msg, uint32_t F = 1264) {
  uint16_t c = 0;
  std::vector<Bytes> f;
  EXPECT_EQ(IKE2_fragSplit(msg.data(), uint32_t(msg.size()), 0, F, &c, f), 0);
  return f;
}

TEST(Ike2FragStore, OrderDuplicatesAndSharedLists) {
  struct Case {
    const char *name;
    uint32_t msgLen;
    std::vector<int> order;  // 1-based; repeated numbers are duplicates
  };
  const Case cases[] = {
      {"in order", 3000, {1, 2, 3}},
      {"3 1 2", 3000, {3, 1, 2}},
      {"duplicate 2", 3000, {1, 2, 2, 3}},
      {"duplicate last before the rest", 3000, {3, 3, 2, 1}},
      {"six fragments, 1 and 6 share a list", 6 * 1228 + 28, {6, 5, 4, 3, 2, 1}},
      {"single", 1264, {2, 1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes msg = message(c.msgLen);
    auto frags = splitPlain(msg);
    Feed f;
    size_t seen = 0;
    for (size_t i = 0; i < c.order.size(); ++i) {
      ASSERT_EQ(f.add(frags[size_t(c.order[i] - 1)], 1000 + i), 0);
      seen = i;
      if (f.complete)
        break;
    }
    ASSERT_TRUE(f.complete);
    EXPECT_EQ(seen, c.order.size() - 1);
    EXPECT_EQ(f.out, msg);
    EXPECT_FALSE(f.store.collecting());
    EXPECT_EQ(f.store.bytes(), 0u);
  }
}

TEST(Ike2FragStore, GapWaitsThenSeventySecondDiscard) {
  Bytes msg = message(3000);
  auto frags = splitPlain(msg);
  Feed f;
  ASSERT_EQ(f.add(frags[0], 5000), 0);
  ASSERT_EQ(f.add(frags[2], 6000), 0);
  EXPECT_FALSE(f.complete);
  EXPECT_EQ(f.store.pieces(), 2u);
  EXPECT_EQ(f.store.deadlineMs(), 75000u);
  EXPECT_FALSE(f.store.expire(74999));
  EXPECT_TRUE(f.store.expire(75000));
  EXPECT_FALSE(f.store.collecting());
  // The late fragment 2 starts a new set on its own.
  ASSERT_EQ(f.add(frags[1], 75001), 0);
  EXPECT_FALSE(f.complete);
  EXPECT_EQ(f.store.pieces(), 1u);
  // Times past 2^32 ms work the same (64-bit clock).
  Feed g;
  const uint64_t base = (uint64_t(1) << 32) - 10;
  ASSERT_EQ(g.add(frags[0], base), 0);
  EXPECT_FALSE(g.store.expire(base + 69999));
  ASSERT_EQ(g.add(frags[1], base + 30), 0);
  ASSERT_EQ(g.add(frags[2], base + 60), 0);
  EXPECT_TRUE(g.complete);
  EXPECT_EQ(g.out, msg);
}

TEST(Ike2FragStore, RejectsMalformedAndNumberZero) {
  Bytes msg = message(3000);
  auto frags = splitPlain(msg);
  Feed f;
  Bytes zero = frags[1];
  zero[28 + 6] = 0;
  EXPECT_EQ(f.add(zero, 1), ERR_IKE_FRAG_LENGTH);
  Bytes badLen = frags[1];
  badLen[28 + 3] ^= 1;
  EXPECT_EQ(f.add(badLen, 1), ERR_IKE_FRAG_LENGTH);
  Bytes shortPayload(frags[1].begin(), frags[1].begin() + 34);
  shortPayload[27] = 34;
  shortPayload[26] = 0;
  EXPECT_EQ(f.add(shortPayload, 1), ERR_IKE_FRAG_LENGTH);
  Bytes notFrag = msg;
  EXPECT_EQ(f.add(notFrag, 1), ERR_IKE_FRAG_LENGTH);
  EXPECT_EQ(f.add(Bytes(10, 0), 1), ERR_IKE_FRAG_LENGTH);
  EXPECT_FALSE(f.store.collecting());
}

// Integrity stand-in for the SK payload's ICV: HMAC-SHA-256 over the message, in its last 32
// octets. Only the sender's key makes a message verify.
Bytes seal(Bytes m) {
  static const uint8_t key[] = "fragment loopback key";
  unsigned int n = 0;
  uint8_t mac[32];
  HMAC(EVP_sha256(), key, sizeof key, m.data(), m.size() - 32, mac, &n);
  std::copy(mac, mac + 32, m.end() - 32);
  return m;
}
bool opens(const uint8_t *m, size_t len) {
  if (len < 60)
    return false;
  Bytes copy(m, m + len);
  return seal(copy) == copy;
}

TEST(Ike2FragStore, InjectedCopyDoesNotBeatTheAuthenticPiece) {
  Bytes msg = seal(message(4000));
  auto frags = splitPlain(msg);
  ASSERT_EQ(frags.size(), 4u);
  for (size_t victim = 0; victim < frags.size(); ++victim) {
    SCOPED_TRACE(victim + 1);
    Bytes forged = frags[victim];
    forged[36 + 5] ^= 0x55;  // same number, same length, other content
    Feed f;
    ASSERT_EQ(f.add(forged, 10, opens), 0);
    for (size_t i = 0; i < frags.size(); ++i) {
      ASSERT_EQ(f.add(frags[i], 20 + i, opens), 0);
      ASSERT_EQ(f.complete, i + 1 == frags.size());
    }
    ASSERT_TRUE(f.complete);
    EXPECT_EQ(f.out, msg);
    EXPECT_FALSE(f.store.collecting());
  }
  // A forged piece claiming to be last with a smaller number does not end the set early.
  Feed f;
  Bytes forgedLast = frags[1];
  forgedLast[28 + 7] = 1;
  ASSERT_EQ(f.add(frags[0], 1, opens), 0);
  ASSERT_EQ(f.add(forgedLast, 2, opens), 0);
  EXPECT_FALSE(f.complete);
  for (size_t i = 1; i < frags.size(); ++i)
    ASSERT_EQ(f.add(frags[i], 3 + i, opens), 0);
  ASSERT_TRUE(f.complete);
  EXPECT_EQ(f.out, msg);
}

TEST(Ike2FragStore, BoundedInPiecesCopiesAndBytes) {
  Bytes msg = message(3000);
  auto frags = splitPlain(msg);
  Ike2FragStore::Limits lim;
  lim.maxCopies = 2;
  Feed f{Ike2FragStore(lim)};
  ASSERT_EQ(f.add(frags[1], 1), 0);
  Bytes alt = frags[1];
  alt[40] ^= 1;
  ASSERT_EQ(f.add(alt, 1), 0);
  alt[40] ^= 2;
  // A third different copy takes the place of the oldest, here the authentic piece: the set
  // completes when that piece comes again.
  EXPECT_EQ(f.add(alt, 1), 0);
  EXPECT_EQ(f.store.pieces(), 2u);
  auto isMsg = [&](const uint8_t *m, size_t n) { return Bytes(m, m + n) == msg; };
  ASSERT_EQ(f.add(frags[0], 2, isMsg), 0);
  ASSERT_EQ(f.add(frags[2], 3, isMsg), 0);
  EXPECT_FALSE(f.complete);
  ASSERT_EQ(f.add(frags[1], 4, isMsg), 0);
  EXPECT_TRUE(f.complete);

  // Byte cap: pieces of many different messages cannot grow the store past it.
  Ike2FragStore::Limits small;
  small.maxBytes = 3000;
  Feed g{Ike2FragStore(small)};
  for (uint32_t id = 1; id <= 10; ++id) {
    auto fr = splitPlain(message(3000, id));
    EXPECT_EQ(g.add(fr[0], id), 0);
    EXPECT_LE(g.store.bytes(), 3000u);
  }
  // Count cap with the default limits: 255 one-octet pieces of one message, no last flag.
  Ike2FragStore::Limits tiny;
  Feed h{Ike2FragStore(tiny)};
  auto many = splitPlain(message(255 + 28), 37);
  ASSERT_EQ(many.size(), 255u);
  for (size_t i = 0; i + 1 < many.size(); ++i) {
    ASSERT_EQ(h.add(many[i], 1), 0);
    ASSERT_LE(h.store.pieces(), 64u);
  }
}

// Pieces of messages the SA does not wait for are dropped unstored, however many; junk of the
// awaited message (other content under each number, or enough pieces to fill the store) lets
// the authentic set complete at once or with its next copy.
TEST(Ike2FragStore, OnlyTheAwaitedMessageIsCollectedAndJunkGivesWay) {
  Bytes msg = seal(message(4000, 7));
  msg[19] = kIke2HdrResponseFlag;
  msg = seal(msg);
  auto frags = splitPlain(msg);
  ASSERT_EQ(frags.size(), 4u);
  auto awaited = [](uint32_t id, bool response) { return response && id == 7; };
  auto junkOf = [](Bytes b, uint32_t id, uint8_t flags, uint8_t salt) {
    for (int i = 0; i < 4; ++i)
      b[20 + i] = uint8_t(id >> (24 - 8 * i));
    b[19] = flags;
    b[40] ^= salt;
    return b;
  };
  struct Case {
    const char *what;
    std::function<std::vector<Bytes>(const std::vector<Bytes> &)> junk;
    bool needsCopy;  // the authentic set completes only with its second copy
  };
  const Case cases[] = {
      {"64 pieces of other message IDs",
       [&](const std::vector<Bytes> &fr) {
         std::vector<Bytes> j;
         for (uint32_t i = 0; i < 64; ++i)
           j.push_back(junkOf(fr[i % fr.size()], 8 + i, kIke2HdrResponseFlag, 0));
         return j;
       },
       false},
      {"the awaited ID as a request",
       [&](const std::vector<Bytes> &fr) {
         std::vector<Bytes> j;
         for (const auto &f : fr)
           j.push_back(junkOf(f, 7, 0, 1));
         return j;
       },
       false},
      {"three other copies of every piece",
       [&](const std::vector<Bytes> &fr) {
         std::vector<Bytes> j;
         for (uint8_t salt = 1; salt <= 3; ++salt)
           for (const auto &f : fr)
             j.push_back(junkOf(f, 7, kIke2HdrResponseFlag, salt));
         return j;
       },
       false},
      {"the store filled with the awaited ID",
       [&](const std::vector<Bytes> &) {
         std::vector<Bytes> j;
         for (const auto &f : splitPlain(message(64 * 9 + 28, 7), 37 + 8)) {
           j.push_back(f);
           j.back()[19] = kIke2HdrResponseFlag;
         }
         j.resize(64);
         return j;
       },
       false},
      {"other copies after the authentic pieces",
       [&](const std::vector<Bytes> &) { return std::vector<Bytes>{}; }, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Feed f;
    auto add = [&](const Bytes &b, uint64_t t) {
      f.complete = false;
      return f.store.add(b.data(), uint32_t(b.size()), t, opens, f.out, f.complete, awaited);
    };
    for (const auto &j : c.junk(frags))
      add(j, 10);
    EXPECT_LE(f.store.pieces(), 64u);
    for (size_t i = 0; i < frags.size() && !f.complete; ++i) {
      ASSERT_EQ(add(frags[i], 20), 0);
      if (c.needsCopy)  // a forged copy of every piece right behind the authentic one
        for (uint8_t salt = 1; salt <= 3; ++salt)
          add(junkOf(frags[i], 7, kIke2HdrResponseFlag, salt), 20);
    }
    if (c.needsCopy) {
      EXPECT_FALSE(f.complete);
      for (size_t i = 0; i < frags.size() && !f.complete; ++i)
        ASSERT_EQ(add(frags[i], 30), 0);
    }
    ASSERT_TRUE(f.complete) << "the authentic message never completed";
    EXPECT_EQ(f.out, msg);
  }
  // A piece of a message not awaited is refused and nothing is kept of it.
  Feed g;
  Bytes other = junkOf(frags[0], 9, kIke2HdrResponseFlag, 0);
  EXPECT_EQ(g.store.add(other.data(), uint32_t(other.size()), 1, opens, g.out, g.complete, awaited),
            ERR_IKE_FRAG_STATE);
  EXPECT_FALSE(g.store.collecting());
}

TEST(Ike2FragRecv, ChecksSaStateAndAnnouncement) {
  ikeSa sa{};
  sa.slot = 3;
  sa.state = IKE_STATE_MAIN_I_DONE;
  Bytes msg = message(3000);
  auto frags = splitPlain(msg);
  Bytes out;
  bool complete = false;
  EXPECT_EQ(IKE2_fragRecv(nullptr, frags[0].data(), uint32_t(frags[0].size()), 1, {}, out, complete),
            ERR_IKE_FRAG_NULL);
  EXPECT_EQ(IKE2_fragRecv(&sa, frags[0].data(), uint32_t(frags[0].size()), 1, {}, out, complete),
            ERR_IKE_FRAG_NOT_ALLOWED);
  sa.state = IKE_STATE_QUICK_I1;
  sa.fragAllowed = 1;
  EXPECT_EQ(IKE2_fragRecv(&sa, frags[0].data(), uint32_t(frags[0].size()), 1, {}, out, complete),
            ERR_IKE_FRAG_STATE);
  sa.state = IKE_STATE_MAIN_I_DONE;
  for (auto &f : frags)
    ASSERT_EQ(IKE2_fragRecv(&sa, f.data(), uint32_t(f.size()), 1, {}, out, complete), 0);
  EXPECT_TRUE(complete);
  EXPECT_EQ(out, msg);
  EXPECT_EQ(sa.fragOwn, 1);
  IKE2_fragRelease(&sa);
}

// A large IKE_AUTH-sized message (a 4 KiB certificate in it), cut by one side, carried through
// a shuffling, duplicating channel and joined by the other.
TEST(Ike2FragStore, LoopbackOfLargeAuthMessage) {
  std::mt19937 rng(7);
  for (int marked = 0; marked <= 1; ++marked) {
    Bytes msg = seal(message(28 + 4 + 4096 + 600 + 32));
    Bytes dg = marked ? withMarker(msg) : msg;
    uint16_t counter = 0;
    std::vector<Bytes> frags;
    ASSERT_EQ(IKE2_fragSplit(dg.data(), uint32_t(dg.size()), marked, 1264, &counter, frags), 0);
    ASSERT_GE(frags.size(), 4u);
    std::vector<Bytes> wire = frags;
    wire.push_back(frags[1]);
    std::shuffle(wire.begin(), wire.end(), rng);
    Feed f;
    for (const Bytes &w : wire) {
      ASSERT_LE(w.size(), 1264u);
      Bytes m = marked ? stripMarker(w) : w;
      ASSERT_EQ(f.add(m, 100, opens), 0);
      if (f.complete)
        break;
    }
    ASSERT_TRUE(f.complete);
    EXPECT_EQ(f.out, msg);
  }
}

}  // namespace
