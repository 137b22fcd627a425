// Named machines: one process creates, others attach and see one state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/kit/kit.h"
#include "platform/mmio.h"
#include "sim/machine.h"

namespace varix::sim {
namespace {

// Comes to 0x85000000, the start of card 0's bridge registers: the child reads offset 0x46C from
// here and must find what the parent set with set_reg.
constexpr uint64_t kBridgeRegisters = 0x80000000 + 80 * 1024 * 1024;

// The process id keeps the names of simultaneous test runs apart; a name already in use would make
// Create fail.
std::string UniqueName(const char* what) {
  return std::string("test-") + what + "-" + std::to_string(getpid());
}

std::vector<CardParams> Cards(const char* text) {
  MachineDescription description;
  std::string error;
  EXPECT_TRUE(ParseDescription(text, &description, &error)) << error;
  return description.cards;
}

// Runs `child` in a forked process and returns its exit status.
template <typename Child>
int InChild(Child child) {
  // Failed expectations in the child would not reach the parent's results, so the child only
  // answers true or false. It leaves through _exit, which skips the exit handlers and buffered
  // output inherited from the parent. A child ended by a signal gives -1, distinct from 0 for true
  // and 1 for false.
  pid_t pid = fork();
  if (pid == 0) _exit(child() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SimMachine, AttachedProcessesShareOneState) {
  const std::string name = UniqueName("shared");
  std::string error;
  // osrev=9.99 differs from the default 2.53, so finding it in the child shows that the parameters
  // came from the shared machine.
  auto machine = Machine::Create(Cards("gt64115,osrev=9.99;tx49"), name, &error);
  ASSERT_NE(machine, nullptr) << error;
  Card& gt = machine->card(0);
  gt.set_reg(Card::Block::Bridge, 0x46C, 0x00300000);
  gt.ram()[0x20000] = 0x42;

  // The child attaches through the kit, reads what the parent wrote and
  // writes back through its own register models.
  const std::string sim = "attach:" + name;
  int status = InChild([&] {
    // Set in the child only, and before KS_openDriver, so that the kit attaches to the parent's
    // machine instead of making its own.
    setenv("VARIX_SIM", sim.c_str(), 1);
    void* regs = nullptr;
    void* ram = nullptr;
    if (KS_openDriver() != KS_OK ||
        KS_mapPhysMem(&regs, nullptr, kBridgeRegisters, 4096, 0x405) != KS_OK ||
        KS_mapPhysMem(&ram, nullptr, 0x80000000, 4 * 1024 * 1024, 0x405) != KS_OK) {
      return false;
    }
    Machine* attached = Machine::Process();
    bool seen = mmio_read32(static_cast<char*>(regs) + 0x46C) == 0x00300000 &&
                static_cast<uint8_t*>(ram)[0x20000] == 0x42 && attached->card_count() == 2 &&
                std::strcmp(attached->card(0).params().osrev, "9.99") == 0;
    // The writes happen whether or not the reads matched, so the parent's checks below test the
    // way back on their own.
    mmio_write32(static_cast<char*>(regs) + 0xC3C, 0x77);
    static_cast<uint8_t*>(ram)[0x20001] = 0x43;
    attached->card(1).raise_interrupt();
    return seen;
  });
  // InChild has waited for the child to exit, so its writes are complete and the parent can read
  // them without further synchronisation.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(gt.reg(Card::Block::Bridge, 0xC3C), 0x77u);
  EXPECT_EQ(gt.ram()[0x20001], 0x43);
  EXPECT_EQ(machine->card(1).reg(Card::Block::Tx49, 0xFF514), 4u);

  // A second process attaching directly sees the same.
  status = InChild([&] {
    std::string child_error;
    auto again = Machine::Attach(name, &child_error);
    return again != nullptr && again->card(0).reg(Card::Block::Bridge, 0xC3C) == 0x77;
  });
  EXPECT_EQ(status, 0);
  // True because the name still exists: attached processes that come and go do not remove the
  // machine.
  EXPECT_TRUE(Machine::Remove(name));
}

TEST(SimMachine, NamesThatExistOrDoNotAreClearErrors) {
  const std::string name = UniqueName("names");
  std::string error;
  EXPECT_EQ(Machine::Attach(name, &error), nullptr);
  EXPECT_NE(error.find("no such machine"), std::string::npos) << error;
  EXPECT_NE(error.find(Machine::SegmentName(name)), std::string::npos) << error;

  auto first = Machine::Create(Cards("gt64115"), name, &error);
  ASSERT_NE(first, nullptr) << error;
  // An existing name is refused, not replaced, so a running machine cannot be lost to a second
  // Create.
  EXPECT_EQ(Machine::Create(Cards("gt64115"), name, &error), nullptr);
  EXPECT_NE(error.find(name), std::string::npos) << error;
  EXPECT_TRUE(Machine::Remove(name));
  EXPECT_FALSE(Machine::Remove(name));

  EXPECT_EQ(Machine::Attach("a/b", &error), nullptr);
  // One card over the limit of 16. The empty name makes a machine without a name, so only the
  // count can be the reason for the refusal.
  EXPECT_EQ(Machine::Create(std::vector<CardParams>(17, Cards("gt64115")[0]), "", &error), nullptr);
  EXPECT_NE(error.find("16"), std::string::npos) << error;
}

// Anyone can create an object under a machine's name; one that others can
// reach is not attached to, whatever it holds.
TEST(SimMachine, AttachesOnlyToAPrivateSegment) {
  const std::string name = UniqueName("private");
  std::string error;
  auto machine = Machine::Create(Cards("gt64115"), name, &error);
  ASSERT_NE(machine, nullptr) << error;
  const int fd = shm_open(Machine::SegmentName(name).c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // One extra permission is enough for a refusal: group read in 0640, read for others in 0604,
  // group read and write in 0660.
  for (mode_t mode : {0640, 0604, 0660}) {
    ASSERT_EQ(fchmod(fd, mode), 0);
    EXPECT_EQ(Machine::Attach(name, &error), nullptr) << std::oct << mode;
    EXPECT_NE(error.find("not a private object of this user"), std::string::npos) << error;
  }
  ASSERT_EQ(fchmod(fd, 0600), 0);
  close(fd);
  // The same segment attaches again once its mode is back to 0600, so the refusals came from the
  // mode and not from the name or contents.
  EXPECT_NE(Machine::Attach(name, &error), nullptr) << error;
  EXPECT_TRUE(Machine::Remove(name));
}

// Cards whose software cannot start leave no machine behind to be
// mistaken for a running one.
TEST(SimMachine, AMachineThatFailsToPowerOnIsRemoved) {
  const std::string name = UniqueName("unpowered");
  std::string error;
  // Stands for card software that cannot start. Create must catch the exception, return null and
  // pass its text on in error.
  const auto fail = [](Machine&) { throw std::runtime_error("no thread for card 0"); };
  EXPECT_EQ(Machine::Create(Cards("gt64115"), name, &error, fail), nullptr);
  EXPECT_NE(error.find("no thread for card 0"), std::string::npos) << error;
  // False means that the name is already gone: Create removed the segment itself after the
  // failure.
  EXPECT_FALSE(Machine::Remove(name));
  EXPECT_EQ(Machine::Create(Cards("gt64115"), "", &error, fail), nullptr);
}

}  // namespace
}  // namespace varix::sim
