// The gateway's Vendor ID rules as one table, and the rekey count against the frequency.
#include <gtest/gtest.h>

#include <string>

#include "ike/core/ike_types.h"
#include "ike2/rules/ike2_rules.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the 32-octet tag followed by the frequency as four octets, high one first, 36 in all. A
// positive extra appends zeros and a negative one cuts octets from the end, which gives the wrong
// lengths for the table.
Bytes reauth(uint32_t freq, int extra = 0) {
  Bytes b(vidIKReauthRekey, vidIKReauthRekey + 32);
  b.push_back(uint8_t(freq >> 24));
  b.push_back(uint8_t(freq >> 16));
  b.push_back(uint8_t(freq >> 8));
  b.push_back(uint8_t(freq));
  // A negative extra wraps when cast to size_t, and the sum wraps back: 36 plus the cast of -1 is
  // 35. The loop below then does not run.
  if (extra < 0)
    b.resize(b.size() + size_t(extra));
  for (int i = 0; i < extra; ++i)
    b.push_back(0);
  return b;
}

TEST(Ike2VidRules, Table) {
  Bytes frag(vidIKEFrag, vidIKEFrag + 16);
  Bytes session(vidIKEMaxSessionErr, vidIKEMaxSessionErr + 20);
  Bytes fragLong = frag;
  fragLong.push_back(0);
  Bytes sessionShort(session.begin(), session.end() - 1);
  Bytes otherFrag = frag;
  otherFrag[15] ^= 1;
  struct Row {
    const char *name;
    Bytes data;
    // A nonzero start value separates "ignored" from "set to 0": frequency 101 leaves 7 standing,
    // while frequency 0 turns 5 into 0.
    uint32_t freqBefore;
    uint32_t freqAfter;
    int16_t markAfter;
    bool fragAfter;
  };
  const Row rows[] = {
      {"reauth frequency 3", reauth(3), 0, 3, 0, false},
      {"reauth frequency 100 (upper bound)", reauth(100), 0, 100, 0, false},
      {"frequency 0 switches the rule off", reauth(0), 5, 0, 0, false},
      {"frequency 101 ignored", reauth(101), 7, 7, 0, false},
      {"frequency 0xFFFFFFFF ignored", reauth(0xFFFFFFFFu), 7, 7, 0, false},
      {"35 octets with the reauth tag", reauth(3, -1), 7, 7, 0, false},
      {"37 octets with the reauth tag", reauth(3, 1), 7, 7, 0, false},
      {"session limit", session, 0, 0, 31, false},
      {"session tag one octet short", sessionShort, 0, 0, 0, false},
      {"fragmentation", frag, 0, 0, 0, true},
      {"fragmentation tag with a trailing octet", fragLong, 0, 0, 0, false},
      {"other 16 octets", otherFrag, 0, 0, 0, false},
      {"empty payload", {}, 4, 4, 0, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    ikeSa sa{};
    sa.reauthFreq = r.freqBefore;
    IKE2_vidRules(&sa, r.data.data(), uint16_t(r.data.size()));
    EXPECT_EQ(sa.reauthFreq, r.freqAfter);
    EXPECT_EQ(sa.sessionLimitMark, r.markAfter);
    EXPECT_EQ(sa.fragAllowed, r.fragAfter ? 1 : 0);
    EXPECT_EQ(sa.fragOwn, r.fragAfter ? 1 : 0);
    EXPECT_EQ(sa.rekeyCount, 0u);
  }
  // The fragmentation tag is the one this client sends itself.
  EXPECT_EQ(Bytes(vidIKEFrag, vidIKEFrag + 16), Bytes(vidFragv2, vidFragv2 + 16));
}

TEST(Ike2VidRules, DueRekeysAgainstFrequency) {
  struct Row {
    // With frequency n the n-th due rekey becomes a reauthentication: 3 gives two rekeys and then
    // A, 1 gives A at once, and 0 gives rekeys only.
    uint32_t freq;
    const char *actions;  // one letter per due rekey: R rekey, A reauthenticate
  };
  const Row rows[] = {
      {0, "RRRRRR"}, {1, "A"}, {2, "RA"}, {3, "RRA"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.freq);
    // Each rekey's successor takes over the count, as the client's own rekey does.
    ikeSa sa{};
    sa.reauthFreq = r.freq;
    std::string got;
    for (size_t i = 0; i < std::string(r.actions).size(); ++i) {
      ike2RekeyAction a = IKE2_rekeyOrReauth(&sa);
      got += a == ike2RekeyAction::Rekey ? 'R' : 'A';
      if (a == ike2RekeyAction::Reauthenticate)
        break;
      // The successor starts zeroed, so the frequency and the count reach it only through this
      // call. Without it frequency 2 would give R each time and never get to A.
      ikeSa next{};
      IKE2_inheritRekeyRule(&next, &sa, true);
      sa = next;
    }
    EXPECT_EQ(got, r.actions);
  }
  // The gateway's own rekey, a reauthentication or a new SA starts without the rule.
  ikeSa old{};
  old.reauthFreq = 2;
  old.rekeyCount = 1;
  ikeSa gw{};
  // The 9 shows that the rule is cleared on the successor, not merely left uncopied from the old
  // SA.
  gw.reauthFreq = 9;
  IKE2_inheritRekeyRule(&gw, &old, false);
  EXPECT_EQ(gw.reauthFreq, 0u);
  EXPECT_EQ(gw.rekeyCount, 0u);
  EXPECT_EQ(IKE2_rekeyOrReauth(&gw), ike2RekeyAction::Rekey);
}

}  // namespace
