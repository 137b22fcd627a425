// The card of the command-table tests: one simulated card whose own
// processor takes no command, with the test playing its operating system,
// and the checks every table row makes: what the card received, what the
// caller got back, and how the host waited for the card.
//
//   class AxisCommand : public CommandTable<Args> {};
//   TEST_P(AxisCommand, SendsItsRequestAndReadsItsReply) { ExpectExchangeOfRow(Sample()); }
//   TEST_P(AxisCommand, WaitsAsItsModeSays) { ExpectWaitOfRow(Sample()); }
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "card_player.h"
#include "sim_card.h"
#include "varix/card.h"
#include "varix/controller.h"
#include "varix/opcodes.h"

namespace varix::test {

// The link's poll limit: a counter this high makes every wait fail at once.
inline constexpr int kTripped = 50000;

// A card's own error code, the opcode of no command.
inline constexpr int32_t kCardCode = 7777;

// Bytes of the request section that the host has not written: kUnwritten
// after MarkRequestSection, kCleared where the player cleared the section
// when it took the previous command.
inline constexpr uint8_t kUnwritten = 0xEE;
inline constexpr uint8_t kCleared = 0;

// The request as the card took it holds `want`'s items byte for byte; the
// bytes that `want` skips and the 16 after its end still hold `unwritten`.
inline ::testing::AssertionResult SameRequest(const Request& got, const LinkStream& want,
                                              uint8_t unwritten = kUnwritten) {
  const auto& bytes = want.bytes();
  const auto& items = want.items();
  for (size_t i = 0; i < bytes.size() + 16 && i < got.bytes.size(); ++i) {
    const bool item = i < bytes.size() && items[i];
    const uint8_t expected = item ? bytes[i] : unwritten;
    if (got.bytes[i] != expected)
      return ::testing::AssertionFailure()
             << "request byte " << i << " is 0x" << std::hex << int{got.bytes[i]} << ", not 0x"
             << int{expected} << (item ? "" : " (unwritten)");
  }
  return ::testing::AssertionSuccess();
}

// The argument records of the tables are compared byte for byte; each
// test's record is laid out without padding.
template <class Record>
bool Same(const Record& a, const Record& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// How a command waited once it had posted its opcode: the modes of the
// command tables, told apart by the link's poll counter.
enum class Waited {
  Post,          // not at all
  C,             // until the card took the command
  W,             // for the opcode in the result word
  Z,             // for the opcode or a code of the card's own
  WThenCleared,  // as W, and a wait that failed clears the counter
  Otherwise,     // the counter moved as no mode moves it
};

inline void PrintTo(Waited waited, std::ostream* os) {
  static constexpr const char* kNames[] = {"Post", "C", "W", "Z", "WThenCleared", "Otherwise"};
  *os << kNames[static_cast<int>(waited)];
}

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

  // Lets the next command's wait for a card that never answers give up
  // after some `polls_left` polls: the counter stands that far below the
  // link's limit, and the command word holds -2, which ends the pointer
  // reset's wait without clearing the counter, so only the post's own wait
  // moves it. A few polls do where the test waits until the card has taken
  // the command before it posts the next.
  void NearlyTripped(int polls_left = 1000) {
    WaitUntilTaken();
    CommandWord().store(-2);
    sim.card().FatalAccessErrors = kTripped - polls_left;
  }

  // The request of the one command that `call` posts, once the card took
  // it; an empty one (opcode 0) when none came.
  Request Posted(const std::function<void()>& call) {
    const size_t seen = player.Requests().size();
    call();
    EXPECT_TRUE(player.WaitForRequests(seen + 1));
    WaitUntilTaken();
    const auto requests = player.Requests();
    return requests.size() > seen ? requests[seen] : Request{};
  }

  // Runs `call`, whose one command must reach the card as `opcode` with the
  // request `want` and nothing more, against a card that answers `reply`.
  void ExpectExchange(int32_t opcode, const LinkStream& want, const LinkStream& reply,
                      const std::function<void()>& call) {
    WaitUntilTaken();
    MarkRequestSection();
    player.Script(opcode, reply);
    const Request request = Posted(call);
    EXPECT_EQ(request.opcode, opcode);
    EXPECT_TRUE(SameRequest(request, want));
  }

  // The card's request `index`, on a section that the player had cleared,
  // took `opcode` and holds `want` and nothing more.
  void ExpectRequest(size_t index, int32_t opcode, const LinkStream& want) {
    ASSERT_TRUE(player.WaitForRequests(index + 1));
    const auto request = player.Requests().at(index);
    EXPECT_EQ(request.opcode, opcode);
    EXPECT_TRUE(SameRequest(request, want, kCleared));
  }

  // True when no command has reached the card. The calls before it have
  // returned, so a command they posted is still in the command word or, as
  // the player records a request before it takes the command, recorded.
  bool NothingSent() { return CommandWord().load() <= 0 && player.Requests().empty(); }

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

  // How `call`, whose command posts `opcode`, waits. The card takes the
  // command without answering, then answers it with a code of its own:
  //
  //   mode          taken only   answered with a code
  //   Post          untouched    untouched
  //   C             cleared      cleared
  //   W             tripped      tripped
  //   Z             tripped      cleared
  //   WThenCleared  cleared      cleared
  //
  // A C wait and a W wait that clears the counter when it fails look alike
  // there; on a link that has tripped already, the C wait fails at once and
  // leaves the counter as it is, while the other clears it.
  //
  // A wait that does not end gives up after `polls`; one that ends does so
  // as soon as the player, which answers at once, has taken or answered.
  Waited WaitOf(int32_t opcode, const std::function<void()>& call, int polls) {
    const int start = kTripped - polls;
    const Count taken_only = CountAfter(opcode, Answer::TakeOnly(), start, call);
    const Count answered = CountAfter(opcode, Answer::With(LinkStream::Reply(), kCardCode), start,
                                      call);
    if (taken_only == Count::Untouched && answered == Count::Untouched) return Waited::Post;
    if (taken_only == Count::Tripped && answered == Count::Tripped) return Waited::W;
    if (taken_only == Count::Tripped && answered == Count::Cleared) return Waited::Z;
    if (taken_only == Count::Cleared && answered == Count::Cleared) {
      switch (CountAfter(opcode, Answer::TakeOnly(), kTripped, call)) {
        case Count::Tripped: return Waited::C;
        case Count::Cleared: return Waited::WThenCleared;
        default: break;
      }
    }
    return Waited::Otherwise;
  }

 private:
  enum class Count { Untouched, Cleared, Tripped, Moved };

  // Where the poll counter stands after `call` posted `opcode` to a card
  // answering `answer`, the counter starting at `start`. The card's result
  // word is cleared beforehand, so that no earlier answer ends the wait.
  Count CountAfter(int32_t opcode, Answer answer, int start, const std::function<void()>& call) {
    player.Script(opcode, std::move(answer));
    const size_t seen = player.Requests().size();
    NearlyTripped(kTripped - start);
    std::atomic_ref<int32_t>(sim.mailbox()->RxSection.result).store(0);
    call();
    EXPECT_TRUE(player.WaitForRequests(seen + 1));
    WaitUntilTaken();
    const int after = sim.card().FatalAccessErrors;
    qv_ClearFatalAccessErrors(sim.number());
    return after == 0           ? Count::Cleared
           : after >= kTripped ? Count::Tripped
           : after == start    ? Count::Untouched
                               : Count::Moved;
  }
};

// One row of a command table: the export's call on the test's argument
// record, what the card must receive, what it answers, and what the caller
// holds afterwards.
template <class Args>
struct TableRow {
  std::string name;
  int32_t opcode;
  Waited waited;
  std::function<int(Args&)> call;                     // the export's result, 0 when it has none
  LinkStream request;                                 // what the card must receive
  LinkStream reply = LinkStream::Reply();             // what the card answers
  std::function<void(Args&)> replied = [](Args&) {};  // what the answered call changes in them
  std::optional<int> result = std::nullopt;           // the export's result after that reply
  // How the row's arguments differ from the test's, set before each call.
  // A plain function: g++ 12 fails on a row that leaves out a defaulted
  // std::function member.
  void (*setup)(Args&) = [](Args&) {};
};

template <class Args>
void PrintTo(const TableRow<Args>& row, std::ostream* os) {
  *os << row.name;
}

// Names the instances of a parameterised test after their rows.
struct RowName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return std::string(info.param.name);
  }
};

