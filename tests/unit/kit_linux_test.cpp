// The kit's hardware backend (VARIX_KIT=linux): on this machine's own PCI
// bus, read only, next to lspci; and on a tree of sysfs and dev files that
// the test builds, where a regular file maps like a BAR and a socket
// stands in for a UIO node.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fake_pci_tree.h"
#include "platform/kit/kit.h"
#include "platform/mmio.h"
#include "test_env.h"
#include "varix/varix.h"

namespace {

using varix::test::FakePciTree;
using varix::test::FakeUioNode;
using varix::test::ReadFile;
using varix::test::ScopedEnv;
using Bridge = FakePciTree::Bridge;

constexpr uint32_t kGtBus = 1, kGtSlot = 4;
constexpr uint64_t kGtBase = 0xE0000000;
constexpr uint32_t kGtPorts = 0xE000;
constexpr uint64_t kM = 1024 * 1024;

// The slot field of bus data calls for function 0.
constexpr uint32_t Slot(uint32_t device, uint32_t function = 0) { return device | function << 5; }

// What lspci -xxx shows of each function, by name "0000:BB:DD.F"; empty
// when lspci is not installed.
std::map<std::string, std::vector<uint8_t>> LspciHeaders() {
  std::map<std::string, std::vector<uint8_t>> headers;
  FILE* pipe = ::popen("lspci -D -xxx 2>/dev/null", "r");
  if (pipe == nullptr) return headers;
  char line[512];
  std::string current;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    if (line[0] == '\n') continue;
    unsigned offset = 0;
    int used = 0;
    if (std::sscanf(line, "%x:%n", &offset, &used) == 1 && used == 3 && line[2] == ':') {
      std::istringstream bytes(line + used);
      unsigned byte = 0;
      while (bytes >> std::hex >> byte) headers[current].push_back(static_cast<uint8_t>(byte));
    } else {
      current = std::string(line, std::strcspn(line, " "));
    }
  }
  ::pclose(pipe);
  return headers;
}

std::vector<uint8_t> Bytes(const KSPciBusData& header) {
  const auto* p = reinterpret_cast<const uint8_t*>(&header);
  return {p, p + sizeof header};
}

// Every device's configuration space as its file holds it.
std::map<std::string, std::string> ConfigFiles() {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/pci/devices")) {
    files[entry.path().filename()] = ReadFile(entry.path() / "config");
  }
  return files;
}

TEST(KitLinuxRealBus, EveryHeaderEqualsWhatLspciShows) {
  if (std::system("command -v lspci >/dev/null") != 0)
    GTEST_SKIP() << "lspci is not installed (Debian package pciutils)";
  const auto lspci = LspciHeaders();
  if (lspci.empty()) GTEST_SKIP() << "this machine shows no PCI device";
  const ScopedEnv kit("VARIX_KIT", "linux");
  ASSERT_EQ(KS_openDriver(), KS_OK);
  size_t compared = 0;
  for (const auto& [name, bytes] : lspci) {
    unsigned domain = 0, bus = 0, device = 0, function = 0;
    ASSERT_EQ(std::sscanf(name.c_str(), "%x:%x:%x.%x", &domain, &bus, &device, &function), 4);
    if (domain != 0) continue;
    KSPciBusData header{};
    const Error error = KS_getBusData(&header, bus, Slot(device, function), KS_BUS_PCI);
    if (error == KSERROR_NOT_PERMITTED) GTEST_SKIP() << "whole headers need root";
    ASSERT_EQ(error, KS_OK) << name;
    ASSERT_EQ(bytes.size(), 256u) << name;
    EXPECT_EQ(Bytes(header), bytes) << name;
    ++compared;
  }
  EXPECT_GT(compared, 0u);
}

// The card search runs over the real bus, finds none of its cards, says so
// and writes no device's configuration.
TEST(KitLinuxRealBus, TheSearchFindsNoCardSaysSoAndWritesNothing) {
  const ScopedEnv kit("VARIX_KIT", "linux");
  const varix::test::MsgBoxCapture boxes;
  const auto before = ConfigFiles();
  testing::internal::CaptureStderr();
  TOSI tosi;
  EXPECT_EQ(quorinit(&tosi), 31);
  const std::string notes = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ConfigFiles(), before);
  bool said = false;
  for (const auto& record : boxes.records())
    said = said || record.text == "OpenLink() failed in quorinit2(): Error = 31!";
  EXPECT_TRUE(said);
  // As root every header reads whole, so the kit has nothing to say.
  if (::getuid() == 0) {
    EXPECT_EQ(notes.find("varix kit:"), std::string::npos) << notes;
  }
  QuorClose();
}

