// A system tree as Linux shows PCI devices, built by the test for the
// kit's hardware backend: under sys/, each device's directory with its
// `config`, `resource` and `resource0..5` as regular files (a regular file
// maps like a BAR) and bus/pci/devices/NAME a symlink to it; under dev/,
// a listening socket in place of a device's UIO node, which the test plays.
// The tree's variables point the kit at it for the object's life.
//
//   FakePciTree tree;
//   const std::string gt = tree.AddCard(Bridge::Gt64115, 1, 4);
//   char* ram = tree.Map(gt, 0);
//   FakeUioNode& node = tree.BindUio(gt, 0);
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "test_env.h"
#include "varix/pci.h"

namespace varix::test {

// One base address register of a fake device: its range and kind.
struct FakeBar {
  uint64_t start = 0;
  uint64_t size = 0;  // 0: unused
  bool io = false;
};

// The test's end of a device's UIO node: interrupts go to the kit as
// counts, the kit's re-enables come back as words of 1.
class FakeUioNode {
 public:
  explicit FakeUioNode(std::string path);
  ~FakeUioNode();
  FakeUioNode(const FakeUioNode&) = delete;
  FakeUioNode& operator=(const FakeUioNode&) = delete;

  const std::string& path() const { return path_; }
  // Waits for the kit to open the node (up to 5 s); false if it did not.
  bool Accept();
  // Sends the interrupt count `count`, as the kernel does per interrupt.
  void Interrupt(uint32_t count);
  // The next word the kit wrote (1 re-enables), or nothing within `ms`.
  bool Written(uint32_t* word, int ms = 5000);
  // True once the kit has closed its end (within 5 s).
  bool Closed();

 private:
  std::string path_;
  int listener_ = -1;
  int peer_ = -1;
};

class FakePciTree {
 public:
  enum class Bridge { Gt64115, Tx49 };

  FakePciTree();
  ~FakePciTree();

  const std::string& sysfs() const { return sysfs_; }
  const std::string& dev() const { return dev_; }
  std::string DeviceFile(const std::string& name, const std::string& file) const;

  // A device at bus:slot.0 with this header and these BARs (whose files are
  // made as large as the ranges); returns its name "0000:BB:SS.0".
  std::string AddDevice(uint32_t bus, uint32_t slot, const KSPciBusData& header,
                        const std::array<FakeBar, 6>& bars);
  // A card as it comes from the factory: its BARs from `base` on (I/O
  // ports from `ports`), bank sizes, board type and (TX49) bank register
  // set so that the library finds 4 MB of RAM and its mailbox.
  std::string AddCard(Bridge bridge, uint32_t bus, uint32_t slot, uint64_t base = 0xE0000000,
                      uint32_t ports = 0xE000);
  // Binds the device for interrupts: its uio/uioN directory and the node.
  FakeUioNode& BindUio(const std::string& name, int n);

  // The test's own shared mapping of a device's resourceN, whole.
  char* Map(const std::string& name, int bar);
  KSPciBusData Header(const std::string& name) const;

 private:
  TempDir dir_;
  std::string sysfs_;
  std::string dev_;
  ScopedEnv kit_;
  ScopedEnv sysfs_env_;
  ScopedEnv dev_env_;
  struct Mapped {
    void* base;
    size_t length;
  };
  std::vector<Mapped> maps_;
  std::vector<std::unique_ptr<FakeUioNode>> nodes_;
};

}  // namespace varix::test
