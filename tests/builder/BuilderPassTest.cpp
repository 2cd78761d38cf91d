// Edge cases of the builder pass and the compaction.  Every case runs through
// the production builder and through the reference builder, so that the
// reference the other tests trust is itself pinned to the expected events.
#include <gtest/gtest.h>

#include <tuple>

#include "BuilderHarness.h"
#include "builder/EventBuilder.h"
#include "RefBuilder.h"

namespace {

using harness::AddHit;
using harness::Boards;

constexpr unsigned short kBoard0 = 100;  // boardID of board position 0 (harness)

// (board position, channel, time stamp) of a hit in an event.
using Key = std::tuple<int, int, unsigned long long>;
using Keys = std::vector<std::vector<Key>>;

struct PassResult {
  std::vector<refbuilder::Event> events;
  std::string text;
  unsigned long long passedOver = 0, earlyFlushes = 0;
};

class BuilderPass : public ::testing::TestWithParam<bool> {
 protected:
  bool reference() const { return GetParam(); }

  PassResult Pass(Data** data, int nData, unsigned tw, bool last, unsigned verbose = 0,
                  bool traceOn = false) {
    PassResult r;
    if (reference()) {
      run_.evID = nextEvID_;
      run_.text.clear();
      const auto before = run_.events.size();
      const auto passed = run_.passedOver, flushes = run_.earlyFlushes;
      refbuilder::BuilderPass(run_, data, nData, tw, traceOn, last, verbose);
      r.events.assign(run_.events.begin() + before, run_.events.end());
      r.text = run_.text;
      r.passedOver = run_.passedOver - passed;
      r.earlyFlushes = run_.earlyFlushes - flushes;
      nextEvID_ = run_.evID;
    } else {
      harness::Outcome o = harness::RunPass(nextEvID_, data, nData, tw, traceOn, last, verbose);
      EXPECT_TRUE(o.faults.empty()) << o.faults.front();
      r.events = o.events;
      r.text = o.text;
      r.passedOver = o.passedOver;
      r.earlyFlushes = o.earlyFlushes;
      nextEvID_ = o.evIDAfter;
    }
    return r;
  }

  static Keys KeysOf(const std::vector<refbuilder::Event>& events) {
    Keys k;
    for (const auto& ev : events) {
      k.emplace_back();
      for (const auto& h : ev.hits) k.back().emplace_back(h.bd - kBoard0, h.ch, h.e_t);
    }
    return k;
  }

