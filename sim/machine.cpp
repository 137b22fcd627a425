#include "sim/machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "platform/os/private_object.h"
#include "sim/flash_parts.h"
#include "sim/firmware/firmware.h"

namespace varix::sim {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint32_t kConfigAddressPort = 0xCF8;
constexpr uint32_t kConfigDataPort = 0xCFC;
constexpr uint32_t kConfigEnable = 0x80000000;

uint64_t PageAlign(uint64_t size) { return (size + kPage - 1) & ~(kPage - 1); }

// Bytes of a card's flash array: both devices of its part on a GT-64115
// card; a TX49 card has none of its own.
uint32_t FlashSize(const CardParams& card) {
  if (card.bridge != Bridge::Gt64115 || card.flash_part >= FlashParts().size()) return 0;
  return 2 * FlashParts()[card.flash_part].device_size;
}

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

std::mutex process_mutex;
std::atomic<Machine*> process_machine{nullptr};

static_assert(sizeof(pid_t) == sizeof(SegmentHeader::creator));

// The creator of a machine of this build, once it has recorded itself; 0
// before that or for another layout.
pid_t CreatorOf(const SegmentHeader& header) {
  const bool ours = Load(header.magic) == kSegmentMagic && Load(header.layout) == sizeof(SegmentHeader);
  return ours ? Load(header.creator) : 0;
}

// Whether `path` still names the object `info` describes.
bool NameLeadsTo(const std::string& path, const struct stat& info) {
  const int fd = shm_open(path.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  struct stat now {};
  const bool same = fstat(fd, &now) == 0 && now.st_dev == info.st_dev && now.st_ino == info.st_ino;
  close(fd);
  return same;
}

// Removes the segment at `path` when a machine whose creator has ended
// left it there (killed, crashed): this user's private object only, and
// never one whose creator still runs or has not yet recorded itself. Of two
// processes replacing it at once, only the first to lock it while the name
// still leads to it removes it, so neither removes the other's new one.
// `creator` tells the creator recorded in a segment that stays, 0 if none.
bool RemoveAbandoned(const std::string& path, pid_t* creator) {
  *creator = 0;
  const int fd = shm_open(path.c_str(), O_RDONLY, 0);
  if (fd < 0) return errno == ENOENT;
  bool removed = false;
  struct stat info {};
  if (fstat(fd, &info) == 0 && os::IsPrivateObject(info) &&
      static_cast<uint64_t>(info.st_size) >= sizeof(SegmentHeader)) {
    void* header = mmap(nullptr, sizeof(SegmentHeader), PROT_READ, MAP_SHARED, fd, 0);
    if (header != MAP_FAILED) {
      *creator = CreatorOf(*static_cast<const SegmentHeader*>(header));
      removed = os::ProcessEnded(*creator) && flock(fd, LOCK_EX) == 0 && NameLeadsTo(path, info) &&
                shm_unlink(path.c_str()) == 0;
      munmap(header, sizeof(SegmentHeader));
    }
  }
  close(fd);  // and with it the lock
  if (removed) *creator = 0;
  return removed;
}

// A named segment's new object: one left by a creator that has ended is
// replaced. When the name is taken, `creator` tells who took it (0 if that
// is not known).
int CreateSegmentObject(const std::string& path, pid_t* creator) {
  *creator = 0;
  const int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd >= 0 || errno != EEXIST) return fd;
  if (!RemoveAbandoned(path, creator)) {
    errno = EEXIST;
    return -1;
  }
  return shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
}

// Removes a named segment unless the machine in it became ready.
class UnlessReady {
 public:
  explicit UnlessReady(const std::string& name) : path_(name.empty() ? "" : Machine::SegmentName(name)) {}
  ~UnlessReady() {
    if (!path_.empty()) shm_unlink(path_.c_str());
  }
  UnlessReady(const UnlessReady&) = delete;
  UnlessReady& operator=(const UnlessReady&) = delete;
  void Ready() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

std::string Machine::SegmentName(const std::string& name) {
  return "/varix-sim." + name + "." + std::to_string(getuid());
}

Machine::Machine(int fd, uint8_t* base, uint64_t size)
    : fd_(fd), base_(base), size_(size), header_(reinterpret_cast<SegmentHeader*>(base)) {}

void Machine::BuildCards() {
  for (uint32_t i = 0; i < header_->card_count; ++i) {
    CardState& state = header_->cards[i];
    uint8_t* flash = state.flash_offset != 0 ? base_ + state.flash_offset : nullptr;
    cards_.push_back(std::make_unique<Card>(state, base_ + state.ram_offset, flash));
  }
}

Machine::~Machine() {
  if (watcher_.joinable()) {
    const uint64_t one = 1;
    static_cast<void>(write(wake_fd_, &one, sizeof one));
    watcher_.join();
  }
  if (wake_fd_ >= 0) close(wake_fd_);
  cards_.clear();
  munmap(base_, size_);
  close(fd_);
}

std::unique_ptr<Machine> Machine::Map(int fd, uint64_t size, std::string* error) {
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    *error = SystemError("simulated machine: cannot map its segment");
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<Machine>(new Machine(fd, static_cast<uint8_t*>(base), size));
}

std::unique_ptr<Machine> Machine::Create(const std::vector<CardParams>& cards,
                                         const std::string& name, std::string* error,
                                         const std::function<void(Machine&)>& power_on) {
  if (cards.size() > kMaxCards) {
    *error = "simulated machine: " + std::to_string(cards.size()) +
             " cards, a machine holds at most " + std::to_string(kMaxCards);
    return nullptr;
  }
  if (!name.empty() && !IsValidMachineName(name)) {
    *error = "simulated machine: '" + name + "' is not a valid machine name";
    return nullptr;
  }

  std::vector<uint64_t> ram_offsets;
  std::vector<uint64_t> flash_offsets;
  uint64_t size = PageAlign(sizeof(SegmentHeader));
  for (const CardParams& card : cards) {
    ram_offsets.push_back(size);
    size += PageAlign(Card::RamBacking(card));
    const uint32_t flash_size = FlashSize(card);
    flash_offsets.push_back(flash_size != 0 ? size : 0);
    size += PageAlign(flash_size);
  }

  pid_t running = 0;
  int fd = name.empty() ? memfd_create("varix-sim", MFD_CLOEXEC)
                        : CreateSegmentObject(SegmentName(name), &running);
  if (fd < 0 && running != 0) {
    *error = "simulated machine '" + name + "' runs already, in varix-sim process " +
             std::to_string(running);
    return nullptr;
  }
  if (fd < 0) {
    *error = SystemError(name.empty() ? "simulated machine: cannot create its segment"
                                      : "simulated machine '" + name + "': cannot create " +
                                            SegmentName(name));
    return nullptr;
  }
  UnlessReady unless_ready(name);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    *error = SystemError("simulated machine: cannot size its segment");
    close(fd);
    return nullptr;
  }
  auto machine = Map(fd, size, error);
  if (machine == nullptr) return nullptr;

