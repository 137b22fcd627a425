/*
 * Plays the card's side of a mailbox on a background thread, so that a test decides what the host
 * gets back. LinkStream builds the reply bytes, Script and SetDefault store them as answers, and
 * Run polls the command word, records each request and picks its answer for Play to write. The
 * mutex guards scripts, default answer, recorded requests and stop flag, which the test and the
 * thread share. A script must be stored before the host posts its command, or the request gets the
 * default answer.
 */
#include "card_player.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace varix::test {
namespace {

// Alignment counts from the start of the mailbox, not of the section. A Double that comes first
// lies at byte 0 of a request (28504 is a multiple of 8) but at byte 4 of a reply (130908 is not).
constexpr size_t kRequestOffset = offsetof(MXIDEV, TxSection.buffer);
constexpr size_t kReplyOffset = offsetof(MXIDEV, RxSection.buffer);

// The words the host and the card both change, as the link accesses them.
std::atomic_ref<int32_t> CommandWord(MXIDEV* mailbox) {
  return std::atomic_ref<int32_t>(mailbox->TxSection.command);
}
std::atomic_ref<int32_t> ResultWord(MXIDEV* mailbox) {
  return std::atomic_ref<int32_t>(mailbox->RxSection.result);
}

// Checked when an answer is stored, so the exception reaches the test; Play copies without a check
// of its own.
void CheckFits(const Answer& answer) {
  if (answer.reply.bytes().size() > MXI_RX_BUFFER_SIZE)
    throw std::length_error("reply does not fit the reply section");
}

// The card looks at the command word about this often.
constexpr auto kPollInterval = std::chrono::microseconds(20);

}  // namespace

LinkStream LinkStream::Request() { return LinkStream(kRequestOffset); }
LinkStream LinkStream::Reply() { return LinkStream(kReplyOffset); }

LinkStream& LinkStream::Block(const void* data, size_t count, size_t align) {
  // The mask below rounds correctly only for powers of two.
  if (align == 0 || (align & (align - 1)) != 0)
    throw std::invalid_argument("alignment must be a power of two");
  const size_t offset = start_offset_ + bytes_.size();
  // For Reply().Byte(1).Double(2.5), the offset after the byte is 130909 and rounds up to 130912,
  // so the double takes bytes 4 to 11 of the stream.
  const size_t aligned = (offset + align - 1) & ~(align - 1);
  bytes_.resize(aligned - start_offset_, 0);
  // Resizing gives the value only to new entries: this call marks the gap as skipped, the one
  // below marks the data as written.
  items_.resize(bytes_.size(), false);
  const auto* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + count);
  items_.resize(bytes_.size(), true);
  return *this;
}

LinkStream& LinkStream::Byte(uint8_t value) { return Block(&value, 1, 1); }
LinkStream& LinkStream::Long(int32_t value) { return Block(&value, 4, 4); }
LinkStream& LinkStream::Double(double value) { return Block(&value, 8, 8); }

Answer Answer::With(LinkStream reply, std::optional<int32_t> result,
                    std::chrono::milliseconds delay) {
  return Answer{Kind::Reply, std::move(reply), result, delay};
}
Answer Answer::TakeOnly(std::chrono::milliseconds delay) {
  return Answer{Kind::TakeOnly, LinkStream::Reply(), std::nullopt, delay};
}
Answer Answer::Ignore() { return Answer{Kind::Ignore, LinkStream::Reply(), std::nullopt, {}}; }

std::vector<uint8_t> Request::Head(size_t count) const {
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + std::min(count, bytes.size()));
}