  unsigned long long nextEvID_ = 0;
  refbuilder::Run run_;
};

INSTANTIATE_TEST_SUITE_P(Builders, BuilderPass, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Reference" : "Production"; });

TEST_P(BuilderPass, BoardWithoutHitsStopsANormalPassUntouched) {
  Data** d = Boards(2);
  AddHit(d[0], 0, 100);
  AddHit(d[0], 1, 5000);
  const auto before = harness::Snapshot(d, 2);
  const PassResult r = Pass(d, 2, 1, false, 1);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.text, "======================== Event Builder \n");
  EXPECT_EQ(harness::Snapshot(d, 2), before);
}

// Small passes given by their hits alone: the events built, the hits passed
// over, and how many hits stay held.
TEST_P(BuilderPass, SmallPasses) {
  struct Case {
    const char* name;
    int boards;
    std::vector<Key> hits;  // added in this order
    unsigned tw;
    bool last;
    Keys events;
    unsigned long long passedOver, held;
  };
  constexpr unsigned long long kTop = ~0ull;
  const Case cases[] = {
      {"FinalPassBuildsPastABoardWithoutHits", 3, {{0, 0, 100}, {2, 4, 5000}}, 1, true,
       {{{0, 0, 100}}, {{2, 4, 5000}}}, 0, 0},
      {"FinalPassSkipsTheDueTest", 1, {{0, 0, 999}, {0, 1, 1000}}, 1, true,
       {{{0, 0, 999}, {0, 1, 1000}}}, 0, 0},
      {"ZeroWindowHoldsNothingBackAndBuildsSingles", 1, {{0, 0, 10}, {0, 0, 20}, {0, 1, 15}}, 0, false,
       {{{0, 0, 10}}, {{0, 1, 15}}, {{0, 0, 20}}}, 0, 0},
      {"SeedOnBoardOneBeforeABoardZeroHit", 2, {{1, 0, 100}, {0, 0, 150}}, 1, true,
       {{{1, 0, 100}, {0, 0, 150}}}, 0, 0},
      {"BoardsBeyondTheThirtySecondJoinAndSeed", 40,
       {{0, 0, 100}, {35, 3, 150}, {39, 15, 160}, {33, 0, 5000}, {38, 7, 9000}}, 1, true,
       {{{0, 0, 100}, {35, 3, 150}, {39, 15, 160}}, {{33, 0, 5000}}, {{38, 7, 9000}}}, 0, 0},
      // The zero on channel 2 stays pending after the event seeded at 0 and
      // then opens an event of its own.
      {"ZeroStampCanOpenAnEventButNeverJoinsOne", 1, {{0, 0, 0}, {0, 1, 5}, {0, 2, 10}, {0, 2, 0}}, 1, true,
       {{{0, 0, 0}, {0, 1, 5}, {0, 2, 10}}, {{0, 2, 0}}}, 0, 0},
      {"ZeroStampBeforeAJoiningHitIsConsumedAndCounted", 1, {{0, 0, 10}, {0, 1, 15}, {0, 1, 0}, {0, 1, 20}}, 1,
       true, {{{0, 0, 10}, {0, 1, 15}, {0, 1, 20}}}, 1, 0},
      // The difference to the seed wraps like the stamps: a window near the
      // end of the 64-bit range reaches over to small stamps, but a zero
      // never joins.
      {"WindowReachesPastTheLargestStampButNotToZero", 1,
       {{0, 0, kTop - 99}, {0, 1, kTop - 49}, {0, 1, 0}, {0, 1, 5}}, 1, true,
       {{{0, 0, kTop - 99}, {0, 1, kTop - 49}, {0, 1, 5}}}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Data** d = Boards(c.boards);
    for (const auto& [b, chan, t] : c.hits) AddHit(d[b], chan, t);
    const PassResult r = Pass(d, c.boards, c.tw, c.last);
    EXPECT_EQ(KeysOf(r.events), c.events);
    EXPECT_EQ(r.passedOver, c.passedOver);
    unsigned long long held = 0;
    for (int b = 0; b < c.boards; ++b)
      for (int k = 0; k < Data::ChannelsPerBoard; ++k) held += d[b]->NumEvents[k];
    EXPECT_EQ(held, c.held);
  }
}

TEST_P(BuilderPass, NoBoardsPrintsTheEmptyTimeRange) {
  for (int nData : {0, -1})
    for (bool last : {false, true}) {
      const PassResult r = Pass(nullptr, nData, 1, last, 1);
      EXPECT_TRUE(r.events.empty());
      EXPECT_EQ(r.text,
                "======================== Event Builder \n"
                "================  time range : 18446744073709551615 - 0, smallest Last "
                "18446744073709551615\n")
          << nData << " boards";
    }
}

TEST_P(BuilderPass, EqualStampsTieToLowestBoardThenChannel) {
  struct Case {
    unsigned tw;
    Keys expected;
  };
  // Board 0 ch 5 and board 1 ch 0 at 700, board 0 ch 3 at 700 too.
  for (const Case& c : {Case{1, {{{0, 3, 700}, {0, 5, 700}, {1, 0, 700}}}},
                        Case{0, {{{0, 3, 700}}, {{0, 5, 700}}, {{1, 0, 700}}}}}) {
    Data** d = Boards(2);
    AddHit(d[1], 0, 700);
    AddHit(d[0], 5, 700);
    AddHit(d[0], 3, 700);
    EXPECT_EQ(KeysOf(Pass(d, 2, c.tw, true).events), c.expected) << "window " << c.tw;
  }
}

TEST_P(BuilderPass, WindowEdgesFollowTheOrderOfTheMultiplications) {
  struct Case {
    unsigned tw;
    unsigned long long delta;
    bool joins;
  };
  for (const Case& c : {Case{1, 249, true}, Case{1, 250, false}, Case{10, 2500, true},
                        Case{10, 2501, false}, Case{50, 12500, true}, Case{50, 12501, false}}) {
    Data** d = Boards(2);
    AddHit(d[0], 0, 1000);
    AddHit(d[1], 0, 1000 + c.delta);
    const Keys expected = c.joins ? Keys{{{0, 0, 1000}, {1, 0, 1000 + c.delta}}}
                                  : Keys{{{0, 0, 1000}}, {{1, 0, 1000 + c.delta}}};
    EXPECT_EQ(KeysOf(Pass(d, 2, c.tw, true).events), expected)
        << "window " << c.tw << " us, " << c.delta << " ticks";
  }
}

TEST(BuilderWindowTicks, IsTheLastDifferenceTheWindowTestPasses) {
  for (unsigned tw : {0u, 1u, 2u, 3u, 7u, 10u, 50u, 1000u, 123456u, 4000000000u, 4294967295u}) {
    const unsigned long long d = BuilderWindowTicks(tw);
    auto inWindow = [tw](unsigned long long t) {
      return static_cast<double>(tw) >= ((static_cast<double>(t) * 4.0) * 1e-9) * 1e6;
    };
    EXPECT_TRUE(inWindow(d)) << tw;
    EXPECT_FALSE(inWindow(d + 1)) << tw;
  }
  EXPECT_EQ(BuilderWindowTicks(1), 249u);
  EXPECT_EQ(BuilderWindowTicks(10), 2500u);
}

// Normal mode holds back a seed that lies less than three windows (in ticks)
// before the smallest last held stamp.
TEST_P(BuilderPass, DueTestHoldsBackThreeWindowsInTicks) {
  struct Case {
    unsigned tw;
    unsigned long long smallestLast, seed;
    bool built;
  };
  for (const Case& c : {Case{1, 1000, 250, true}, Case{1, 1000, 251, false},
                        Case{10, 100000, 92500, true}, Case{10, 100000, 92501, false},
                        Case{10, 100000, 99971, false}}) {
    Data** d = Boards(1);
    AddHit(d[0], 0, c.seed);
    AddHit(d[0], 0, c.smallestLast + 50000);
    AddHit(d[0], 1, c.smallestLast);
    const PassResult r = Pass(d, 1, c.tw, false);
    const Keys expected = c.built ? Keys{{{0, 0, c.seed}}} : Keys{};
    EXPECT_EQ(KeysOf(r.events), expected) << "seed " << c.seed;
    EXPECT_EQ(d[0]->NumEvents[0], c.built ? 1 : 2);
    EXPECT_EQ(d[0]->NumEvents[1], 1);
  }
}

TEST_P(BuilderPass, SeedAfterSmallestLastIsBuilt) {
  // Channel 1 is out of order: its last hit (1000) defines smallestLast, its
  // first (1200) seeds an event after it.
  Data** d = Boards(1);
  AddHit(d[0], 0, 100);
  AddHit(d[0], 0, 1300);
  AddHit(d[0], 1, 1200);
  AddHit(d[0], 1, 1000);
  const PassResult r = Pass(d, 1, 1, false);
  EXPECT_EQ(KeysOf(r.events), (Keys{{{0, 0, 100}}, {{0, 1, 1200}, {0, 0, 1300}}}));
  const auto held = harness::Snapshot(d, 1);
  ASSERT_EQ(held[0][1].size(), 1u);
  EXPECT_EQ(held[0][1][0].t, 1000u);
  EXPECT_EQ(held[0][0].size(), 0u);
}

TEST_P(BuilderPass, FiveBoardsNormalPassEndsAtTheFourthExhaustedBoard) {
  for (bool last : {false, true}) {
    Data** d = Boards(5);
    for (int b = 0; b < 5; ++b) AddHit(d[b], 0, 10 + 10 * b);
    const PassResult r = Pass(d, 5, 0, last);
    Keys expected = {{{0, 0, 10}}, {{1, 0, 20}}, {{2, 0, 30}}, {{3, 0, 40}}};
    if (last) expected.push_back({{4, 0, 50}});  // the final pass builds everything
    EXPECT_EQ(KeysOf(r.events), expected) << (last ? "final" : "normal");
    EXPECT_EQ(d[4]->NumEvents[0], last ? 0 : 1);
  }
}

TEST_P(BuilderPass, RecordCarriesBoardNumberEnergyFineTimeAndTrace) {
  Data** d = Boards(2);
  AddHit(d[1], 7, 100, 1234, 567, {1, 2, 3});
  AddHit(d[0], 2, 110, 4321, 765, {});
  const PassResult r = Pass(d, 2, 1, true, 0, true);
  ASSERT_EQ(r.events.size(), 1u);
  const auto& h = r.events[0].hits;
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0], (refbuilder::Hit{101, 7, 1234, 567, 100, true, true, {1, 2, 3}}));
  EXPECT_EQ(h[1], (refbuilder::Hit{100, 2, 4321, 765, 110, true, false, {}}));
}

