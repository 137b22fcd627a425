// The simulated machine: a PCI bus with cards on it, as the host sees it
// through physical addresses, configuration space and I/O ports. Its state
// lies in one shared-memory segment: private to the process (an anonymous
// memfd), or named ("/varix-sim.NAME.UID", mode 0600) so that other
// processes of the user can attach to it.
//
// The machine of a process is built from VARIX_SIM when the kit driver is
// first opened and kept until the process ends; Machine::Process() gives it
// to the card side (firmware emulator, tests) from then on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mmio.h"
#include "sim/card.h"
#include "sim/description.h"
#include "sim/host_memory.h"
#include "sim/state.h"

namespace varix::sim {

class Machine {
 public:
  // A new machine of `cards`, private when `name` is empty. Null with a
  // message when it cannot be built: a named machine whose creator still
  // runs, or cards whose software fails to power on (the segment is then
  // removed again). The segment of a named machine whose creator has ended
  // is replaced.
  // `power_on` runs once the cards exist and before the machine is
  // announced ready: the cards' software powers on there, so that a process
  // that attaches finds it in place.
  static std::unique_ptr<Machine> Create(const std::vector<CardParams>& cards,
                                         const std::string& name, std::string* error,
                                         const std::function<void(Machine&)>& power_on = {});
  // The named machine that another process created; null with a message
  // when there is none or its creator has ended (nothing runs its cards).
  // A thread of the machine watches its creator from then on.
  static std::unique_ptr<Machine> Attach(const std::string& name, std::string* error);
  // Removes a named machine's segment (processes attached keep theirs).
  static bool Remove(const std::string& name);
  // The shared-memory object name of a named machine.
  static std::string SegmentName(const std::string& name);

  // The process machine: built on the first call from VARIX_SIM (null with
  // a message when VARIX_SIM is malformed or names no machine), then the
  // same one until the process ends.
  static Machine* OpenProcessMachine(std::string* error);
  // The process machine, or null before it was built.
  static Machine* Process();

  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  size_t card_count() const { return cards_.size(); }
  Card& card(size_t index) { return *cards_[index]; }
  // The card at a bus address; cards have function 0 only.
  Card* find_card(uint32_t bus, uint32_t device, uint32_t function);

  // A physical range as a sequence of pieces, each card RAM (at an offset
  // of the segment) or a device model.
  struct Piece {
    uint64_t size;
    bool ram;
    uint64_t segment_offset;  // ram
    mmio::Device* device;     // !ram
    uint64_t device_offset;
  };
  // False when some byte of the range lies outside every memory BAR.
  bool Resolve(uint64_t physical, uint64_t size, std::vector<Piece>* pieces);
  // The card RAM at [physical, physical + size), or null unless the range
  // lies wholly inside one card's RAM.
  uint8_t* RamAt(uint64_t physical, uint64_t size);
  int segment_fd() const { return fd_; }

  // I/O port space: 0xCF8/0xCFC (configuration mechanism #1) and the
  // cards' I/O BARs; a port that nothing claims reads all ones. `width` is
  // 1, 2 or 4.
  uint32_t PortRead(uint32_t port, unsigned width);
  void PortWrite(uint32_t port, unsigned width, uint32_t value);

  HostMemory& host_memory() { return host_memory_; }

  // A machine attached to ends when its creator does, however that ends:
  // nothing runs its cards any more. A machine this process created never
  // ends while it runs.
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  // The name of a machine attached to and the process that created it.
  const std::string& name() const { return name_; }
  pid_t creator() const { return creator_; }
  // Once the machine has ended, `handler` runs on its watcher thread, and
  // again every millisecond, until another handler (or none) is set; a set
  // that returns waits for a run of the previous handler under way.
  void SetEndedHandler(std::function<void()> handler);

 private:
  Machine(int fd, uint8_t* base, uint64_t size);
  static std::unique_ptr<Machine> Map(int fd, uint64_t size, std::string* error);
  void BuildCards();

  struct IoTarget {
    mmio::Device* device;
    uint32_t offset;
  };
  bool FindIo(uint32_t port, unsigned width, IoTarget* target);
  Card* ConfigTarget(uint32_t* reg);
  void Watch(pid_t creator);
  void WatchCreator();

  int fd_;
  uint8_t* base_;
  uint64_t size_;
  SegmentHeader* header_;
  std::vector<std::unique_ptr<Card>> cards_;
  HostMemory host_memory_;
  // The configuration address of mechanism #1: the host bridge of this
  // process, so that processes sharing a machine cannot mix their cycles.
  std::atomic<uint32_t> config_address_{0};

  std::string name_;
  pid_t creator_ = 0;
  std::atomic<bool> ended_{false};
  int wake_fd_ = -1;  // an eventfd that ends the watcher
  std::thread watcher_;
  std::mutex handler_mutex_;
  std::function<void()> ended_handler_;
};

}  // namespace varix::sim