int32_t Request::LongAt(size_t offset) const {
  int32_t value;
  // Copying works at any offset, aligned or not. The caller must keep the whole value inside
  // `bytes`.
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

double Request::DoubleAt(size_t offset) const {
  double value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

CardPlayer::CardPlayer(MXIDEV* mailbox) : mailbox_(mailbox) {
  if (mailbox == nullptr) throw std::invalid_argument("CardPlayer needs a mailbox");
  // Must come before the thread starts, which may record a request at once.
  std::memset(mailbox_->TxSection.buffer, 0, sizeof mailbox_->TxSection.buffer);
  thread_ = std::thread([this] { Run(); });
}

CardPlayer::~CardPlayer() {
  {
    // Setting the flag under the mutex keeps a thread that is just entering Sleep from missing the
    // wake-up.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void CardPlayer::Script(int32_t opcode, Answer answer) {
  CheckFits(answer);
  std::lock_guard lock(mutex_);
  scripts_[opcode].push_back(std::move(answer));
}

void CardPlayer::Script(int32_t opcode, LinkStream reply, std::optional<int32_t> result,
                        std::chrono::milliseconds delay) {
  Script(opcode, Answer::With(std::move(reply), result, delay));
}

void CardPlayer::SetDefault(Answer answer) {
  CheckFits(answer);
  std::lock_guard lock(mutex_);
  default_ = std::move(answer);
}

std::vector<Request> CardPlayer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool CardPlayer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The count covers all requests since construction, so ones recorded before this call satisfy it
  // at once.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// The caller holds mutex_. A script is used up, while the default is copied and stays for later
// requests.
Answer CardPlayer::NextAnswer(int32_t opcode) {
  auto it = scripts_.find(opcode);
  if (it == scripts_.end() || it->second.empty()) return default_;
  Answer answer = std::move(it->second.front());
  it->second.pop_front();
  return answer;
}

bool CardPlayer::Sleep(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate, so true means the time ran out. Waiting on the condition lets
  // the destructor cut a long delay short.
  return !changed_.wait_for(lock, duration, [&] { return stop_; });
}

void CardPlayer::Run() {
  // A command the card leaves untaken stays in the command word; it is not
  // a new request until the word changes. Opcodes are positive, so 0 says
  // that no command is left untaken.
  int32_t ignored = 0;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    // Acquire keeps the reading of the request section below from moving ahead of this load.
    const int32_t command = CommandWord(mailbox_).load(std::memory_order_acquire);
    // If 78 was ignored and the host then posts 12, the mark is cleared here and 12 is handled in
    // the same pass.
    if (command != ignored) ignored = 0;
    if (command <= 0 || ignored != 0) {
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }

    Request request{command, {}};
    const auto* section = reinterpret_cast<const uint8_t*>(mailbox_->TxSection.buffer);
    // Copied whole and before the answer, because Play clears the section.
    request.bytes.assign(section, section + sizeof mailbox_->TxSection.buffer);
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      // Recorded before it is answered, so WaitForRequests can return while the reply is still to
      // come.
      requests_.push_back(std::move(request));
      answer = NextAnswer(command);
    }
    changed_.notify_all();

    if (answer.kind == Answer::Kind::Ignore) {
      ignored = command;
      continue;
    }
    // Stopping during the delay leaves the command untaken and unanswered.
    if (!Sleep(answer.delay)) return;
    Play(command, answer);
  }
}

// A real card takes the command before it answers. The player answers first
// and takes last, so that a host which starts its next command as soon as
// this one is taken can never see this command's result arrive late.
void CardPlayer::Play(int32_t opcode, const Answer& answer) {
  // Clears the section for the next request while the host still waits; once the command is taken,
  // the host may write there again.
  std::memset(mailbox_->TxSection.buffer, 0, sizeof mailbox_->TxSection.buffer);
  if (answer.kind == Answer::Kind::Reply) {
    const auto& bytes = answer.reply.bytes();
    const auto& items = answer.reply.items();
    // Skipped bytes are not written, so the reply section keeps its earlier contents there.
    for (size_t i = 0; i < bytes.size(); ++i)
      if (items[i]) mailbox_->RxSection.buffer[i] = static_cast<char>(bytes[i]);
    // Release makes the reply bytes visible before the result that announces them.
    ResultWord(mailbox_).store(answer.result.value_or(opcode), std::memory_order_release);
  }
  // TakeOnly comes straight here, so the command is taken but the result word keeps its old value.
  CommandWord(mailbox_).store(0, std::memory_order_release);
}

}  // namespace varix::test
