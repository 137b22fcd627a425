// Flashing and verifying images through the image load entry on a
// simulated card with its flash: the flash description, where the packing
// puts each segment, and the verification against the flash.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_images.h"
#include "firmware/boot.h"
#include "firmware/from/flashdev.h"
#include "sim_card.h"
#include "test_env.h"
#include "varix/boot.h"
#include "varix/varix.h"

namespace {

using varix::test::BootImage;
using varix::test::ProgramHeaders;
using varix::test::ReadFile;
using varix::test::SimCard;
namespace fw = varix::firmware;

class Flashing : public ::testing::Test {
 protected:
  Flashing() : sim_("gt64115,os=hung"), text_(VARIX_MSGBUFFER_SIZE) {}

  int Load(std::string options, const std::string& file) {
    std::string program = "PCIBOOT";
    std::string name = BootImage(file);
    char* argv[] = {program.data(), options.data(), name.data(), nullptr};
    return qv_ElfFileLoad(sim_.number(), 3, argv, text_.data());
  }
  std::string Flash(uint32_t offset, uint32_t count) {
    std::string bytes(count, '\0');
    EXPECT_EQ(FlashCookie->dev->devreadbytes(FlashCookie, offset, bytes.data(), count, 0), 0);
    return bytes;
  }
  std::string Text() const { return text_.data(); }
  size_t Count(const std::string& what) const {
    size_t n = 0;
    for (size_t at = 0; (at = Text().find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  }

  SimCard sim_;
  std::vector<char> text_;
};

// Read-only segments first at the PROM start, the next read-only one right
// behind it, the writable one on the next 16-byte boundary.
TEST_F(Flashing, PacksAnImageLinkedInRamIntoThePromArea) {
  ASSERT_EQ(Load("-f", "boot_rambased.elf"), BOOT_OK) << Text();
  const std::string image = ReadFile(BootImage("boot_rambased.elf"));
  const std::vector<fw::Elf32_Phdr> ph = ProgramHeaders(image);
  const uint32_t places[] = {0, 0x3000, 0x3100};
  for (size_t i = 0; i < ph.size(); ++i)
    EXPECT_EQ(Flash(places[i], ph[i].p_filesz), image.substr(ph[i].p_offset, ph[i].p_filesz)) << i;

  EXPECT_EQ(Count("Result of flash_programbytes: 0\n"), 3u);
  EXPECT_EQ(Text().find("Entry address"), std::string::npos);
  // The description, after the driver's trace of the open.
  const std::string text = Text();
  const size_t description = text.find("\nFlash-Infos:\n    name    = ");
  ASSERT_NE(description, std::string::npos);
  EXPECT_NE(text.find("\n    size    = 0x100000\n    mapbase = 0x", description), std::string::npos);
  EXPECT_NE(text.find("\n    unit    = 0x4\n    maxssize= 0x", description), std::string::npos);
  EXPECT_NE(text.find("\n    soffs   = 0x0\n    ssize   = 0x", description), std::string::npos);
  EXPECT_NE(text.find("\n    sprot   = 0x0\nLoading file: ", description), std::string::npos);

  // A verification of the flashed image finds every segment alike.
  ASSERT_EQ(Load("-fc", "boot_rambased.elf"), BOOT_OK) << Text();
  EXPECT_EQ(Count("Result of flash verify: ok.\n"), 3u);
}

TEST_F(Flashing, KeepsAPromImageInPlaceWithItsRamDataBehind) {
  ASSERT_EQ(Load("-f", "boot_prom.elf"), BOOT_OK) << Text();
  const std::string image = ReadFile(BootImage("boot_prom.elf"));
  const std::vector<fw::Elf32_Phdr> ph = ProgramHeaders(image);
  ASSERT_EQ(ph[0].p_vaddr, 0xBFC00000u);
  EXPECT_EQ(Flash(0, ph[0].p_filesz), image.substr(ph[0].p_offset, ph[0].p_filesz));
  const uint32_t data = (ph[0].p_memsz + 15) & ~15u;
  EXPECT_EQ(Flash(data, ph[1].p_filesz), image.substr(ph[1].p_offset, ph[1].p_filesz));
  EXPECT_NE(Text().find("memo: ram based monitor data "), std::string::npos);

  // A second load starts packing afresh.
  ASSERT_EQ(Load("-fc", "boot_prom.elf"), BOOT_OK) << Text();
}

// The last two bytes of an image are not left in the driver's word cache.
TEST_F(Flashing, WritesAShortLastSegmentOut) {
  ASSERT_EQ(Load("-f", "boot_tail.elf"), BOOT_OK) << Text();
  const std::string image = ReadFile(BootImage("boot_tail.elf"));
  const std::vector<fw::Elf32_Phdr> ph = ProgramHeaders(image);
  ASSERT_EQ(ph[1].p_filesz, 2u);
  EXPECT_EQ(Flash((ph[0].p_memsz + 15) & ~15u, 2), "\x12\x34");
}

TEST_F(Flashing, SymbolsOnlyWritesNothing) {
  ASSERT_EQ(Load("-fy", "boot_rambased.elf"), BOOT_OK) << Text();
  EXPECT_EQ(Flash(0, 0x40), std::string(0x40, '\xFF'));  // erased as it came
  EXPECT_EQ(Text().find("Result of flash_programbytes"), std::string::npos);
}

TEST_F(Flashing, VerificationFindsAnUnflashedImage) {
  ASSERT_EQ(Load("-f", "boot_rambased.elf"), BOOT_OK) << Text();
  EXPECT_EQ(Load("-fc", "boot_prom.elf"), BOOT_VERIFY_ERRORS);
  EXPECT_NE(Text().find("Result of flash verify: \n[Offset, Index, expected, found] 0X00000000, "),
            std::string::npos)
      << Text();
}

TEST(FlashingWithoutFlash, ATx49CardHasNoFlashToProgram) {
  SimCard sim("tx49,os=hung,bank=0");
  std::vector<char> text(VARIX_MSGBUFFER_SIZE);
  std::string program = "PCIBOOT", options = "-f", name = BootImage("boot_os.elf");
  char* argv[] = {program.data(), options.data(), name.data(), nullptr};
  EXPECT_EQ(qv_ElfFileLoad(sim.number(), 3, argv, text.data()), BOOT_NO_FLASH);
  EXPECT_TRUE(std::string(text.data()).ends_with("\nNo flash on this target!"));
}

}  // namespace
