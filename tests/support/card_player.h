// The test plays the card: a thread that watches a card's mailbox, takes
// each command the host posts, records its request and writes a scripted
// reply and result word.
//
//   CardPlayer player(mailbox);
//   player.Script(12, LinkStream::Reply().Long(7).Double(2.5));  // result 12
//   player.Script(13, LinkStream::Reply(), -1);                  // refused
//   player.Script(78, Answer::Ignore());                         // never taken
//   ... host posts its commands ...
//   player.WaitForRequests(2);
//   EXPECT_EQ(player.Requests()[0].Head(8), LinkStream::Request().Long(3).bytes());
//
// Each request takes the oldest script of its opcode; a request without one
// gets the default answer (empty reply, result = the opcode) unless
// SetDefault changes it. Use it on a machine whose card processor takes no
// command (VARIX_SIM="...,os=hung"), so the player is alone on the mailbox.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "varix/mailbox.h"

namespace varix::test {

// The bytes of a link stream laid out as the link lays them: each item at
// the next mailbox offset that is a multiple of its alignment. Skipped
// bytes are 0 in bytes() and false in items().
class LinkStream {
 public:
  static LinkStream Request();  // from mailbox offset 28504
  static LinkStream Reply();    // from mailbox offset 130908

  LinkStream& Byte(uint8_t value);
  LinkStream& Long(int32_t value);
  LinkStream& Double(double value);
  LinkStream& Block(const void* data, size_t count, size_t align);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  const std::vector<bool>& items() const { return items_; }

 private:
  explicit LinkStream(size_t start_offset) : start_offset_(start_offset) {}
  size_t start_offset_;
  std::vector<uint8_t> bytes_;
  std::vector<bool> items_;
};

// How the card answers one request.
struct Answer {
  enum class Kind {
    Reply,     // write the reply items and the result word, then take
    TakeOnly,  // take the command, never answer
    Ignore,    // never take the command
  };
  Kind kind = Kind::Reply;
  LinkStream reply = LinkStream::Reply();
  std::optional<int32_t> result;  // nullopt: the request's opcode
  std::chrono::milliseconds delay{0};  // before the card does anything

  static Answer With(LinkStream reply, std::optional<int32_t> result = std::nullopt,
                     std::chrono::milliseconds delay = {});
  static Answer TakeOnly(std::chrono::milliseconds delay = {});
  static Answer Ignore();
};

// One request as the card took it.
struct Request {
  int32_t opcode = 0;
  std::vector<uint8_t> bytes;  // the whole request section, offset 0 = mailbox 28504

  std::vector<uint8_t> Head(size_t count) const;
  int32_t LongAt(size_t offset) const;  // offsets within the request section
  double DoubleAt(size_t offset) const;
};

class CardPlayer {
 public:
  // Starts playing at once. Clears the request section, so that bytes the
  // host skips read as 0 in every recorded request.
  explicit CardPlayer(MXIDEV* mailbox);
  ~CardPlayer();
  CardPlayer(const CardPlayer&) = delete;
  CardPlayer& operator=(const CardPlayer&) = delete;

  void Script(int32_t opcode, Answer answer);
  void Script(int32_t opcode, LinkStream reply, std::optional<int32_t> result = std::nullopt,
              std::chrono::milliseconds delay = {});
  void SetDefault(Answer answer);

  std::vector<Request> Requests() const;
  // True once `count` requests have been recorded; false after `timeout`.
  bool WaitForRequests(size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void Run();
  Answer NextAnswer(int32_t opcode);
  void Play(int32_t opcode, const Answer& answer);
  bool Sleep(std::chrono::milliseconds duration);  // false when stopping

  MXIDEV* mailbox_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<int32_t, std::deque<Answer>> scripts_;
  Answer default_;
  std::vector<Request> requests_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace varix::test
