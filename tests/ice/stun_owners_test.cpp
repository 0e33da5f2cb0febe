// The index that finds the agent a STUN message is for: what it finds, and that an agent's
// entries go with it.
#include "ice/stun_owners.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ice/ice_state.hpp"

namespace {

using namespace tarnwick_core::ice;
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
using tarnwick_core::runtime::Instant;

// Keys differ in their first byte alone, which is enough to tell owners apart in the expectations.
StunOwners::Owner owner(std::uint8_t first) {
  StunOwners::Owner key{};
  key[0] = first;
  return key;
}

// A check as it arrives: the username is the receiver's fragment, a colon, then the sender's
// fragment. The index looks up the part before the colon.
StunMessage request(const std::string& username) {
  StunMessage m;
  m.message_class = StunClass::request;
  m.method = kBindingMethod;
  m.username = username;
  return m;
}

// Carries no username, so a lookup can succeed only through the transaction id.
StunMessage response(const TransactionId& id, StunClass c = StunClass::success) {
  StunMessage m;
  m.message_class = c;
  m.method = kBindingMethod;
  m.transaction_id = id;
  return m;
}

TEST(StunOwners, FindsAChecksAgentByFragmentAndAResponsesByTransaction) {
  auto owners = std::make_shared<StunOwners>();
  auto a = owners->enter("AAAAAAAAAAAAAAAA", owner(1));
  auto b = owners->enter("BBBBBBBBBBBBBBBB", owner(2));
  const TransactionId t1{1}, t2{2}, t3{3};
  a.set_transactions(std::vector{t1});
  b.set_transactions(std::vector{t2, t3});

  struct Case {
    const char* name;
    StunMessage message;
    std::optional<StunOwners::Owner> found;
  };
  // This message and the next one carry a's valid fragment and differ from a real check in one
  // field, so a miss can only come from the class or the method.
  StunMessage indication = request("AAAAAAAAAAAAAAAA:x");
  indication.message_class = StunClass::indication;
  StunMessage other_method = request("AAAAAAAAAAAAAAAA:x");
  other_method.method = 0x003;
  StunMessage no_username = request("");
  // Turns the empty username into an absent one, which is a different state of the optional.
  no_username.username.reset();
  const Case cases[] = {
      {"check for a", request("AAAAAAAAAAAAAAAA:peer"), owner(1)},
      {"check for b, peer fragment unknown", request("BBBBBBBBBBBBBBBB:"), owner(2)},
      {"response to a's check", response(t1), owner(1)},
      {"error response to b's check", response(t3, StunClass::error), owner(2)},
      {"stranger's check", request("CCCCCCCCCCCCCCCC:peer"), std::nullopt},
      {"a prefix of a's fragment", request("AAAAAAAAAAAAAAA:peer"), std::nullopt},
      {"a's fragment, no colon", request("AAAAAAAAAAAAAAAA"), std::nullopt},
      {"no username", no_username, std::nullopt},
      {"response to nobody's check", response(TransactionId{9}), std::nullopt},
      {"indication", indication, std::nullopt},
      {"other method", other_method, std::nullopt},
  };
  // The whole fragment has to match and the colon has to be there: fifteen of a's sixteen letters
  // find nothing, nor do all sixteen without a colon.
  for (const Case& c : cases) EXPECT_EQ(owners->find(c.message), c.found) << c.name;
}

TEST(StunOwners, AnEntryTakesItsFragmentAndTransactionsAlongWhenItGoes) {
  auto owners = std::make_shared<StunOwners>();
  const TransactionId t1{1}, t2{2}, t3{3};
  // Held in an optional so that the test can destroy the entry at a chosen moment with reset().
  std::optional<StunOwners::Entry> a = owners->enter("AAAAAAAAAAAAAAAA", owner(1));
  a->set_transactions(std::vector{t1, t2});
  // Newer checks replace the ones handed over before.
  a->set_transactions(std::vector{t2, t3});
  // The second call replaced {t1, t2} with {t2, t3}: t1 is gone, t3 is found, and the count is 2
  // rather than 3 or 4.
  EXPECT_FALSE(owners->find(response(t1)));
  EXPECT_EQ(owners->find(response(t3)), owner(1));
  EXPECT_EQ(owners->transaction_count(), 2u);

  // A restart: the new entry is assigned over the old one, which leaves.
  StunOwners::Entry fresh = owners->enter("NNNNNNNNNNNNNNNN", owner(1));
  *a = std::move(fresh);
  // A moved-from entry no longer holds a place, so its destructor at the end of the test must not
  // remove what `a` now owns.
  EXPECT_FALSE(fresh.entered());
  EXPECT_FALSE(owners->find(request("AAAAAAAAAAAAAAAA:p")));
  EXPECT_FALSE(owners->find(response(t2)));
  EXPECT_EQ(owners->find(request("NNNNNNNNNNNNNNNN:p")), owner(1));

  // Moving keeps the place; destroying gives it up.
  StunOwners::Entry moved = std::move(*a);
  // Destroys the moved-from shell; the place now belongs to `moved` and has to survive this.
  a.reset();
  EXPECT_EQ(owners->find(request("NNNNNNNNNNNNNNNN:p")), owner(1));
  { StunOwners::Entry gone = std::move(moved); }
  // `gone` took the place over and was destroyed at the end of its block, so fragment and
  // transactions leave together and both counts fall to zero.
  EXPECT_FALSE(owners->find(request("NNNNNNNNNNNNNNNN:p")));
  EXPECT_EQ(owners->agent_count(), 0u);
  EXPECT_EQ(owners->transaction_count(), 0u);
}

// Two entries may claim the same fragment and transaction, and the later one wins. When the
// earlier one goes, it may clear only slots that still point to itself; erasing by key alone would
// cut off the second agent.
TEST(StunOwners, AnEntryThatLeavesKeepsALaterEntrysSlotOfTheSameFragment) {
  auto owners = std::make_shared<StunOwners>();
  const TransactionId t{7};
  std::optional<StunOwners::Entry> first = owners->enter("SAMESAMESAMESAME", owner(1));
  first->set_transactions(std::vector{t});
  StunOwners::Entry second = owners->enter("SAMESAMESAMESAME", owner(2));
  second.set_transactions(std::vector{t});
  EXPECT_EQ(owners->find(request("SAMESAMESAMESAME:p")), owner(2));
  first.reset();
  EXPECT_EQ(owners->find(request("SAMESAMESAMESAME:p")), owner(2));
  EXPECT_EQ(owners->find(response(t)), owner(2));
}

TEST(StunOwners, TheIndexOutlivesNoEntryAndEntriesOutliveTheTable) {
  std::optional<StunOwners::Entry> entry;
  {
    auto owners = std::make_shared<StunOwners>();
    entry = owners->enter("AAAAAAAAAAAAAAAA", owner(1));
  }
  // The table's last holder is gone: the entry keeps the index alive until it leaves.
  entry->set_transactions(std::vector{TransactionId{1}});
  // No expectation follows: what is tested is that updating and destroying the entry both work
  // after the last outside handle to the table has gone.
  entry.reset();
}

// A mesh that shrank from thousands of agents to a few: the index rehashes smaller, and what
// is left is still found.
TEST(StunOwners, WhatStaysIsFoundAfterMostEntriesLeave) {
  auto owners = std::make_shared<StunOwners>();
  std::vector<StunOwners::Entry> entries;
  std::vector<std::string> ufrags;
  std::vector<TransactionId> ids;
  for (int i = 0; i < 5000; ++i) {
    ufrags.push_back(random_credentials().ufrag);
    ids.push_back(new_transaction_id());
    // Owner keys repeat every 200 entries to fit the byte, but entries 0 and 1, the ones kept,
    // have keys 0 and 1. Growth of the vector also relocates entries, so their places must survive
    // that.
    entries.push_back(owners->enter(ufrags.back(), owner(static_cast<std::uint8_t>(i % 200))));
    entries.back().set_transactions(std::vector{ids.back()});
  }
  // Destroys entries 2 to 4999, and each takes its fragment and transaction out of the index.
  entries.resize(2);
  EXPECT_EQ(owners->agent_count(), 2u);
  EXPECT_EQ(owners->transaction_count(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(owners->find(request(ufrags[i] + ":p")), owner(static_cast<std::uint8_t>(i)));
    EXPECT_EQ(owners->find(response(ids[i])), owner(static_cast<std::uint8_t>(i)));
  }
  EXPECT_FALSE(owners->find(request(ufrags[2] + ":p")));
  EXPECT_FALSE(owners->find(response(ids[4999])));
}

// The ICE record hands its agent's checks to the index as the agent opens them, and its
// entry goes when the record is replaced.
TEST(StunOwners, AnIceRecordKeepsItsAgentsChecksInTheIndex) {
  auto owners = std::make_shared<StunOwners>();
  tarnwick_core::crypto::X25519Key own{}, peer{};
  own[0] = 1;
  peer[0] = 2;
  Instant now{};
  IceState state = new_ice_agent(own, peer, now);
  // Ties the record to the index under the peer's key, so a successful lookup below returns
  // `peer`.
  enter_stun_owners(state, *owners, peer);
  const std::string ufrag = state.agent->local_credentials().ufrag;
  EXPECT_EQ(owners->find(request(ufrag + ":x")), peer);

  const Credentials theirs = random_credentials();
  // Remote credentials and one candidate on each side come before the first timeout. They form a
  // single pair, hence exactly one open transaction.
  state.agent->set_remote_credentials(theirs.ufrag, theirs.pwd);
  (void)state.agent->add_local_candidate(*make_host_candidate({ip::make_address("10.0.0.1"), 1}));
  state.agent->add_remote_candidate(*make_host_candidate({ip::make_address("10.0.0.2"), 2}));
  state.handle_timeout(now);
  const auto opened = state.agent->transactions();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(owners->find(response(opened[0])), peer);

  // The check runs out of tries; a retry later opens a new one, and only that one is found.
  for (int i = 0; i < 400; ++i) {
    now += 50ms;
    state.handle_timeout(now);
    if (state.agent->transactions() != opened && !state.agent->transactions().empty()) break;
  }
  const auto later = state.agent->transactions();
  ASSERT_EQ(later.size(), 1u);
  // Catches the case where the loop ran out of steps with the first check still open.
  ASSERT_NE(later, opened);
  EXPECT_FALSE(owners->find(response(opened[0])));
  EXPECT_EQ(owners->find(response(later[0])), peer);

  // The replacement record has not been entered into the index, so once the old entry leaves with
  // the old record the index is empty.
  state = new_ice_agent(own, peer, now);
  EXPECT_FALSE(owners->find(request(ufrag + ":x")));
  EXPECT_FALSE(owners->find(response(later[0])));
  EXPECT_EQ(owners->agent_count(), 0u);
}

}  // namespace