class KitLinux : public ::testing::Test {
 protected:
  void Open() { ASSERT_EQ(KS_openDriver(), KS_OK); }
  FakePciTree tree_;
  const std::string gt_ = tree_.AddCard(Bridge::Gt64115, kGtBus, kGtSlot, kGtBase, kGtPorts);
};

TEST_F(KitLinux, BusDataIsTheConfigFileAndAnAbsentDeviceCostsOneOpen) {
  Open();
  KSPciBusData header{};
  ASSERT_EQ(KS_getBusData(&header, kGtBus, Slot(kGtSlot), KS_BUS_PCI), KS_OK);
  EXPECT_EQ(Bytes(header), Bytes(tree_.Header(gt_)));

  testing::internal::CaptureStderr();
  EXPECT_EQ(KS_getBusData(&header, kGtBus, Slot(kGtSlot + 1), KS_BUS_PCI),
            KSERROR_DEVICE_NOT_FOUND);
  EXPECT_EQ(KS_getBusData(&header, kGtBus, Slot(kGtSlot, 1), KS_BUS_PCI), KSERROR_DEVICE_NOT_FOUND);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // a scan is silent

  header.latencyTimer = 0x40;
  header.pDeviceSpecific[0] = 0x5A;
  ASSERT_EQ(KS_setBusData(&header, kGtBus, Slot(kGtSlot), KS_BUS_PCI), KS_OK);
  EXPECT_EQ(Bytes(tree_.Header(gt_)), Bytes(header));
}

// An unprivileged reader sees 64 bytes: an error that names the file and
// what it needs, never a header padded with zeros.
TEST_F(KitLinux, AShortHeaderIsAnErrorNamingTheFileAndTheRight) {
  std::filesystem::resize_file(tree_.DeviceFile(gt_, "config"), 64);
  Open();
  KSPciBusData header{};
  header.vendorID = 0x1234;
  testing::internal::CaptureStderr();
  EXPECT_EQ(KS_getBusData(&header, kGtBus, Slot(kGtSlot), KS_BUS_PCI), KSERROR_NOT_PERMITTED);
  const std::string note = testing::internal::GetCapturedStderr();
  EXPECT_NE(note.find(gt_ + "/config: 64 of 256 bytes"), std::string::npos) << note;
  EXPECT_NE(note.find("needs root"), std::string::npos) << note;
  EXPECT_EQ(header.vendorID, 0x1234);
}

TEST_F(KitLinux, AWindowInsideAMemoryBarMapsItsResourceFile) {
  Open();
  char* registers = tree_.Map(gt_, 4);
  char* cs20 = tree_.Map(gt_, 2);
  void* user = nullptr;
  void* kernel = nullptr;
  ASSERT_EQ(KS_mapPhysMem(&user, &kernel, kGtBase + 80 * kM, 4096, 0x405), KS_OK);
  EXPECT_EQ(kernel, user);
  EXPECT_EQ(mmio_read32(static_cast<char*>(user) + 0xC08), 4 * kM - 0x1000);
  mmio_write32(static_cast<char*>(user) + 0xC24, 0x400000);
  EXPECT_EQ(std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(registers + 0xC24)).load(),
            0x400000u);
  // At an offset that is no page boundary, inside the BAR.
  void* epm = nullptr;
  ASSERT_EQ(KS_mapPhysMem(&epm, nullptr, kGtBase + 36 * kM + 40, 8, 0x405), KS_OK);
  EXPECT_EQ(mmio_read8(epm), 15);
  mmio_write8(epm, 13);
  EXPECT_EQ(cs20[4 * kM + 40], 13);
  EXPECT_EQ(KS_unmapPhysMem(user), KS_OK);
  EXPECT_EQ(KS_unmapPhysMem(epm), KS_OK);
  EXPECT_EQ(KS_unmapPhysMem(epm), KSERROR_OBJECT_NOT_FOUND);
}