TEST_P(BuilderPass, EventNumbersRunOnAcrossPasses) {
  Data** d = Boards(1);
  AddHit(d[0], 0, 10);
  AddHit(d[0], 0, 20);
  PassResult r = Pass(d, 1, 0, false, 1);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[1].evID, 1u);
  AddHit(d[0], 0, 30);
  r = Pass(d, 1, 0, true, 1);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].evID, 2u);
  EXPECT_NE(r.text.find("=============== multi : 1 , ev : 2\n"), std::string::npos) << r.text;
}

TEST_P(BuilderPass, VerboseTextOfAPass) {
  // Board 0 is gathered completely by the first event without a used-up
  // channel, so it is counted exhausted only from the second event on.
  Data** d = Boards(2);
  AddHit(d[1], 0, 100, 7);
  AddHit(d[0], 0, 150, 8);
  AddHit(d[1], 1, 1000, 9);
  const PassResult r = Pass(d, 2, 1, true, 1);
  EXPECT_EQ(r.text,
            "======================== Event Builder \n"
            "================  time range : 100 - 1000, smallest Last 100\n"
            "=============== multi : 2 , ev : 0\n"
            "  0, bd, ch : 101,  0, 7, 100 \n"
            "  1, bd, ch : 100,  0, 8, 150 \n"
            "=============== Last Ev , exhaustedBd 0 \n"
            "board 1  0, 1 1\n"
            "board 2  0, 1 1\n"
            "=============== multi : 1 , ev : 1\n"
            "  0, bd, ch : 101,  1, 9, 1000 \n"
            "=============== Last Ev , exhaustedBd 2 \n"
            "board 1  0, 1 1\n"
            "board 2  0, 1 1\n"
            "board 2  1, 1 1\n");
}