  // The creator is recorded first, so that a segment it leaves unfinished
  // when it ends is known as left over; the whole state is built before
  // `ready` announces it.
  SegmentHeader& header = *machine->header_;
  Store(header.magic, kSegmentMagic);
  Store(header.layout, static_cast<uint32_t>(sizeof(SegmentHeader)));
  Store(header.creator, getpid());
  header.size = size;
  for (uint32_t i = 0; i < cards.size(); ++i) {
    CardState& card = header.cards[i];
    Card::PowerOn(card, cards[i], i);
    card.ram_offset = ram_offsets[i];
    card.flash_offset = flash_offsets[i];
    if (card.flash_offset != 0) {
      FlashModel::PowerOn(FlashParts()[cards[i].flash_part], card.flash, machine->base_ + card.flash_offset);
    }
  }
  header.card_count = static_cast<uint32_t>(cards.size());
  // The cards' software may fail to start (no thread to be had): the
  // machine is then not made at all.
  try {
    machine->BuildCards();
    if (power_on) power_on(*machine);
  } catch (const std::exception& failure) {
    *error = "simulated machine: cannot power on its cards: " + std::string(failure.what());
    return nullptr;
  }
  Store(header.ready, 1u);
  unless_ready.Ready();
  return machine;
}

std::unique_ptr<Machine> Machine::Attach(const std::string& name, std::string* error) {
  const std::string where = "simulated machine '" + name + "': ";
  if (!IsValidMachineName(name)) {
    *error = where + "not a valid machine name";
    return nullptr;
  }
  int fd = shm_open(SegmentName(name).c_str(), O_RDWR, 0);
  if (fd < 0) {
    *error = errno == ENOENT ? where + "no such machine (" + SegmentName(name) + ")"
                             : SystemError(where + "cannot open " + SegmentName(name));
    return nullptr;
  }
  // Anyone may create an object under the name first: only this user's
  // own, which nobody else can reach, is a machine to attach to.
  struct stat info {};
  if (fstat(fd, &info) != 0 || !os::IsPrivateObject(info)) {
    *error = where + SegmentName(name) + " is not a private object of this user";
    close(fd);
    return nullptr;
  }
  if (static_cast<uint64_t>(info.st_size) < sizeof(SegmentHeader)) {
    *error = where + SegmentName(name) + " is not a simulated machine";
    close(fd);
    return nullptr;
  }
  auto machine = Map(fd, static_cast<uint64_t>(info.st_size), error);
  if (machine == nullptr) return nullptr;

  // The card records are trusted only once the header has been checked.
  const SegmentHeader& header = *machine->header_;
  if (const pid_t creator = CreatorOf(header); os::ProcessEnded(creator)) {
    *error = where + "its varix-sim (process " + std::to_string(creator) +
             ") has ended; a new varix-sim --name " + name + " replaces " + SegmentName(name);
    return nullptr;
  }
  bool valid = Load(header.ready) == 1 && header.magic == kSegmentMagic &&
               header.layout == sizeof(SegmentHeader) && header.size == machine->size_ &&
               header.card_count <= kMaxCards;
  for (uint32_t i = 0; valid && i < header.card_count; ++i) {
    const CardState& card = header.cards[i];
    const uint32_t flash_size = FlashSize(card.params);
    valid = card.ram_offset + Card::RamBacking(card.params) <= header.size &&
            (card.flash_offset != 0) == (flash_size != 0) &&
            card.flash_offset + flash_size <= header.size;
  }
  if (!valid) {
    *error = where + SegmentName(name) + " is not a simulated machine of this build";
    return nullptr;
  }
  machine->BuildCards();
  machine->name_ = name;
  machine->Watch(CreatorOf(header));
  return machine;
}

void Machine::Watch(pid_t creator) {
  creator_ = creator;
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ >= 0) watcher_ = std::thread([this] { WatchCreator(); });
}