TEST_F(KitLinux, ARangeOutsideEveryMemoryBarIsRefused) {
  Open();
  struct Case {
    uint64_t physical;
    uint32_t size;
  } cases[] = {
      {kGtBase - 4096, 4096},            // below the card
      {kGtBase + 80 * kM + 4092, 8},     // across the end of the register BAR
      {kGtBase + 80 * kM + 4096, 4096},  // between BARs
      {kGtPorts, 256},                   // the I/O BAR is no memory
      {0xFFFFFFFFFFFFF000ull, 4096},     // at the top of the address space
  };
  for (const Case& c : cases) {
    void* user = reinterpret_cast<void*>(1);
    EXPECT_EQ(KS_mapPhysMem(&user, nullptr, c.physical, c.size, 0x405), KSERROR_NOT_MAPPED)
        << std::hex << c.physical;
    EXPECT_EQ(user, reinterpret_cast<void*>(1));
  }
}

TEST_F(KitLinux, PortsOfTheIoBarReadAndWriteItsResourceFile) {
  Open();
  char* ports = tree_.Map(gt_, 5);
  EXPECT_EQ(KS_enableIoRange(kGtPorts + 256, 1, KS_IO_BYTE_PORTS), KSERROR_PORT_NOT_ENABLED);
  ASSERT_EQ(KS_enableIoRange(kGtPorts, 256, KS_IO_BYTE_PORTS), KS_OK);
  ports[8] = 2;
  EXPECT_EQ(KS_inpb(kGtPorts + 8), 2);
  EXPECT_EQ(KS_outpb(kGtPorts + 2, 1), KS_OK);
  EXPECT_EQ(KS_outpd(kGtPorts + 16, 0x11223344), KS_OK);
  EXPECT_EQ(ports[2], 1);
  EXPECT_EQ(std::memcmp(ports + 16, "\x44\x33\x22\x11", 4), 0);
  EXPECT_EQ(KS_inpd(kGtPorts + 16), 0x11223344u);
}

// The configuration mechanism: the address word stays with the process,
// data reaches the addressed device's config, an absent one reads all ones.
TEST_F(KitLinux, TheConfigurationPortsReachTheAddressedDevice) {
  Open();
  ASSERT_EQ(KS_enableIoRange(0xCF8, 2, 0x40400), KS_OK);
  const uint32_t address = 0x80000000 | kGtBus << 16 | kGtSlot << 11;
  ASSERT_EQ(KS_outpd(0xCF8, address | 0x2C), KS_OK);
  EXPECT_EQ(KS_inpd(0xCF8), address | 0x2C);
  const KSPciBusData header = tree_.Header(gt_);
  EXPECT_EQ(KS_inpd(0xCFC), uint32_t{header.subSystemID} << 16 | header.subVendorID);

  ASSERT_EQ(KS_outpd(0xCF8, address | 0x40), KS_OK);
  ASSERT_EQ(KS_outpd(0xCFC, 0xCAFEF00D), KS_OK);
  EXPECT_EQ(std::memcmp(tree_.Header(gt_).pDeviceSpecific, "\x0D\xF0\xFE\xCA", 4), 0);

  ASSERT_EQ(KS_outpd(0xCF8, 0x80000000 | 7 << 16), KS_OK);  // nobody there
  EXPECT_EQ(KS_inpd(0xCFC), 0xFFFFFFFFu);
  ASSERT_EQ(KS_outpd(0xCF8, address & ~0x80000000u), KS_OK);  // not enabled
  EXPECT_EQ(KS_inpd(0xCFC), 0xFFFFFFFFu);
}

