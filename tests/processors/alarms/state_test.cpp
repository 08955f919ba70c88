// The alarm state machine: named sequences, then every order of one
// activation, clearing, acknowledgement, shelving and expiry against what
// the order alone decides.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "processors/alarms/state.h"

namespace velmor::processors::alarms {
namespace {

using namespace std::chrono_literals;
using types::AlarmState;

const util::Time kT0 = *util::ParseTime("2026-03-01T10:00:00Z");

util::Time At(util::Duration d) { return kT0.Add(d); }

AlarmState Apply(const std::vector<Input>& inputs) {
  AlarmState s;
  for (const auto& in : inputs) s = Next(s, in);
  return s;
}

TEST(AlarmState, Sequences) {
  // What the sequence leaves; shelved as seen at kT0 + 1 min.
  struct Want {
    bool active, acknowledged, listed, shelved;
    util::Time activated_at;
  };
  struct Case {
    std::string name;
    std::vector<Input> inputs;
    Want want;
  };
  const Acknowledge ack{.at = At(30s), .up_to = At(30s), .user = "op", .comment = "seen"};
  const Shelve shelve{.until = At(10min), .reason = "maintenance", .user = "op"};
  const Activate on{At(1s)};
  const Case cases[] = {
      {"nothing happened", {}, {false, true, false, false, {}}},
      {"activation", {on}, {true, false, true, false, At(1s)}},
      {"cleared, not acknowledged: still listed",
       {on, Clear{At(2s)}},
       {false, false, true, false, At(1s)}},
      {"cleared and acknowledged: gone",
       {on, Clear{At(2s)}, ack},
       {false, true, false, false, At(1s)}},
      {"acknowledged while active: listed until cleared",
       {on, ack},
       {true, true, true, false, At(1s)}},
      {"reactivation after acknowledgement is unacknowledged again",
       {on, ack, Clear{At(31s)}, Activate{At(32s)}},
       {true, false, true, false, At(32s)}},
      {"an activation while active keeps the first",
       {on, Activate{At(5s)}},
       {true, false, true, false, At(1s)}},
      {"a clearing without activation changes nothing",
       {Clear{At(1s)}},
       {false, true, false, false, {}}},
      {"acknowledgement up to before the activation is ignored",
       {Activate{At(40s)}, ack},
       {true, false, true, false, At(40s)}},
      {"shelved activation: unacknowledged but held back",
       {shelve, on},
       {true, false, true, true, At(1s)}},
      {"expiry before the shelf's end keeps it",
       {shelve, on, Expire{At(9min)}},
       {true, false, true, true, At(1s)}},
      {"expiry at the shelf's end takes it off",
       {shelve, on, Expire{At(10min)}},
       {true, false, true, false, At(1s)}},
      {"unshelve", {shelve, on, Unshelve{}}, {true, false, true, false, At(1s)}},
      {"acknowledged while shelved", {shelve, on, ack}, {true, true, true, true, At(1s)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = Apply(c.inputs);
    EXPECT_EQ(s.Active, c.want.active);
    EXPECT_EQ(s.Acknowledged, c.want.acknowledged);
    EXPECT_EQ(s.Listed(), c.want.listed);
    EXPECT_EQ(s.Shelved(At(1min)), c.want.shelved);
    EXPECT_EQ(s.Unacknowledged(At(1min)), !c.want.acknowledged && !c.want.shelved);
    EXPECT_EQ(s.ActivatedAt, c.want.activated_at);
  }
}

TEST(AlarmState, AcknowledgementRecordsWhoAndWhyAndReactivationForgetsIt) {
  auto s = Apply({Activate{At(1s)}, Acknowledge{At(2s), At(2s), "anna", "false alarm"}});
  EXPECT_EQ(s.AcknowledgedBy, "anna");
  EXPECT_EQ(s.Comment, "false alarm");
  EXPECT_EQ(s.AcknowledgedAt, At(2s));
  // A second acknowledgement does not overwrite the first.
  EXPECT_EQ(Next(s, Acknowledge{At(3s), At(3s), "boris", "again"}), s);
  s = Apply({Activate{At(1s)}, Acknowledge{At(2s), At(2s), "anna", "x"}, Clear{At(3s)},
             Activate{At(4s)}});
  EXPECT_EQ(s.AcknowledgedBy, "");
  EXPECT_EQ(s.Comment, "");
  EXPECT_TRUE(s.AcknowledgedAt.IsZero());
  EXPECT_TRUE(s.ClearedAt.IsZero());
}

// A page that read the event from history knows its time to the microsecond
// only; acknowledging up to that time must take the alarm.
TEST(AlarmState, AcknowledgementUpToAStoredEventTime) {
  const util::Time live = At(1s + 123456789ns);
  const util::Time stored = At(1s + 123456us);
  const auto s = Apply({Activate{live}, Acknowledge{At(2s), stored, "op", ""}});
  EXPECT_TRUE(s.Acknowledged);
  EXPECT_EQ(s.ActivatedAt, stored);
  // One microsecond earlier is before the activation.
  EXPECT_FALSE(
      Apply({Activate{live}, Acknowledge{At(2s), stored.Add(-1us), "op", ""}}).Acknowledged);
}

// Every order of the five inputs, applied at rising times. What the order
// alone decides: active when the activation comes after the clearing,
// acknowledged when the acknowledgement comes after the activation, shelved
// when the shelving comes after the expiry (which is past any shelf).
TEST(AlarmState, EveryOrder) {
  enum Step { kActivate, kClear, kAck, kShelve, kExpire };
  std::array<Step, 5> order{kActivate, kClear, kAck, kShelve, kExpire};
  int orders = 0;
  do {
    ++orders;
    AlarmState s;
    std::array<util::Time, 5> when{};
    for (std::size_t i = 0; i < order.size(); ++i) {
      const util::Time t = At(std::chrono::seconds(i + 1));
      when[order[i]] = t;
      switch (order[i]) {
        case kActivate:
          s = Next(s, Activate{t});
          break;
        case kClear:
          s = Next(s, Clear{t});
          break;
        case kAck:
          s = Next(s, Acknowledge{t, t, "op", ""});
          break;
        case kShelve:
          s = Next(s, Shelve{t.Add(1h), "works", "op"});
          break;
        case kExpire:
          s = Next(s, Expire{At(2h)});
          break;
      }
    }
    const auto pos = [&](Step st) { return std::ranges::find(order, st) - order.begin(); };
    std::string name;
    for (Step st : order) name += "ACKSE"[st];
    SCOPED_TRACE(name);
    const bool active = pos(kActivate) > pos(kClear);
    const bool acknowledged = pos(kAck) > pos(kActivate);
    const bool shelved = pos(kShelve) > pos(kExpire);
    EXPECT_EQ(s.Active, active);
    EXPECT_EQ(s.Acknowledged, acknowledged);
    EXPECT_EQ(s.ShelvedUntil.IsZero(), !shelved);
    EXPECT_EQ(s.ShelveReason.empty(), !shelved);
    EXPECT_EQ(s.ActivatedAt, when[kActivate]);
    EXPECT_EQ(s.ClearedAt, active ? util::Time() : when[kClear]);
    EXPECT_EQ(s.Listed(), active || !acknowledged);
    EXPECT_EQ(s.Unacknowledged(At(30min)), !acknowledged && !shelved);
  } while (std::ranges::next_permutation(order).found);
  EXPECT_EQ(orders, 120);
}

}  // namespace
}  // namespace velmor::processors::alarms