// The creator's pidfd tells of its end at once, whoever its parent is; where
// there is none (an old kernel), the creator is looked at every 100 ms.
void Machine::WatchCreator() {
  constexpr int kLookEveryMs = 100;
  constexpr int kEndedHandlerEveryMs = 1;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, creator_, 0));
  pollfd watched[2] = {{wake_fd_, POLLIN, 0}, {pidfd, POLLIN, 0}};
  for (;;) {
    const bool ended = ended_.load(std::memory_order_relaxed);
    // A pidfd stays readable once its process has ended: it is looked at
    // only until then.
    const nfds_t count = !ended && pidfd >= 0 ? 2 : 1;
    watched[1].revents = 0;
    if (poll(watched, count, ended ? kEndedHandlerEveryMs : kLookEveryMs) < 0 && errno != EINTR) break;
    if (watched[0].revents != 0) break;
    if (!ended && (pidfd >= 0 ? (watched[1].revents & POLLIN) != 0 : os::ProcessEnded(creator_)))
      ended_.store(true, std::memory_order_release);
    if (ended_.load(std::memory_order_relaxed)) {
      const std::lock_guard lock(handler_mutex_);
      if (ended_handler_) ended_handler_();
    }
  }
  if (pidfd >= 0) close(pidfd);
}

void Machine::SetEndedHandler(std::function<void()> handler) {
  const std::lock_guard lock(handler_mutex_);
  ended_handler_ = std::move(handler);
}

bool Machine::Remove(const std::string& name) {
  return IsValidMachineName(name) && shm_unlink(SegmentName(name).c_str()) == 0;
}

Machine* Machine::OpenProcessMachine(std::string* error) {
  std::lock_guard lock(process_mutex);
  if (Machine* machine = process_machine.load(std::memory_order_acquire)) return machine;
  MachineDescription description;
  if (!DescriptionFromEnvironment(&description, error)) return nullptr;
  // The cards' software runs where the machine is owned: here for a
  // private machine, in the daemon for a shared one.
  std::unique_ptr<Machine> machine =
      description.attach.empty()
          ? Create(description.cards, "", error, firmware::StartProcessFirmware)
          : Attach(description.attach, error);
  if (machine == nullptr) return nullptr;
  // Never destroyed: the library may still call the kit while the process
  // exits, and a card keeps its state across driver close and open.
  process_machine.store(machine.release(), std::memory_order_release);
  return process_machine.load(std::memory_order_relaxed);
}

