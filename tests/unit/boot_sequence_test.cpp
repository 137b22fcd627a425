// The boot sequence and the image load entry on a simulated card whose own
// software takes no command: the test plays the card's operating system
// (the stop and the probes) and looks at what reached the card's RAM and
// its monitor console.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "card/quorio.h"
#include "card_player.h"
#include "boot_images.h"
#include "firmware/boot.h"
#include "sim_card.h"
#include "test_env.h"
#include "varix/boot.h"
#include "varix/varix.h"

namespace {

using varix::test::Answer;
using varix::test::BootImage;
using varix::test::CardPlayer;
using varix::test::ReadFile;
using varix::test::ScopedEnv;
using varix::test::SimCard;
using varix::test::TempDir;

// Loads a mailbox word in one atomic access, because the card side may change it while the test
// looks. The parameter is a non-const reference since the atomic_ref is built over a plain
// int32_t.
int32_t Word(int32_t& word) { return std::atomic_ref<int32_t>(word).load(); }

// Reduces the player's recorded requests to their opcodes, in the recorded order, so that a whole
// exchange compares with one vector.
std::vector<int32_t> Opcodes(const CardPlayer& player) {
  std::vector<int32_t> opcodes;
  for (const auto& request : player.Requests()) opcodes.push_back(request.opcode);
  return opcodes;
}

struct Board {
  std::string machine;  // TX49 cards keep the mailbox clear of the image with bank 0
  // The exact console text expected after a boot, with the closing carriage return. The two boards
  // differ in the -e option.
  std::string start;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the machine string
// instead of the bytes of the struct.
void PrintTo(const Board& board, std::ostream* os) { *os << board.machine; }

// Runs every test once per board. The members depend on their order: the mailbox pointer comes
// from the card and the player works on that mailbox, so the card is built first and destroyed
// last.
class BootSequence : public ::testing::TestWithParam<Board> {
 protected:
  BootSequence() : sim_(GetParam().machine), mailbox_(sim_.mailbox()), player_(mailbox_) {
    // The console area must start as zeros: the failed-load test proves that nothing was typed by
    // finding 64 zero bytes here.
    std::memset(mailbox_->PData, 0, sizeof mailbox_->PData);
  }

  // Boots with a writable copy of the name, as the export takes a char pointer that is not const.
  // The message buffer is refilled with zeros for each call, so text of an earlier boot cannot
  // satisfy a check.
  int Boot(const std::string& file) {
    std::string name = file;
    text_.assign(VARIX_MSGBUFFER_SIZE, '\0');
    return qvMXI_BootFile(sim_.number(), name.data(), text_.data());
  }
  // Takes exactly as many characters as the mailbox counter says, so a surplus or missing
  // character shows. For "g 80000400\r" the counter has to be 11.
  std::string Console() const { return std::string(mailbox_->PData, Word(mailbox_->PTxCntr)); }