// The fixture of a table whose rows are TableRow<Args>.
template <class Args>
class CommandTable : public PlayedCard, public ::testing::TestWithParam<TableRow<Args>> {
 protected:
  // The row's request reaches the card, its reply lands where it should in
  // `args` (as the row sets them up) and nowhere else, and the export
  // returns the row's result.
  void ExpectExchangeOfRow(Args args) {
    const TableRow<Args>& row = this->GetParam();
    row.setup(args);
    Args expected = args;
    row.replied(expected);
    int result = 0;
    ExpectExchange(row.opcode, row.request, row.reply, [&] { result = row.call(args); });
    if constexpr (std::equality_comparable<Args>) {
      EXPECT_TRUE(args == expected);
    } else {
      EXPECT_TRUE(Same(args, expected));
    }
    if (row.result) {
      EXPECT_EQ(result, *row.result);
    }
  }

  // The row's export waits as its mode says; each probe starts from `args`
  // as the row sets them up. The waits that do not end give up after some
  // milliseconds; a player held up for longer would make a wait that ends
  // look like one that does not, so a verdict other than the row's is taken
  // again with half a second's polls before it counts.
  void ExpectWaitOfRow(const Args& args) {
    const TableRow<Args>& row = this->GetParam();
    const auto call = [&] {
      Args copy = args;
      row.setup(copy);
      row.call(copy);
    };
    Waited waited = WaitOf(row.opcode, call, 200);
    if (waited != row.waited) waited = WaitOf(row.opcode, call, 5000);
    EXPECT_EQ(waited, row.waited);
  }
};

}  // namespace varix::test