Machine* Machine::Process() { return process_machine.load(std::memory_order_acquire); }

Card* Machine::find_card(uint32_t bus, uint32_t device, uint32_t function) {
  if (function != 0) return nullptr;
  for (auto& card : cards_) {
    if (card->params().bus == bus && card->params().slot == device) return card.get();
  }
  return nullptr;
}

bool Machine::Resolve(uint64_t physical, uint64_t size, std::vector<Piece>* pieces) {
  pieces->clear();
  if (size == 0 || physical > UINT64_MAX - size) return false;
  const uint64_t end = physical + size;
  uint64_t at = physical;
  while (at < end) {
    bool found = false;
    for (auto& card : cards_) {
      for (unsigned i = 0; i < 6 && !found; ++i) {
        Card::Bar bar = card->bar(i);
        if (bar.io || bar.base == 0 || at < bar.base || at - bar.base >= bar.size) continue;
        const uint64_t offset = at - bar.base;
        const uint64_t limit = std::min(end, bar.base + bar.size);
        Piece piece{};
        if (offset < bar.ram_span) {
          piece.size = std::min(limit, bar.base + bar.ram_span) - at;
          piece.ram = true;
          piece.segment_offset = card->state().ram_offset + offset;
        } else {
          piece.size = limit - at;
          piece.device = bar.device;
          piece.device_offset = offset;
        }
        pieces->push_back(piece);
        at += piece.size;
        found = true;
      }
      if (found) break;
    }
    if (!found) return false;
  }
  return true;
}

uint8_t* Machine::RamAt(uint64_t physical, uint64_t size) {
  std::vector<Piece> pieces;
  if (!Resolve(physical, size, &pieces) || pieces.size() != 1 || !pieces[0].ram) return nullptr;
  return base_ + pieces[0].segment_offset;
}

Card* Machine::ConfigTarget(uint32_t* reg) {
  const uint32_t address = config_address_.load(std::memory_order_acquire);
  if ((address & kConfigEnable) == 0) return nullptr;
  *reg = address & 0xFC;
  return find_card((address >> 16) & 0xFF, (address >> 11) & 0x1F, (address >> 8) & 0x7);
}

bool Machine::FindIo(uint32_t port, unsigned width, IoTarget* target) {
  for (auto& card : cards_) {
    for (unsigned i = 0; i < 6; ++i) {
      Card::Bar bar = card->bar(i);
      if (bar.io && bar.base != 0 && port >= bar.base && port + width <= bar.base + bar.size) {
        *target = IoTarget{bar.device, static_cast<uint32_t>(port - bar.base)};
        return true;
      }
    }
  }
  return false;
}

uint32_t Machine::PortRead(uint32_t port, unsigned width) {
  const uint32_t mask = WidthMask(width);
  if (port == kConfigAddressPort && width == 4) return config_address_.load(std::memory_order_acquire);
  if (port >= kConfigDataPort && port < kConfigDataPort + 4) {
    const unsigned lane = port - kConfigDataPort;
    uint32_t reg = 0;
    Card* card = lane + width <= 4 ? ConfigTarget(&reg) : nullptr;
    return card != nullptr ? (card->config_read(reg) >> (8 * lane)) & mask : mask;
  }
  IoTarget target{};
  if (FindIo(port, width, &target)) return target.device->read(target.offset, width);
  return mask;
}

void Machine::PortWrite(uint32_t port, unsigned width, uint32_t value) {
  if (port == kConfigAddressPort && width == 4) {
    config_address_.store(value, std::memory_order_release);
    return;
  }
  if (port >= kConfigDataPort && port < kConfigDataPort + 4) {
    const unsigned lane = port - kConfigDataPort;
    uint32_t reg = 0;
    Card* card = lane + width <= 4 ? ConfigTarget(&reg) : nullptr;
    if (card != nullptr) card->config_write(reg, value << (8 * lane), WidthMask(width) << (8 * lane));
    return;
  }
  IoTarget target{};
  if (FindIo(port, width, &target)) target.device->write(target.offset, width, value);
}

}  // namespace varix::sim