// Root passes file modes by, so the child gives up root first: the file's
// name and the right it needs are said, and nothing is mapped.
TEST_F(KitLinux, AResourceFileWithoutTheRightNamesFileAndRight) {
  std::filesystem::permissions(std::filesystem::path(tree_.sysfs()).parent_path(),
                               std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  for (const char* dir :
       {"", "/devices", "/devices/pci0000:00", "/bus", "/bus/pci", "/bus/pci/devices"})
    std::filesystem::permissions(tree_.sysfs() + dir, std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
  std::filesystem::permissions(tree_.DeviceFile(gt_, ""), std::filesystem::perms::others_all,
                               std::filesystem::perm_options::add);
  std::filesystem::permissions(tree_.DeviceFile(gt_, "resource"),
                               std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  std::filesystem::permissions(tree_.DeviceFile(gt_, "resource4"),
                               std::filesystem::perms::owner_read);
  auto run = [] {
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
    void* user = nullptr;
    const bool refused =
        KS_openDriver() == KS_OK &&
        KS_mapPhysMem(&user, nullptr, kGtBase + 80 * kM, 4096, 0x405) == KSERROR_NOT_PERMITTED &&
        user == nullptr;
    std::_Exit(refused ? 3 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(3),
              gt_ + "/resource4: Permission denied: it needs read and write right");
}

// The search read the header, then the device went (hot-plugged out,
// unbound): each later step says the device is gone.
TEST_F(KitLinux, ADeviceThatVanishedIsNotFound) {
  Open();
  KSResourceInfoEx info{};
  ASSERT_EQ(KS_getResourceInfoEx("PCI\\VEN_11AB&DEV_4611&SUBSYS_01105156\\0", &info), KS_OK);
  std::filesystem::remove(tree_.DeviceFile(gt_, "resource4"));
  void* user = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(KS_mapPhysMem(&user, nullptr, kGtBase + 80 * kM, 4096, 0x405),
            KSERROR_DEVICE_NOT_FOUND);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("resource4: not there"), std::string::npos);

  std::filesystem::remove_all(tree_.DeviceFile(gt_, ""));
  KSPciBusData header{};
  EXPECT_EQ(KS_getBusData(&header, kGtBus, Slot(kGtSlot), KS_BUS_PCI), KSERROR_DEVICE_NOT_FOUND);
  EXPECT_EQ(KS_mapPhysMem(&user, nullptr, kGtBase, 4096, 0x405), KSERROR_NOT_MAPPED);
  KSHandle callback = 0, interrupt = 0;
  ASSERT_EQ(KS_createCallBack(
                &callback, [](void*, void*) { return KS_OK; }, nullptr, 12, 0),
            KS_OK);
  EXPECT_EQ(KS_createDeviceInterrupt(&interrupt, &info, callback, 0x40402),
            KSERROR_DEVICE_NOT_FOUND);
}

TEST_F(KitLinux, ADeviceNotBoundForInterruptsNamesTheDriver) {
  Open();
  KSResourceInfoEx info{};
  ASSERT_EQ(KS_getResourceInfoEx("PCI\\VEN_11AB&DEV_4611&SUBSYS_01105156\\0", &info), KS_OK);
  EXPECT_EQ(KS_getResourceInfoEx("PCI\\VEN_11AB&DEV_4611&SUBSYS_01115156\\0", &info),
            KSERROR_DEVICE_NOT_FOUND);
  ASSERT_EQ(KS_getResourceInfoEx("PCI\\VEN_11AB&DEV_4611&SUBSYS_01105156\\0", &info), KS_OK);
  KSHandle callback = 0, interrupt = 0;
  ASSERT_EQ(KS_createCallBack(
                &callback, [](void*, void*) { return KS_OK; }, nullptr, 12, 0),
            KS_OK);
  testing::internal::CaptureStderr();
  EXPECT_EQ(KS_createDeviceInterrupt(&interrupt, &info, callback, 0x40402), KSERROR_NOT_BOUND);
  const std::string note = testing::internal::GetCapturedStderr();
  EXPECT_NE(note.find(gt_ + " is not bound for interrupts"), std::string::npos) << note;
  EXPECT_NE(note.find("uio_pci_generic"), std::string::npos) << note;
}

// The dispatch thread reads the node, runs the callback, then lets the
// line through again; disabled, it leaves the line masked until enabled;
// removal ends it with no interrupt pending.
TEST_F(KitLinux, UioInterruptsRunTheCallbackThenLetTheLineThrough) {
  FakeUioNode& node = tree_.BindUio(gt_, 3);
  Open();
  KSResourceInfoEx info{};
  ASSERT_EQ(KS_getResourceInfoEx("PCI\\VEN_11AB&DEV_4611&SUBSYS_01105156\\0", &info), KS_OK);
  static std::atomic<int> calls{0};
  calls = 0;
  KSHandle callback = 0, interrupt = 0;
  ASSERT_EQ(KS_createCallBack(
                &callback,
                [](void*, void*) {
                  ++calls;
                  return KS_OK;
                },
                nullptr, 12, 0),
            KS_OK);
  ASSERT_EQ(KS_createDeviceInterrupt(&interrupt, &info, callback, 0x40402), KS_OK);
  uint32_t word = 0;
  ASSERT_TRUE(node.Written(&word));  // armed at the open
  EXPECT_EQ(word, 1u);

  node.Interrupt(1);
  ASSERT_TRUE(node.Written(&word));
  EXPECT_EQ(word, 1u);
  EXPECT_EQ(calls.load(), 1);  // the callback ran before the line was let through

  ASSERT_EQ(KS_disableInterrupt(interrupt), KS_OK);
  node.Interrupt(2);
  EXPECT_FALSE(node.Written(&word, 200));
  EXPECT_EQ(calls.load(), 1);
  ASSERT_EQ(KS_enableInterrupt(interrupt), KS_OK);
  ASSERT_TRUE(node.Written(&word));
  EXPECT_EQ(calls.load(), 2);

  // A simulation runs the callback; the line was never masked for it.
  ASSERT_EQ(KS_simulateInterrupt(interrupt), KS_OK);
  EXPECT_FALSE(node.Written(&word, 200));
  EXPECT_EQ(calls.load(), 3);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KS_removeInterrupt(interrupt), KS_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(KS_removeCallBack(callback), KS_OK);
}

uint64_t FreeHugePages() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t value = 0;
  while (meminfo >> key >> value) {
    if (key == "HugePages_Free:") return value;
    meminfo.ignore(256, '\n');
  }
  return 0;
}

// More than the host has free: nothing is handed out, and the note says
// how to reserve huge pages.
TEST_F(KitLinux, WithoutHugePagesThePhysicalBufferIsNotEnoughMemory) {
  const uint64_t pages = FreeHugePages();
  if (pages >= 2047) GTEST_SKIP() << pages << " free huge pages: no request exceeds them";
  Open();
  void* user = nullptr;
  uint32_t physical = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(KS_allocPhysMem(&user, nullptr, &physical, static_cast<uint32_t>((pages + 1) * 2 * kM),
                            KS_PHYS_LOW),
            KSERROR_NO_MEMORY);
  const std::string note = testing::internal::GetCapturedStderr();
  EXPECT_NE(note.find("/proc/sys/vm/nr_hugepages"), std::string::npos) << note;
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(physical, 0u);
  const char* text = nullptr;
  KS_getErrorString(KSERROR_NO_MEMORY, &text, 0);
  EXPECT_STREQ(text, "Not enough memory");
}

// Copies read inside this process's buffers only; with huge pages free the
// buffer's frames are checked and copied from by physical address.
TEST_F(KitLinux, CopiesReadOnlyInsideThePhysicalBuffers) {
  Open();
  char copy[16];
  const char host[] = "host memory";
  EXPECT_EQ(KS_readMem(copy, host, sizeof host), KSERROR_BAD_PARAMETER);
  EXPECT_EQ(KS_copyPhysMem(0x1000, copy, sizeof copy, 0, 0), KSERROR_BAD_PARAMETER);
  if (FreeHugePages() < 8) GTEST_SKIP() << "no 16 MB of free huge pages to allocate from";
  void* user = nullptr;
  uint32_t physical = 0;
  const Error error = KS_allocPhysMem(&user, nullptr, &physical, 16 * kM, KS_PHYS_LOW);
  if (error != KS_OK) GTEST_SKIP() << "the free huge pages are not contiguous below 4 GB";
  std::memcpy(static_cast<char*>(user) + 100, "physical", 9);
  EXPECT_EQ(KS_copyPhysMem(physical + 100, copy, 9, 0, 0), KS_OK);
  EXPECT_STREQ(copy, "physical");
  EXPECT_EQ(KS_readMem(copy, static_cast<char*>(user) + 100, 9), KS_OK);
  EXPECT_EQ(KS_copyPhysMem(physical + 16 * kM - 4, copy, 8, 0, 0), KSERROR_BAD_PARAMETER);
  EXPECT_EQ(KS_freePhysMem(user), KS_OK);
  EXPECT_EQ(KS_copyPhysMem(physical + 100, copy, 9, 0, 0), KSERROR_BAD_PARAMETER);
}

}  // namespace
