// Controller start-up, card selection and close, the system-file transfer,
// the boot export and the no-op command.
#include "controller/quorsrvr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

#include "controller/frame.h"
#include "card/reports.h"
#include "inc/brdtypes.h"
#include "varix/boot.h"
#include "varix/varix.h"

int NrQuors = 0;

using namespace varix::controller;

namespace varix::controller {

namespace {

// The accepted revision texts, one a model: "OS " model " V2.53".
constexpr std::string_view kRevisionPrefix = "OS ";
constexpr std::string_view kRevisionVersion = " V2.53";
constexpr size_t kRevisionCompare = 18;  // the 17 characters and the NUL
static_assert(std::all_of(kBoardModels.begin(), kBoardModels.end(), [](const BoardKind& board) {
  const size_t length =
      kRevisionPrefix.size() + std::string_view(board.model).size() + kRevisionVersion.size();
  return length + 1 == kRevisionCompare;
}));

bool IsRegularFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// `directory` + "/" + `name` when that fits the path bound.
std::optional<std::string> JoinBounded(std::string_view directory, std::string_view name) {
  const bool slash = !directory.empty() && directory.back() == '/';
  if (directory.size() + (slash ? 0 : 1) + name.size() > kMaxPath - 1) return std::nullopt;
  std::string path(directory);
  if (!slash) path += '/';
  path += name;
  return path;
}

// Reads a whole regular file of at most `limit` bytes: 0, or the transfer
// code of the failure. Only a file read to its end is ever sent.
int ReadSystemFile(const char* path, int64_t limit, std::vector<char>& data) {
  // Non-blocking, so that a FIFO in the file's place cannot hang the open.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kFileNotFound;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return kFileNotFound;
  if (info.st_size > limit) return kFileTooLarge;
  try {
    data.resize(static_cast<size_t>(info.st_size));
  } catch (const std::bad_alloc&) {
    return kNoTransferRoom;
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kFileNotFound;  // shrank or failed: nothing is sent
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Start-up as quorinit3 and InitQuorSystem3 run it reports the board type
// and checks the axis number of every record read back. The mode is its own
// argument: a null board type only means that none is written.
enum class Startup { Plain, Identifying };

// Start-up of the selected card. Identifying, it writes the hardware board
// type where the caller gave a place for it.
int StartCard(TOSI* tosi, Startup kind, int* board_type) {
  // Without a record nothing is done, as in a command on a null record.
  if (tosi == nullptr) return kLinkTimeout;
  std::memset(tosi, 0, sizeof *tosi);
  const int card = SelectedCard();
  CreateCardMutex(card);
  {
    // The search may delete any card: the registry before the card.
    const RegistryLock registry;
    const CardGuard guard(card);
    if (!guard.owned()) return kLinkTimeout;
    int found = 0;
    int result = FindControllerCards(&found);
    std::atomic_ref<int>(NrQuors).store(found, std::memory_order_relaxed);
    if (result == 0) result = qv_SelectPciCard(card);
    if (result == 0 && kind == Startup::Identifying && board_type != nullptr)
      *board_type = qv_GetHwBoardType(card);
    if (result == 0) result = qvMXI_Open(card);
    if (result != 0) {
      v_PrintInformation("Varix error message", "OpenLink() failed in quorinit2(): Error = %i!",
                         result);
      return result;
    }
  }
  // The probe takes the card's mutex itself.
  if (qvMXI_CheckOrvexRunning(card, 0.1) == 0) {
    std::memset(tosi, 0, sizeof *tosi);
    return kNotRunning;
  }
  // A failed wait is not detected: the revision check judges what was read.
  const CardLock lock(card);
  if (!Exchange(lock, send(), GETTOSI, Mode::W, reply(R(tosi, sizeof(TOSI), 4))))
    return kLinkTimeout;
  return 0;
}

// The full start-up. Identifying (InitQuorSystem3), it also reports the
// model where the caller gave a place for it, and checks the axis number of
// every record read back.
template <class Transfer>
int StartSystem(TSRP* tsrp, TOSI* tosi, Startup kind, int* board_type, Transfer transfer) {
  // Without the records nothing is done, as in a command on a null record.
  if (tsrp == nullptr || tosi == nullptr) return kLinkTimeout;
  const bool identifying = kind == Startup::Identifying;
  if (identifying && board_type != nullptr) *board_type = BT_NOT_IDENTIFIED;
  for (int i = 0; i < VARIX_MAX_AXES; ++i) tsrp[i].an = i;
  if (const int started = StartCard(tosi, kind, board_type); started != 0) return started;
  const std::optional<int> model = RevisionBoardType(tosi->revision);
  if (!model) return kBadRevision;
  if (identifying && board_type != nullptr) *board_type = *model;
  if (tosi->SysFile_Loaded == 0) {
    if (const int sent = transfer(); sent != 0) return sent;
  }
  const int axes = std::clamp<int>(tosi->Number_Axis, 0, VARIX_MAX_AXES);
  for (int i = 0; i < axes; ++i) {
    rdap(&tsrp[i]);
    if (identifying && tsrp[i].an != i) return kWrongAxis;
  }
  return 0;
}

// One TXBF request on a card whose mailbox may be used: the card's reply,
// or the wait's code when the card refused the request or gave no result
// in time (the reply position then holds an earlier command's answer).
template <class Sent>
int SendFilePart(const CardLock& lock, const Sent& request) {
  int32_t answer = 0;
  const int wait =
      Exchange(lock, request, TXBF, Mode::W, reply(if_ok(l(&answer)))).value_or(kNoTransferRoom);
  return wait != 0 ? wait : answer;
}

// Takes the card for a transfer and locates its mailbox afresh: 0 when the
// file may be sent, else the transfer's code.
int ReadyForTransfer(CardLock& lock) {
  if (!lock.owned()) return kLinkTimeout;
  return lock.Relocate() ? 0 : kNoTransferRoom;
}

}  // namespace

int FindControllerCards(int* found) {
  int ids[] = {static_cast<int>(VARIX_PCI_ID_GT64115), static_cast<int>(VARIX_PCI_ID_TX49)};
  return qv_FindPciCards(ids, 2, found);
}

std::optional<std::string> SearchSystemFile(const char* name) {
  const std::string_view file(name);
  if (file.empty()) return std::nullopt;
  std::vector<std::string> candidates;
  if (file.front() == '/') {
    if (file.size() <= kMaxPath - 1) candidates.emplace_back(file);
  } else {
    char cwd[kMaxPath];
    if (::getcwd(cwd, sizeof cwd) != nullptr) {
      if (auto path = JoinBounded(cwd, file)) candidates.push_back(std::move(*path));
    }
    const char* search = std::getenv("PATH");
    for (std::string_view rest = search != nullptr ? search : ""; !rest.empty();) {
      const size_t colon = rest.find(':');
      const std::string_view directory = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      // An empty entry names the current directory, which came first.
      if (directory.empty()) continue;
      if (auto path = JoinBounded(directory, file)) candidates.push_back(std::move(*path));
    }
  }
  for (std::string& path : candidates)
    if (IsRegularFile(path)) return std::move(path);
  return std::nullopt;
}

std::optional<int> RevisionBoardType(const char* revision) {
  for (const BoardKind& board : kBoardModels) {
    const std::string text =
        std::string(kRevisionPrefix) + board.model + std::string(kRevisionVersion);
    if (std::memcmp(revision, text.c_str(), kRevisionCompare) == 0) return board.board_type;
  }
  return std::nullopt;
}

}  // namespace varix::controller

int quorinit(TOSI* tosi) { return quorinit2(tosi, 768); }

int quorinit2(TOSI* tosi, int) { return StartCard(tosi, Startup::Plain, nullptr); }

int quorinit3(TOSI* tosi, int, int* BoardType) {
  return StartCard(tosi, Startup::Identifying, BoardType);
}

int InitQuorSystem(TSRP* tsrp) {
  TOSI tosi;
  char name[] = "system.dat";
  return StartSystem(tsrp, &tosi, Startup::Plain, nullptr, [&] { return txbf(name); });
}

int InitQuorSystem2(TSRP* tsrp, int, char* SystemFileName) {
  TOSI tosi;
  return StartSystem(tsrp, &tosi, Startup::Plain, nullptr, [&] { return txbf2(SystemFileName); });
}

int InitQuorSystem3(TSRP* tsrp, TOSI* tosinfos, int, char* SystemFileName, int* BoardType) {
  return StartSystem(tsrp, tosinfos, Startup::Identifying, BoardType,
                     [&] { return txbf2(SystemFileName); });
}

int InitQuorSystem4(TSRP* tsrp, TOSI* tosinfos, int TpuBaseAddress, char* SystemFileName,
                    int* BoardType, int* NrCards) {
  const int result = InitQuorSystem3(tsrp, tosinfos, TpuBaseAddress, SystemFileName, BoardType);
  if (NrCards != nullptr) *NrCards = std::atomic_ref<int>(NrQuors).load(std::memory_order_relaxed);
  return result;
}

int txbf(char* filename) {
  if (filename == nullptr) return kFileNotFound;
  const std::optional<std::string> path = SearchSystemFile(filename);
  if (!path) return kFileNotFound;
  std::vector<char> data;
  if (const int failed = ReadSystemFile(path->c_str(), kMaxSystemFile, data)) return failed;
  CardLock lock(SelectedCard());
  if (const int refused = ReadyForTransfer(lock)) return refused;
  const auto size = static_cast<int32_t>(data.size());
  return SendFilePart(lock, send(L(size), W(data.data(), size, 1)));
}

int txbf2(char* filename) {
  if (filename == nullptr) return kFileNotFound;
  std::vector<char> data;
  // The total length travels as one 32-bit word.
  if (const int failed = ReadSystemFile(filename, std::numeric_limits<int32_t>::max(), data))
    return failed;
  CardLock lock(SelectedCard());
  if (const int refused = ReadyForTransfer(lock)) return refused;
  const auto total = static_cast<int32_t>(data.size());
  int result = 0;
  for (size_t sent = 0; sent < data.size() && result == 0;) {
    const auto count = static_cast<unsigned>(
        std::min<size_t>(data.size() - sent, static_cast<size_t>(kSystemFileChunk)));
    const W chunk(data.data() + sent, count, 1);
    result = sent == 0 ? SendFilePart(lock, send(L(total), chunk)) : SendFilePart(lock, send(chunk));
    sent += count;
  }
  return result;
}

int CardSelect(int CardNr) {
  const bool known = CardNr >= 0 && CardNr < std::atomic_ref<int>(NrQuors).load(std::memory_order_relaxed);
  const int card = known ? CardNr : 0;
  {
    // The number is this process's own: it is set even when another process
    // keeps the card's mutex past the wait.
    const CardGuard guard(card);
    SetSelectedCard(card);
  }
  return known ? CardNr : -1;
}

void QuorClose() { qv_CloseMiniPortDriver(-1); }

int BootFile(char* BootFileName, int) { return qvMXI_BootFile(SelectedCard(), BootFileName, nullptr); }

void Dummy() { command(send(), DUMMY, Mode::Post); }
