// The card of the command-table tests: one simulated card whose own
// processor takes no command, with the test playing its operating system,
// and the two checks every table row makes: what the card received, and
// how the host waited for it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "card_player.h"
#include "sim_card.h"
#include "varix/card.h"
#include "varix/controller.h"
#include "varix/opcodes.h"

namespace varix::test {

// Bytes of the request section that the host has not written.
inline constexpr uint8_t kUnwritten = 0xEE;

// The request as the card took it holds `want`'s items byte for byte; the
// bytes that `want` skips and the 16 after its end are unwritten.
inline ::testing::AssertionResult SameRequest(const Request& got, const LinkStream& want) {
  const auto& bytes = want.bytes();
  const auto& items = want.items();
  for (size_t i = 0; i < bytes.size() + 16 && i < got.bytes.size(); ++i) {
    const bool item = i < bytes.size() && items[i];
    const uint8_t expected = item ? bytes[i] : kUnwritten;
    if (got.bytes[i] != expected)
      return ::testing::AssertionFailure()
             << "request byte " << i << " is 0x" << std::hex << int{got.bytes[i]} << ", not 0x"
             << int{expected} << (item ? "" : " (unwritten)");
  }
  return ::testing::AssertionSuccess();
}

// How a command waited, seen on a card that takes it and answers with a
// code of its own (neither the opcode nor -1).
enum class Waited {
  NotAtAll,       // posted only
  UntilTimedOut,  // for the opcode in the result word (mode W)
  UntilAnswered,  // for the opcode or a code (mode Z)
  Otherwise,      // the counter moved in a way no mode moves it
};

class PlayedCard {
 protected:
  SimCard sim{"gt64115,os=hung"};
  CardPlayer player{sim.mailbox()};

  std::atomic_ref<int32_t> CommandWord() {
    return std::atomic_ref<int32_t>(sim.mailbox()->TxSection.command);
  }
  void WaitUntilTaken() {
    for (int i = 0; i < 10000 && CommandWord().load() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Call once the card has taken the previous command.
  void MarkRequestSection() {
    std::memset(sim.mailbox()->TxSection.buffer, kUnwritten,
                sizeof sim.mailbox()->TxSection.buffer);
  }

  // Posts the no-op command and expects it to be the only request the card
  // has seen: no command before it reached the card.
  void ExpectOnlyTheNoOpArrived() {
    Dummy();
    ASSERT_TRUE(player.WaitForRequests(1));
    WaitUntilTaken();
    const auto requests = player.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].opcode, DUMMY);
  }

  // Runs `call`, whose command posts `opcode`, with the link's poll counter
  // some 0.5 s of polling short of its limit: soon enough for a wait that
  // never succeeds, ample for the card to answer. The command word holds -2
  // beforehand, which ends the pointer reset's wait without clearing the
  // counter, so only the post's own wait moves it.
  template <class Call>
  Waited WaitOf(int32_t opcode, Call call) {
    constexpr int kTripped = 50000;
    constexpr int kStart = kTripped - 5000;
    player.Script(opcode, LinkStream::Reply(), 7777);
    const size_t seen = player.Requests().size();
    CommandWord().store(-2);
    sim.card().FatalAccessErrors = kStart;
    call();
    EXPECT_TRUE(player.WaitForRequests(seen + 1));
    WaitUntilTaken();
    const int after = sim.card().FatalAccessErrors;
    qv_ClearFatalAccessErrors(sim.number());
    return after == kStart    ? Waited::NotAtAll
           : after >= kTripped ? Waited::UntilTimedOut
           : after == 0        ? Waited::UntilAnswered
                               : Waited::Otherwise;
  }
};

}  // namespace varix::test