TEST_P(BuilderPass, CompactionKeepsThePendingHitsAndTheirTraces) {
  Data** d = Boards(1);
  for (unsigned long long t : {100, 200, 300, 10000, 10100})
    AddHit(d[0], 0, t, static_cast<unsigned short>(t / 10), static_cast<unsigned short>(t % 997),
           {static_cast<unsigned short>(t), 1});
  AddHit(d[0], 1, 10200, 5, 6, {9});
  const unsigned short* samples = d[0]->Waveform1[0][3].data();
  const PassResult r = Pass(d, 1, 1, false);
  // The first held hit's trace is the same storage: moved or left in place, not copied.
  EXPECT_EQ(d[0]->Waveform1[0][d[0]->FirstSlot[0]].data(), samples);
  EXPECT_EQ(KeysOf(r.events), (Keys{{{0, 0, 100}, {0, 0, 200}, {0, 0, 300}}}));
  const auto held = harness::Snapshot(d, 1);
  EXPECT_EQ(held[0][0], (std::vector<harness::Held>{{10000, 1000, 10000 % 997, {10000, 1}},
                                                    {10100, 1010, 10100 % 997, {10100, 1}}}));
  EXPECT_EQ(held[0][1], (std::vector<harness::Held>{{10200, 5, 6, {9}}}));  // untouched
}

