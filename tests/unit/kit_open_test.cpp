// Opening the kit driver: the backend and the machine are chosen once per
// process, so each case runs in a fresh process of its own (death-test
// children re-run the binary).
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/kit/kit.h"
#include "platform/mmio.h"
#include "sim/machine.h"

namespace {

// Opens the kit driver under different VARIX_KIT and VARIX_SIM settings and checks what a program
// sees before, during and after the open. Most cases hand a lambda to InFreshProcess, which sets
// the variables in a child, runs the lambda and turns its bool into the exit status the parent
// expects. The lambdas therefore fold their checks into one bool. The variables must be in place
// before KS_openDriver, because that call makes the choice for the whole process.
class KitOpen : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs `body` in a fresh process with the given environment; the process
// exits 0 when the body returns true.
template <typename Body>
void InFreshProcess(const char* kit, const char* sim, Body body) {
  // Runs in the death-test child alone, so the setenv calls do not leak into the parent or into
  // later cases. A null argument leaves the inherited variable as it is.
  auto run = [&] {
    if (kit != nullptr) setenv("VARIX_KIT", kit, 1);
    if (sim != nullptr) setenv("VARIX_SIM", sim, 1);
    std::exit(body() ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST_F(KitOpen, RefusedBackendsFailWithAMessage) {
  struct Case {
    const char* kit;
    const char* sim;
    const char* message;
  } cases[] = {
      {"qemu", nullptr, "VARIX_KIT=qemu: unknown backend"},
      {nullptr, "gt64115,ram=8M", "card 1: key 'ram', value '8M'"},
      {nullptr, "tx49@0:40", "slot 40"},
      {nullptr, "attach:no-such-machine-here", "no such machine"},
  };
  for (const Case& c : cases) {
    auto run = [&] {
      if (c.kit != nullptr) setenv("VARIX_KIT", c.kit, 1);
      if (c.sim != nullptr) setenv("VARIX_SIM", c.sim, 1);
      // Status 3 is kept for the refusal: an open with another result exits 0, and the parent then
      // reports a failure. The message is matched as a regular expression against the child's
      // stderr.
      std::exit(KS_openDriver() == KSERROR_NO_BACKEND ? 3 : 0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(3), c.message) << c.message;
  }
}

TEST_F(KitOpen, EveryOperationBeforeTheOpenSaysNotOpen) {
  InFreshProcess("sim", "gt64115", [] {
    KSPciBusData header{};
    KSHandle handle = 0;
    void* user = nullptr;
    uint32_t physical = 0;
    uint32_t version = 0;
    // KS_inpd returns the port value and has no room for a status, so before the open it answers
    // all ones. The chain stops at the first wrong answer.
    bool all = KS_getBusData(&header, 0, 3, KS_BUS_PCI) == KSERROR_NOT_OPEN &&
               KS_enableIoRange(0xCF8, 2, 0) == KSERROR_NOT_OPEN &&
               KS_outpd(0xCF8, 0x80000000) == KSERROR_NOT_OPEN && KS_inpd(0xCFC) == 0xFFFFFFFF &&
               KS_mapPhysMem(&user, nullptr, 0x80000000, 4096, 0) == KSERROR_NOT_OPEN &&
               KS_allocPhysMem(&user, nullptr, &physical, 4096, 0) == KSERROR_NOT_OPEN &&
               KS_createEvent(&handle, "e", 0) == KSERROR_NOT_OPEN &&
               KS_getDriverVersion(&version) == KSERROR_NOT_OPEN &&
               KS_closeDriver() == KSERROR_NOT_OPEN && varix::sim::Machine::Process() == nullptr;
    const char* text = nullptr;
    all = all && KS_getErrorString(KSERROR_NOT_OPEN, &text, 0) == KS_OK &&
          std::string(text) == "The kit driver is not open";
    return all && KS_openDriver() == KS_OK && varix::sim::Machine::Process() != nullptr &&
           KS_getDriverVersion(&version) == KS_OK && version != 0;
  });
}

// A variable set to nothing, as `VARIX_KIT= app` leaves it, is the default.
TEST_F(KitOpen, AnEmptyChoiceIsTheSimulator) {
  InFreshProcess("", "gt64115", [] {
    KSPciBusData header{};
    return KS_openDriver() == KS_OK && varix::sim::Machine::Process() != nullptr &&
           KS_getBusData(&header, 0, 3, KS_BUS_PCI) == KS_OK;
  });
}

TEST_F(KitOpen, NoneGivesAMachineWithoutCards) {
  InFreshProcess(nullptr, "none", [] {
    if (KS_openDriver() != KS_OK) return false;
    KSPciBusData header{};
    // A PCI bus has 32 device slots, so the loop covers all of bus 0.
    for (uint32_t slot = 0; slot < 32; ++slot) {
      if (KS_getBusData(&header, 0, slot, KS_BUS_PCI) == KS_OK) return false;
    }
    return varix::sim::Machine::Process()->card_count() == 0;
  });
}

TEST_F(KitOpen, CardsKeepTheirStateAcrossCloseAndOpen) {
  InFreshProcess(nullptr, "gt64115", [] {
    void* regs = nullptr;
    const uint64_t bridge_bar = 0x80000000 + 80 * 1024 * 1024;
    if (KS_openDriver() != KS_OK ||
        KS_mapPhysMem(&regs, nullptr, bridge_bar, 4096, 0x405) != KS_OK) {
      return false;
    }
    mmio_write32(static_cast<char*>(regs) + 0xC3C, 0x100);
    if (KS_closeDriver() != KS_OK || KS_openDriver() != KS_OK) return false;
    // The mapping from before the close is used again without a new KS_mapPhysMem, so both the old
    // pointer and the register value have to outlive the close. The second check reads the
    // simulated card directly.
    return mmio_read32(static_cast<char*>(regs) + 0xC3C) == 0x100 &&
           varix::sim::Machine::Process()->card(0).reg(varix::sim::Card::Block::Bridge, 0xC3C) ==
               0x100;
  });
}

}  // namespace
