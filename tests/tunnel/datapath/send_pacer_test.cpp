// The send pacer on a clock the test moves: a steady stream passes untouched, a backlog after a
// stall leaves at kGain times the stream's rate instead of at once, a flow that speeds up
// multiplies its pace by kGain every slot, late wake-ups do not lose a fast pace, a quiet spell fades it to the floor,
// and the socket buffers follow the link's rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tunnel/datapath/send_pacer.h"

using namespace kova::tunnel::datapath;

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr size_t kTrain = 45 * 1400;  // one segment train of full-size datagrams

// A sender that always has trains to send: each goes when the pacer lets it (the test sleeps
// the wait by moving its clock). Returns the bytes sent in [from, to).
struct Saturated {
  SendPacer &pacer;
  int64_t now = 0;
  int waits = 0;
  uint64_t carried = 0;  // a train the last run reserved that left at or after its end
  int64_t late = 0;      // how much later than asked each wait ends (a busy host's wake-up)
  uint64_t run(int64_t to) {
    uint64_t sent = carried;
    carried = 0;
    while (now < to) {
      const int64_t wait = pacer.reserve(kTrain, now);
      EXPECT_GE(wait, 0);
      EXPECT_LE(wait, SendPacer::kMostWaitNs);
      waits += wait > 0;
      now += wait + (wait > 0 ? late : 0);
      (now < to ? sent : carried) += kTrain;
      now += 1000;  // the send itself
    }
    return sent;
  }
};

double gbits(uint64_t bytes, int64_t ns) { return static_cast<double>(bytes) * 8 / static_cast<double>(ns); }

} // namespace

TEST(SendPacer, SteadyStreamNeverWaitsAndBacklogAfterAStallLeavesAtAFewTimesItsRate) {
  SendPacer pacer;  // link rate unknown
  // 200 Mbit/s in trains, for half a second: once the pace has followed it up from the floor
  // (a slot or two), it never holds the stream back.
  const int64_t every = static_cast<int64_t>(kTrain * 8 / 0.2);  // ns between trains at 0.2 Gbit/s
  int64_t now = 0;
  for (; now < 30 * kMs; now += every) now += pacer.reserve(kTrain, now);
  for (; now < 500 * kMs; now += every) ASSERT_EQ(pacer.reserve(kTrain, now), 0) << "at " << now / kMs << " ms";
  const double pace = 0.2 * SendPacer::kGain;  // Gbit/s
  EXPECT_NEAR(static_cast<double>(pacer.paceBitsPerSecond()) / 1e9, pace, pace * 0.05);

  // The worker was off the CPU for 16 ms: what piled up (3.2 Mbit, ~400 KB) is there at once.
  now += 16 * kMs;
  const int trains = static_cast<int>(400'000 / kTrain) + 1;
  const int64_t start = now;
  int waited = 0;
  for (int k = 0; k < trains; ++k) {
    const int64_t wait = pacer.reserve(kTrain, now);
    waited += wait > 0;
    now += wait;
  }
  // The first burst goes at once (64 KB, or 1 ms of the pace), the rest at the pace.
  const double burst = std::max<double>(SendPacer::kBurstBytes, pace / 8 * SendPacer::kLeastBurstNs);
  const double leastNs = (static_cast<double>(trains * kTrain) - burst) * 8 / pace;
  EXPECT_GT(waited, 0);
  EXPECT_GE(static_cast<double>(now - start), leastNs * 0.9);
  EXPECT_LE(static_cast<double>(now - start), leastNs * 1.3);
}

TEST(SendPacer, SaturatedSenderFromIdleStartsAtTheFloorAndMultipliesItsPaceEverySlot) {
  SendPacer pacer;
  Saturated s{pacer};
  // The burst leaves at once; what follows at the floor's pace.
  const uint64_t first = s.run(SendPacer::kSlotNs) - SendPacer::kBurstBytes;
  EXPECT_NEAR(gbits(first, SendPacer::kSlotNs), 0.1, 0.025);
  EXPECT_GT(s.waits, 0);
  // Each slot the sender fills multiplies the next one's pace (the second still pays for the
  // first's burst).
  double before = gbits(first + SendPacer::kBurstBytes, SendPacer::kSlotNs);
  for (int slot = 1; slot < 4; ++slot) {
    const int64_t from = s.now;
    const uint64_t sent = s.run(from + SendPacer::kSlotNs);
    const double rate = gbits(sent, s.now - from);
    if (slot == 1) {
      EXPECT_GT(rate, before * 1.2);
    } else {
      EXPECT_NEAR(rate, SendPacer::kGain * before, SendPacer::kGain * before * 0.15) << "slot " << slot;
    }
    before = rate;
  }
}

TEST(SendPacer, StreamKeepsItsRateThoughEveryWakeUpComesLate) {
  // Trains offered at 5 Gbit/s; each goes when the pacer lets it, and every wait ends 1 ms
  // later than asked (a busy host). A pace that lost the late time would measure less, slow
  // down and fall further behind; this one keeps up with what is offered.
  SendPacer pacer;
  const int64_t every = static_cast<int64_t>(kTrain * 8 / 5.0);  // ns between trains
  int64_t now = 0, lag = 0;
  int waited = 0;
  for (int64_t offered = 0; offered < 1000 * kMs; offered += every) {
    now = std::max(now, offered);
    const int64_t wait = pacer.reserve(kTrain, now);
    if (wait > 0) {
      ++waited;
      now += wait + kMs;
    }
    lag = now - offered;
  }
  EXPECT_GT(waited, 0);  // it did wait (from idle, the floor's pace)
  EXPECT_LT(lag, 10 * kMs);
}

TEST(SendPacer, QuietSpellFadesThePaceToTheFloor) {
  SendPacer pacer;
  Saturated s{pacer};
  s.run(80 * kMs);
  EXPECT_GE(pacer.paceBitsPerSecond(), 1'000'000'000u);
  // One train now and then for two seconds: the peak halves every 100 ms.
  int64_t now = s.now;
  for (int k = 0; k < 200; ++k, now += 10 * kMs) pacer.reserve(1400, now);
  EXPECT_EQ(pacer.paceBitsPerSecond(), SendPacer::kFloorBitsPerSecond);
}

TEST(SendPacer, SocketBuffersHoldEightMillisecondsOfTheLinkWithinBounds) {
  struct Case {
    uint64_t link;
    int bytes;
  };
  const Case cases[] = {
      {0, kUnknownRateBufferBytes},                    // unknown: as before
      {100'000'000ull, kLeastBufferBytes},             // 100 KB of traffic: the least
      {1'000'000'000ull, kLeastBufferBytes},           // exactly 1 MB
      {10'000'000'000ull, 10'000'000},                 // 10 MB
      {100'000'000'000ull, kMostBufferBytes},          // 100 MB: the most
  };
  for (const Case &c : cases) EXPECT_EQ(socketBufferBytes(c.link), c.bytes) << c.link;
}