TEST_P(BuilderPass, HitPassedOverBeforeAJoiningHitIsDroppedAndCounted) {
  Data** d = Boards(1);
  AddHit(d[0], 0, 100);
  AddHit(d[0], 0, 8000);
  for (unsigned long long t : {120, 5000, 300, 6000}) AddHit(d[0], 1, t);
  AddHit(d[0], 2, 7000);
  const PassResult r = Pass(d, 1, 1, false);
  EXPECT_EQ(KeysOf(r.events), (Keys{{{0, 0, 100}, {0, 1, 120}, {0, 1, 300}}}));
  EXPECT_EQ(r.passedOver, 1u);  // 5000
  const auto held = harness::Snapshot(d, 1);
  ASSERT_EQ(held[0][1].size(), 1u);
  EXPECT_EQ(held[0][1][0].t, 6000u);  // passed over after the last joining hit: kept
  EXPECT_EQ(held[0][0].size(), 1u);
  EXPECT_EQ(held[0][2].size(), 1u);
}

TEST_P(BuilderPass, FullRecordLeavesTheRestPendingForLaterEvents) {
  Data** d = Boards(2);
  for (unsigned k = 0; k < 120; ++k) AddHit(d[0], 0, 1000 + 2 * k);
  for (unsigned k = 0; k < 30; ++k) AddHit(d[1], 0, 1001 + 2 * k);
  const PassResult r = Pass(d, 2, 10, true);
  ASSERT_EQ(r.events.size(), 2u);
  std::vector<Key> first, second = {{1, 0, 1001}};
  for (unsigned k = 0; k < 100; ++k) first.emplace_back(0, 0, 1000 + 2 * k);
  for (unsigned k = 100; k < 120; ++k) second.emplace_back(0, 0, 1000 + 2 * k);
  for (unsigned k = 1; k < 30; ++k) second.emplace_back(1, 0, 1001 + 2 * k);
  EXPECT_EQ(KeysOf(r.events), (Keys{first, second}));
  EXPECT_EQ(r.passedOver, 0u);
}

// A channel at half its capacity turns a normal pass into a final one: the
// due test and the empty-board return no longer stop it.
TEST_P(BuilderPass, HalfFullChannelForcesAFullBuild) {
  for (unsigned held : {BuilderFlushHeldHits - 1, BuilderFlushHeldHits}) {
    Data** d = Boards(2);  // board 1 stays empty
    for (unsigned k = 0; k < held; ++k) AddHit(d[0], 3, 1000 + k);
    const PassResult r = Pass(d, 2, 1, false);
    const bool flushed = held >= BuilderFlushHeldHits;
    EXPECT_EQ(r.earlyFlushes, flushed ? 1u : 0u) << held;
    EXPECT_EQ(d[0]->NumEvents[3], flushed ? 0u : held) << held;
    size_t built = 0;
    for (const auto& ev : r.events) {
      EXPECT_LE(ev.hits.size(), 100u);
      built += ev.hits.size();
    }
    EXPECT_EQ(built, flushed ? held : 0u) << held;
  }
}

}  // namespace

TEST_P(BuilderPass, HitsHeldFarUpKeepRoomForAFullCount) {
  // A channel whose held hits begin near the highest first slot: after the
  // pass its pending hits still leave room for the count's limit behind them.
  Data** d = Boards(1);
  d[0]->FirstSlot[0] = Data::MaxFirstSlot - 5;
  for (unsigned k = 0; k < 30; ++k)
    AddHit(d[0], 0, 1000 + 1000 * k, static_cast<unsigned short>(k), 0, {static_cast<unsigned short>(k)});
  AddHit(d[0], 1, 21500);  // smallestLast: hits from 21000 on wait
  Pass(d, 1, 1, false);
  EXPECT_LE(d[0]->FirstSlot[0] + Data::MaxHeldHits, unsigned(Data::MaxNData));
  const auto held = harness::Snapshot(d, 1);
  ASSERT_EQ(held[0][0].size(), 10u);
  for (unsigned k = 20; k < 30; ++k)
    EXPECT_EQ(held[0][0][k - 20], (harness::Held{1000 + 1000 * k, static_cast<unsigned short>(k), 0,
                                                 {static_cast<unsigned short>(k)}}));
}
