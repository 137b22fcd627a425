// Layouts of the records shared with applications and the card that a
// compiler could get wrong beyond what the headers' static checks see: the
// bit positions of the bit-field words, and TSRP as an array element.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "inc/ctrlr.h"
#include "varix/varix.h"

namespace {

// Sets one member of a zeroed word to all ones and returns the word.
template <class Word>
uint32_t WordWith(const std::function<void(Word&, uint32_t)>& set) {
  Word word;
  std::memset(&word, 0, sizeof word);
  set(word, ~0u);
  uint32_t bits;
  std::memcpy(&bits, &word, sizeof bits);
  return bits;
}

struct BitCase {
  const char* member;
  uint32_t bits;  // what the member occupies
  uint32_t (*word)();
};

#define BIT_CASE(Word, path, expected)                                         \
  BitCase {                                                                    \
    #Word "." #path, expected, [] {                                            \
      return WordWith<Word>([](Word& w, uint32_t ones) { w.path = ones; });    \
    }                                                                          \
  }

const BitCase kBitCases[] = {
    BIT_CASE(AXST, bit.toasm, 1u << 0),
    BIT_CASE(AXST, bit.eo, 1u << 1),
    BIT_CASE(AXST, bit.mpe, 1u << 7),
    BIT_CASE(AXST, bit.cef, 1u << 9),
    BIT_CASE(AXST, bit.nc, 3u << 10),
    BIT_CASE(AXST, bit.pe, 1u << 12),
    BIT_CASE(AXST, bit.saf, 1u << 19),
    BIT_CASE(AXST, bit.temp2, 0x1FFu << 20),
    BIT_CASE(AXST, bit.preCL, 1u << 29),
    BIT_CASE(AXST, bit.modPe, 1u << 30),
    BIT_CASE(AXST, bit.modCl, 1u << 31),
    BIT_CASE(CONTROLERFLAGS, b.MoveControl, 1u << 0),
    BIT_CASE(CONTROLERFLAGS, b.ph1, 0xFu << 4),
    BIT_CASE(CONTROLERFLAGS, b.StopControl, 1u << 8),
    BIT_CASE(CONTROLERFLAGS, b.StopIFix, 1u << 11),
    BIT_CASE(PROFILEINFOREG, b.Linear, 1u << 0),
    BIT_CASE(PROFILEINFOREG, b.CutVelIpol, 1u << 9),
    BIT_CASE(PROFILEINFOREG, b.dummy, 0x3Fu << 10),
    BIT_CASE(PROFILEINFOREG, b.RadiusXAxis, 0xFu << 16),
    BIT_CASE(PROFILEINFOREG, b.RadiusYAxis, 0xFu << 20),
    BIT_CASE(SUBMOTORTYPE, b.NanoMotion, 1u << 0),
    BIT_CASE(SUBMOTORTYPE, b.Tavik7TorqueForward, 1u << 7),
    BIT_CASE(DOSPOOLER, b.doLSM, 1u << 0),
    BIT_CASE(DOSPOOLER, b.doCheckspptrin, 1u << 7),
};

TEST(ControllerRecords, FirstDeclaredBitFieldMemberIsBitZero) {
  for (const BitCase& c : kBitCases) EXPECT_EQ(c.word(), c.bits) << c.member;
}

TEST(ControllerRecords, AxisStatusWordAndBitsShareOneWord) {
  AXST axst;
  axst.status_word = 0;
  axst.bit.nc = 2;
  axst.bit.modCl = 1;
  EXPECT_EQ(static_cast<uint32_t>(axst.status_word), 0x80000800u);
}

TEST(ControllerRecords, TsrpArrayElementsFollowEachOtherWithoutPadding) {
  TSRP axes[VARIX_MAX_AXES];
  const auto* base = reinterpret_cast<const char*>(axes);
  EXPECT_EQ(reinterpret_cast<const char*>(&axes[5].an) - base, 1200);
  EXPECT_EQ(reinterpret_cast<const char*>(&axes[5].scratch[3]) - base, 1200 + 236);
}

}  // namespace