  SimCard sim_;
  MXIDEV* mailbox_;
  CardPlayer player_;
  std::vector<char> text_;
};

TEST_P(BootSequence, LoadsTheImageAndTypesTheStartCommand) {
  const std::string path = BootImage("boot_os.elf");
  ASSERT_EQ(Boot(path), BOOT_OK);
  // The stop, then probes until the system has answered three times.
  ASSERT_TRUE(player_.WaitForRequests(4));
  // One stop and three probes make the four requests waited for. The comparison is exact, so
  // another opcode, another order or an additional recorded probe fails.
  EXPECT_EQ(Opcodes(player_), (std::vector<int32_t>{STOPORVEX, DUMMY, DUMMY, DUMMY}));
  EXPECT_EQ(Console(), GetParam().start);

  const std::string image = ReadFile(path);
  // The entry 0x80000400 without its segment bits is 0x400, and there the 0x30 bytes from file
  // offset 0x80 have to lie.
  EXPECT_EQ(std::string(sim_.window() + 0x400, 0x30), image.substr(0x80, 0x30));
  EXPECT_TRUE(std::string(text_.data()).ends_with("\nEntry address is 80000400\n"));
  // The entry is not kept per card: after one boot all eight numbers answer the same value. The
  // cast is needed because 0x80000400 exceeds the positive range of int32_t.
  for (int card = 0; card < 8; ++card) EXPECT_EQ(qvMXI_GetElfEp(card), int32_t(0x80000400));
}

// The stop goes out before the image is judged, so a file that is not ELF still costs the card its
// one STOPORVEX request; what must be absent is the probing and the typing.
TEST_P(BootSequence, AFailedLoadTypesNothingAndDoesNotProbe) {
  EXPECT_EQ(Boot(BootImage("boot_notelf.bin")), BOOT_NOT_ELF);
  EXPECT_EQ(Word(mailbox_->PTxCntr), 0);
  EXPECT_EQ(std::string(mailbox_->PData, 64), std::string(64, '\0'));
  ASSERT_TRUE(player_.WaitForRequests(1));
  EXPECT_EQ(Opcodes(player_), std::vector<int32_t>{STOPORVEX});
  // A failed load has to leave 0, so an entry kept from an earlier boot would fail here.
  EXPECT_EQ(qvMXI_GetElfEp(0), 0);
}

TEST_P(BootSequence, AnImageWithoutThePlatformSymbolIsNotLoaded) {
  EXPECT_EQ(Boot(BootImage("boot_noplatform.elf")), BOOT_INVALID_PLATFORM);
  EXPECT_EQ(Word(mailbox_->PTxCntr), 0);
  // The load address is still blank, so the missing symbol was noticed before any of these bytes
  // were copied.
  EXPECT_EQ(std::string(sim_.window() + 0x400, 16), std::string(16, '\0'));
}

// In contrast to the missing symbol, the entry is refused only after the copy: the bytes are in
// RAM, but no start command follows.
TEST_P(BootSequence, AnEntryOutsideTheUnmappedSegmentsIsNotStarted) {
  EXPECT_EQ(Boot(BootImage("boot_lowentry.elf")), BOOT_ENTRY_OUT_OF_RANGE);
  EXPECT_EQ(Word(mailbox_->PTxCntr), 0);
  EXPECT_NE(std::string(sim_.window() + 0x400, 16), std::string(16, '\0'));  // loaded
}

INSTANTIATE_TEST_SUITE_P(Boards, BootSequence,
                         ::testing::Values(Board{"gt64115,os=hung-always", "g -e 80000400\r"},
                                           Board{"tx49,os=hung-always,bank=0", "g 80000400\r"}),
                         [](const auto& info) { return info.index == 0 ? "GT64115" : "TX49"; });

// The export boots the selected card without a message buffer; without a
// name the image is the one that $bootfile names.
TEST(BootFile, BootsTheSelectedCardFromBootfile) {
  SimCard sim("gt64115,os=hung-always");
  CardPlayer player(sim.mailbox());
  const ScopedEnv bootfile("bootfile", BootImage("boot_os.elf"));
  EXPECT_EQ(BootFile(nullptr, 0), BOOT_OK);
  EXPECT_EQ(std::string(sim.mailbox()->PData, 14), "g -e 80000400\r");
}

// Card time passes fast: each probe watches for its 0.1 s of card time.
TEST(BootFile, ACardThatNeverAnswersIsProbedAHundredTimesAndStillBooted) {
  SimCard sim("tx49,os=hung-always,bank=0");
  sim.QuickenCardTime(100);
  CardPlayer player(sim.mailbox());
  player.Script(STOPORVEX, Answer::TakeOnly());
  player.SetDefault(Answer::Ignore());
  std::string name = BootImage("boot_os.elf");
  EXPECT_EQ(qvMXI_BootFile(sim.number(), name.data(), nullptr), BOOT_OK);
  EXPECT_EQ(Opcodes(player).front(), STOPORVEX);
  EXPECT_EQ(std::string(sim.mailbox()->PData, 11), "g 80000400\r");
  // The probe is left in the command word, untaken.
  EXPECT_EQ(Word(sim.mailbox()->TxSection.command), DUMMY);
}

// No simulated card exists here, so 3 is a valid-looking number without an object and -1 lies
// outside the range. Both give -4 before the file name matters.
TEST(BootFile, ACardWithoutObjectIsLeftAlone) {
  char name[] = "boot.elf";
  EXPECT_EQ(qvMXI_BootFile(3, name, nullptr), -4);
  EXPECT_EQ(qvMXI_BootFile(-1, name, nullptr), -4);
}

TEST(BootFile, ABridgeThatCannotBeBootedIsNotLoaded) {
  SimCard sim("gt64115,os=hung-always");
  sim.card().PciBridgeType = UnknownBridge;
  std::string name = BootImage("boot_os.elf");
  EXPECT_EQ(qvMXI_BootFile(sim.number(), name.data(), nullptr), BOOT_INVALID_PLATFORM);
  sim.card().PciBridgeType = GT64115Bridge;
  EXPECT_EQ(Word(sim.mailbox()->TxSection.command), 0);
  EXPECT_EQ(std::string(sim.window() + 0x400, 16), std::string(16, '\0'));
}

// --- The image load entry ---------------------------------------------------

int Load(int card, std::vector<std::string> words, char* text = nullptr) {
  // The pointers lead into the by-value words, which stay alive and writable until the export
  // returns. No null entry closes the list, so the count alone bounds it.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  return qv_ElfFileLoad(card, static_cast<int>(argv.size()), argv.data(), text);
}

TEST(ElfFileLoad, LoadsIntoTheCardsRamWindowWithItsPlatformSymbol) {
  for (const char* machine : {"gt64115,os=hung-always", "tx49,os=hung-always,bank=0"}) {
    SimCard sim(machine);
    EXPECT_EQ(Load(0, {"PCIBOOT", "-vn", BootImage("boot_os.elf")}), BOOT_OK) << machine;
    EXPECT_EQ(std::string(sim.window() + 0x400, 0x30), ReadFile(BootImage("boot_os.elf")).substr(0x80, 0x30));
    // Each board looks for its own symbol.
    EXPECT_EQ(Load(0, {"PCIBOOT", "-vn", BootImage("boot_local_platform.elf")}), BOOT_INVALID_PLATFORM);
  }
}

TEST(ElfFileLoad, TheMonitorsOwnImageIsLoadedWithoutCheck) {
  SimCard sim("gt64115,os=hung-always");
  const TempDir dir;
  const std::string image = ReadFile(BootImage("boot_noplatform.elf"));
  EXPECT_EQ(Load(0, {"PCIBOOT", dir.write("PMON.ELF", image)}), BOOT_OK);
  EXPECT_EQ(Load(0, {"PCIBOOT", dir.write("my-pmon.elf.old", image)}), BOOT_OK);
  EXPECT_EQ(Load(0, {"PCIBOOT", dir.write("pmon.el", image)}), BOOT_INVALID_PLATFORM);
}

TEST(ElfFileLoad, ACardThatCannotBeLoadedGives202) {
  EXPECT_EQ(Load(0, {"PCIBOOT", BootImage("boot_os.elf")}), BOOT_NO_WINDOW);  // no card object
  SimCard sim("gt64115,os=hung-always");
  sim.card().PciBridgeType = UnknownBridge;
  char text[64] = "untouched";
  EXPECT_EQ(Load(0, {"PCIBOOT", BootImage("boot_os.elf")}, text), BOOT_NO_WINDOW);
  EXPECT_STREQ(text, "untouched");
  sim.card().PciBridgeType = GT64115Bridge;
}

TEST(ElfFileLoad, AMalformedCommandLineIsRefused) {
  SimCard sim("gt64115,os=hung-always");
  EXPECT_EQ(qv_ElfFileLoad(0, 2, nullptr, nullptr), BOOT_BAD_COMMAND_LINE);
  char program[] = "PCIBOOT";
  char* argv[] = {program, nullptr};
  EXPECT_EQ(qv_ElfFileLoad(0, 2, argv, nullptr), BOOT_BAD_COMMAND_LINE);
  EXPECT_EQ(qv_ElfFileLoad(0, -1, argv, nullptr), BOOT_BAD_COMMAND_LINE);
}

}  // namespace
