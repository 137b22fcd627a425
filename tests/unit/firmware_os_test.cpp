// The simulated card's operating system as the library meets it: the
// liveness probe, the tables it fills, the information record, the system
// file transfer, the axis commands, refusals, and the fault knobs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "sim/description.h"
#include "sim/firmware/layout.h"
#include "sim/firmware/orvex.h"
#include "sim_card.h"
#include "packed_doubles.h"
#include "varix/varix.h"

namespace {

using varix::test::ScopedEnv;
using varix::test::SimCard;
using varix::test::TempDir;
using varix::test::DoubleAt;
using varix::test::SetDoubleAt;
namespace fw = varix::sim::firmware;

// atomic_ref takes no const object here, hence the cast; the word is only loaded. The acquire
// order makes whatever the other side wrote before a release store of this word visible after the
// load.
int32_t Word(const int32_t& word) {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(word)).load(std::memory_order_acquire);
}

// A raw exchange: the longs and doubles of the request in order, the
// opcode in mode W; the wait's result.
struct Exchange {
  // Resetting the link pointers starts a new request, so a test builds a fresh Exchange for the
  // next command instead of reusing one that has already been sent.
  explicit Exchange(int card) : card(card) { qvMXI_RstMxiPtrs(card); }
  // Returns the object so that a request reads in link order: Exchange(card).L(3).L(32).W(RDAXSTB)
  // puts the axis first, then the bit. A different order would be a different request.
  Exchange& L(int32_t value) {
    qvMXI_LongToLink(card, &value);
    return *this;
  }
  Exchange& D(double value) {
    qvMXI_DoubleToLink(card, &value);
    return *this;
  }
  // Ends the request. In these tests 0 means that the card took the command and -1 that it refused
  // it; a code that the card puts into its reply is separate and comes from ReplyLong.
  int W(unsigned opcode) { return qvMXI_OpCodeToLinkW(card, opcode); }
  // Belongs after W, since the reply is there only once the command has been waited for.
  int32_t ReplyLong() {
    int32_t value = 0;
    qvMXI_LongFromLink(card, &value);
    return value;
  }
  int card;
};

// Sends GETTOSI as a request of its own, so in a transfer test it also counts as another command
// between two transfers. The check is an EXPECT because gtest's ASSERT macros cannot be used in a
// function that returns a value; after a failed wait the record is still read and returned.
TOSI Information(int card) {
  TOSI tosi{};
  Exchange x(card);
  EXPECT_EQ(x.W(GETTOSI), 0);
  qvMXI_ReadLink(card, reinterpret_cast<char*>(&tosi), sizeof tosi, 4);
  return tosi;
}

TEST(FirmwareOs, AnswersTheLivenessProbeAndDummy) {
  SimCard sim("gt64115");
  EXPECT_EQ(qvMXI_CheckOrvexRunning(sim.number(), 0.1), 1);
  EXPECT_EQ(Exchange(sim.number()).W(DUMMY), 0);
}

// What GETTOSI must report for a machine description: the full revision text, the number of axes
// and the SysFile_Loaded flag.
struct RevisionCase {
  std::string machine;
  std::string revision;
  int32_t axes;
  int32_t sysfile;
};

class FirmwareRevision : public ::testing::TestWithParam<RevisionCase> {};

TEST_P(FirmwareRevision, NamesTheBoardTheAxesAndTheSystemFile) {
  SimCard sim(GetParam().machine);
  const TOSI tosi = Information(sim.number());
  EXPECT_STREQ(tosi.revision, GetParam().revision.c_str());
  EXPECT_EQ(tosi.Number_Axis, GetParam().axes);
  EXPECT_EQ(tosi.SysFile_Loaded, GetParam().sysfile);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, FirmwareRevision,
    ::testing::Values(RevisionCase{"gt64115", "OS QUOR-110 V2.53", 18, 0},
                      RevisionCase{"tx49", "OS QUOR-120 V2.53", 18, 0},
                      RevisionCase{"gt64115,board=quor140,axes=6", "OS QUOR-140 V2.53", 6, 0},
                      RevisionCase{"tx49,board=quor160,sysfile=1", "OS QUOR-160 V2.53", 18, 1},
                      RevisionCase{"gt64115,osrev=3.0beta", "OS QUOR-110 V3.0beta", 18, 0},
                      RevisionCase{"tx49,board=0x04015156", "OS QUOR-120 V2.53", 18, 0},
                      RevisionCase{"gt64115,board=0x77775156", "OS QUOR-??? V2.53", 18, 0}));

// Every record the system announces lies in card RAM, clear of the mailbox
// and of the load area at 0x200000; the host derives its pointers from them.
struct TableCase {
  // The mailbox is given as an offset into the card's window, and pci_table is the announced size
  // of the PCI header table, 0 where the card has none.
  std::string machine;
  uint32_t mailbox;
  int32_t clock;
  int32_t pci_table;
};

class FirmwareTables : public ::testing::TestWithParam<TableCase> {};

TEST_P(FirmwareTables, AnnounceRecordsClearOfTheMailboxAndTheLoadArea) {
  SimCard sim(GetParam().machine);
  ASSERT_EQ(sim.open_result(), 0);
  MXIDEV* mailbox = sim.mailbox();
  ASSERT_EQ(reinterpret_cast<char*>(mailbox), sim.window() + GetParam().mailbox);
  const auto& features = mailbox->Features.K5OrvexApi;
  EXPECT_EQ(features.SizeOfMxiDev, 153152);
  EXPECT_EQ(features.CpuBusFrequency, GetParam().clock);
  EXPECT_EQ(sim.card().CpuBusFrequency, GetParam().clock);

  const auto& p = mailbox->Pointers.K5OrvexApi;
  // The sizes are written as literals, not as sizeof, so a changed structure layout fails here.
  // The host steps through the card's memory by these sizes.
  EXPECT_EQ(p.StructSizeGdC, 28816);
  EXPECT_EQ(p.StructSizeSysGlobal, 144);
  EXPECT_EQ(p.StructSizeOsTracer, 172);
  EXPECT_EQ(p.StructSizeHandshake, 8);
  EXPECT_EQ(p.StructSizePciBusHostConfig, GetParam().pci_table);
  const struct {
    // The GDC record is an array with one entry for each of 18 axes: 18 * 28816 = 518688 bytes,
    // which must fit as a whole. The other records are single structures.
    int32_t offset, size;
  } records[] = {{p.OffsetGdC, 18 * p.StructSizeGdC},
                 {p.OffsetSysGlobal, p.StructSizeSysGlobal},
                 {p.OffsetOsTracer, p.StructSizeOsTracer},
                 {p.OffsetHandshake, p.StructSizeHandshake},
                 {p.OffsetPciBusHostConfig, p.StructSizePciBusHostConfig}};
  const int64_t mailbox_begin = GetParam().mailbox;
  // The sums are done in 64 bits, so a wild offset cannot overflow and slip through the
  // comparisons.
  const int64_t mailbox_end = mailbox_begin + int64_t{sizeof(MXIDEV)};
  for (const auto& r : records) {
    // A size of 0 means that the record is absent, as the PCI table is on gt64115, and its offset
    // is then not checked.
    if (r.size == 0) continue;
    EXPECT_GT(r.offset, 0);
    EXPECT_LE(int64_t{r.offset} + r.size, 0x200000) << r.offset;
    // Two ranges are apart when one ends at or before the other's start. A record may therefore
    // touch the mailbox at either end but not share a byte with it.
    EXPECT_TRUE(int64_t{r.offset} + r.size <= mailbox_begin || r.offset >= mailbox_end) << r.offset;
  }

  GDC* axis2 = nullptr;
  qvMXI_GetpGDC(sim.number(), 2, &axis2);
  // Axis numbers count from 0, so axis 2 lies two whole entries, 57632 bytes, past the start of
  // the array.
  EXPECT_EQ(reinterpret_cast<char*>(axis2), sim.window() + p.OffsetGdC + 2 * 28816);
  EXPECT_EQ(axis2->aqp_rp.ival, fw::kDefaultScale);
  void* trace = nullptr;
  // The call returns the record's size and hands out its address through the argument. It takes no
  // card number, unlike qvMXI_GetpGDC above.
  EXPECT_EQ(qvMXI_GetpOSTRACE(&trace), 172u);
  EXPECT_EQ(trace, sim.window() + p.OffsetOsTracer);
}

// The mailbox's place depends on the bank setting on tx49: offset 0 by default, 0xC0000 with
// bank=0. Both must pass, because records that are clear of the one could overlap the other.
INSTANTIATE_TEST_SUITE_P(Bridges, FirmwareTables,
                         ::testing::Values(TableCase{"gt64115", 0x20000, 70000000, 0},
                                           TableCase{"tx49", 0, 33333333, 6400},
                                           TableCase{"tx49,bank=0", 0xC0000, 33333333, 6400}));

// Opening the card is enough to fill the table; the test makes no library call of its own before
// it looks. The first four bytes must be the card's PCI identification.
TEST(FirmwareTables, TheHostFillsTheTx49PciHeaderTable) {
  SimCard sim("tx49");
  uint32_t first_entry = 0;
  std::memcpy(&first_entry, sim.card().pPciBusHostConfig, sizeof first_entry);
  EXPECT_EQ(first_entry, VARIX_PCI_ID_TX49);
}

// The accepted DUMMY at the end matters as much as the refusals: a refused command must leave the
// link ready for the next one.
TEST(FirmwareOs, RefusesAnUnknownOpcodeAndKeepsServing) {
  SimCard sim("gt64115");
  EXPECT_EQ(Exchange(sim.number()).W(9999), -1);
  EXPECT_EQ(Exchange(sim.number()).W(MLA), -1);
  EXPECT_EQ(Exchange(sim.number()).W(DUMMY), 0);
}

// Requests that name an axis the system does not run, or a status bit
// outside the word, are refused; nothing is read past the request.
TEST(FirmwareOs, RefusesMalformedRequests) {
  // With axes=4 the valid axes are 0 to 3, so 4 and -1 lie just outside on either side. Bit 32 is
  // the first past a 32-bit status word, and axis 18 would lie past even the 18 entries of the GDC
  // array. Axis 3 at the end shows that the last valid axis is still served.
  SimCard sim("gt64115,axes=4");
  const int card = sim.number();
  EXPECT_EQ(Exchange(card).L(4).W(RDJAC), -1);
  EXPECT_EQ(Exchange(card).L(-1).D(1.0).W(WRRP), -1);
  EXPECT_EQ(Exchange(card).L(3).L(32).W(RDAXSTB), -1);
  EXPECT_EQ(Exchange(card).L(18).W(RDAP), -1);
  EXPECT_EQ(Exchange(card).L(3).W(RDJAC), 0);
}

// Every value an axis command writes reads back through its reader, per
// axis: axis 3 holds its own values, axis 4 keeps its defaults.
struct FieldCase {
  // One writer and reader pair together with the double they share. The offset lets a single test
  // body reach whichever member of TSRP the pair uses.
  const char* name;
  void (*write)(TSRP*);
  void (*read)(TSRP*);
  size_t offset;  // of the double in TSRP
};

// Lets gtest print a failing case by its name instead of dumping the structure's bytes.
std::ostream& operator<<(std::ostream& out, const FieldCase& c) { return out << c.name; }

class FirmwareAxisField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FirmwareAxisField, ReadsBackWhatWasWritten) {
  SimCard sim("gt64115");
  TSRP written{};
  written.an = 3;
  // 12.375 is exact in binary, so it can be compared with EXPECT_EQ. It also survives the scaling
  // of positions: with a scale of 4 it is stored as 49.5 and divided back without rounding.
  SetDoubleAt(written, GetParam().offset, 12.375);
  GetParam().write(&written);
  qvMXI_TxWaitCommand(sim.number());  // a posted write is done once it is taken

  TSRP read{};
  read.an = 3;
  GetParam().read(&read);
  EXPECT_EQ(DoubleAt(read, GetParam().offset), 12.375);
  // Axis 4 was never written, so a value that turns up here means that the command went to the
  // wrong axis or to all of them.
  TSRP other{};
  other.an = 4;
  GetParam().read(&other);
  EXPECT_EQ(DoubleAt(other, GetParam().offset), 0.0);
}

// Some pairs cross names on purpose: lpndx travels in the lp member, rdauxf reads what wraux
// wrote, and tp is written by shp.
INSTANTIATE_TEST_SUITE_P(Fields, FirmwareAxisField,
                         ::testing::Values(FieldCase{"jac", wrjac, rdjac, offsetof(TSRP, jac)},
                                           FieldCase{"jvl", wrjvl, rdjvl, offsetof(TSRP, jvl)},
                                           FieldCase{"jtvl", wrjtvl, rdjtvl, offsetof(TSRP, jtvl)},
                                           FieldCase{"hac", wrhac, rdhac, offsetof(TSRP, hac)},
                                           FieldCase{"hvl", wrhvl, rdhvl, offsetof(TSRP, hvl)},
                                           FieldCase{"sll", wrsll, rdsll, offsetof(TSRP, sll)},
                                           FieldCase{"slr", wrslr, rdslr, offsetof(TSRP, slr)},
                                           FieldCase{"ipw", wripw, rdipw, offsetof(TSRP, ipw)},
                                           FieldCase{"mpe", wrmpe, rdmpe, offsetof(TSRP, mpe)},
                                           FieldCase{"sdec", wrsdec, rdsdec, offsetof(TSRP, sdec)},
                                           FieldCase{"gf", wrgf, rdgf, offsetof(TSRP, gf)},
                                           FieldCase{"lp", wrlp, rdlp, offsetof(TSRP, lp)},
                                           FieldCase{"lpndx", wrlpndx, rdlpndx, offsetof(TSRP, lp)},
                                           FieldCase{"aux", wraux, rdaux, offsetof(TSRP, aux)},
                                           FieldCase{"auxfast", wraux, rdauxf, offsetof(TSRP, aux)},
                                           FieldCase{"rp", wrrp, rdrp, offsetof(TSRP, rp)},
                                           FieldCase{"dp", wrdp, rddp, offsetof(TSRP, dp)},
                                           FieldCase{"tp", shp, rdtp, offsetof(TSRP, tp)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FirmwareAxis, GainsJerkOffsetsAndOutputWordReadBack) {
  SimCard sim("gt64115");
  TSRP t{};
  t.an = 5;
  // The six gains are consecutive doubles, 8 bytes apart from kp on, and get 1.5 to 6.5. Since no
  // two are equal, gains that are swapped on the way show up. uf sends all six at once and rdf
  // brings them back.
  for (size_t i = 0; i < 6; ++i) SetDoubleAt(t, offsetof(TSRP, kp) + 8 * i, 1.5 + double(i));
  t.mcp = -1234;
  uf(&t);
  wrmcp(&t);
  double jerk = 8.5, jerk_rel = 0.25, dp_offset = -3.0, dv_offset = 4.5;
  wrJerk(5, &jerk);
  wrJerkRel(5, &jerk_rel);
  EXPECT_EQ(wrdpoffset(5, &dp_offset), 0);
  EXPECT_EQ(wrdvoffset(5, &dv_offset), 0);

  TSRP r{};
  r.an = 5;
  rdf(&r);
  rdmcp(&r);
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(DoubleAt(r, offsetof(TSRP, kp) + 8 * i), 1.5 + double(i));
  EXPECT_EQ(r.mcp, -1234);
  // One variable serves all four readers. Each expected value differs from the one before it, so a
  // reader that leaves the variable untouched fails its check.
  double value = 0;
  rdJerk(5, &value);
  EXPECT_EQ(value, 8.5);
  rdJerkRel(5, &value);
  EXPECT_EQ(value, 0.25);
  EXPECT_EQ(rddpoffset(5, &value), 0);
  EXPECT_EQ(value, -3.0);
  EXPECT_EQ(rddvoffset(5, &value), 0);
  EXPECT_EQ(value, 4.5);
}

// Positions cross in user units and lie in GDC in internal units: the card
// multiplies by the scale it keeps there, the host's direct read divides.
TEST(FirmwareAxis, PositionsLieInGdcByTheirScale) {
  // The test looks at both sides of the conversion: gdc points into the card's memory and shows
  // internal units, while TSRP carries user units.
  SimCard sim("gt64115");
  GDC* gdc = nullptr;
  qvMXI_GetpGDC(sim.number(), 1, &gdc);
  ASSERT_NE(gdc, nullptr);
  TSRP t{};
  t.an = 1;
  SetDoubleAt(t, offsetof(TSRP, rp), 250.0);
  wrrp(&t);
  // 250 user units times the scale of 4 make 1000. The value is read with no wait in between, so
  // this check relies on wrrp returning only after the card has done the write; wrdp below needs
  // the explicit wait.
  EXPECT_EQ(gdc->rp, 1000.0);

  // With the new scale, 2.5 is stored as 25 and read back as 25 / 10 = 2.5. If the host's read
  // divided by the old scale of 4 instead, it would return 6.25.
  gdc->aqp_dp.ival = 10.0;  // the card reads its scale afresh
  SetDoubleAt(t, offsetof(TSRP, dp), 2.5);
  wrdp(&t);
  qvMXI_TxWaitCommand(sim.number());
  TSRP r{};
  r.an = 1;
  rddp(&r);
  EXPECT_EQ(gdc->dp, 25.0);
  EXPECT_EQ(DoubleAt(r, offsetof(TSRP, dp)), 2.5);
}

TEST(FirmwareAxis, RecordAndStatusCarryTheAxisState) {
  SimCard sim("gt64115");
  GDC* gdc = nullptr;
  qvMXI_GetpGDC(sim.number(), 7, &gdc);
  // The status is placed straight into the axis's GDC entry, since no command here sets it. It
  // must come back the same by three routes: in the rdap record, bit by bit through rdaxstb, and
  // as a word through rdaxst.
  gdc->axst_fast = 0x2005;  // bits 0, 2 and 13, as the card's controller set them
  TSRP t{};
  t.an = 7;
  SetDoubleAt(t, offsetof(TSRP, jac), 3.25);
  SetDoubleAt(t, offsetof(TSRP, rp), -40.0);
  wrjac(&t);
  wrrp(&t);

  TSRP r{};
  r.an = 7;
  rdap(&r);
  EXPECT_EQ(r.an, 7);
  EXPECT_EQ(DoubleAt(r, offsetof(TSRP, jac)), 3.25);
  EXPECT_EQ(DoubleAt(r, offsetof(TSRP, rp)), -40.0);
  EXPECT_EQ(r.axst.status_word, 0x2005);
  EXPECT_EQ(rdaxstb(7, 13), 1);
  EXPECT_EQ(rdaxstb(7, 1), 0);
  TSRP s{};
  s.an = 7;
  rdaxst(&s);
  EXPECT_EQ(s.axst.status_word, 0x2005);
}

// Nothing reads these settings back, so the evidence is indirect: the command word returns to 0
// once the card has taken the last of them, and a DUMMY afterwards is still answered.
TEST(FirmwareAxis, SettingsWithoutReadersAreTaken) {
  SimCard sim("gt64115");
  TRU tru{300, 400};
  ctru(&tru);
  azo(1);
  lps(2, 1);
  const int card = sim.number();
  qvMXI_TxWaitCommand(card);
  EXPECT_EQ(Word(sim.mailbox()->TxSection.command), 0);
  EXPECT_EQ(Exchange(card).W(DUMMY), 0);
}

// The system file: whole (txbf, the size first and all bytes in one
// request) or in chunks (txbf2, the total first); the card keeps it in its
// RAM and reports it loaded.
std::string Pattern(size_t size, char seed = 0) {
  // The term i / 251 keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256
  // is 1792 + 1, which is 1 modulo 256. A chunk stored in the wrong place is therefore noticed.
  // The seed shifts all bytes, so two files of equal size differ at each position.
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 + i / 251);
  return bytes;
}

struct TransferCase {
  const char* name;
  size_t size;
  bool chunked;
};

std::ostream& operator<<(std::ostream& out, const TransferCase& c) { return out << c.name; }

class FirmwareSystemFile : public ::testing::TestWithParam<TransferCase> {};

// Both calls send the same file but find it differently: txbf gets the bare name and needs the
// directory on PATH, while txbf2 gets the full path. The stored bytes are then compared in the
// card's window directly, without going through the link again.
TEST_P(FirmwareSystemFile, IsKeptAndMarkedLoaded) {
  SimCard sim("tx49");
  TempDir dir;
  const std::string bytes = Pattern(GetParam().size);
  std::string path = dir.write("system.dat", bytes);
  ScopedEnv search("PATH", dir.path());
  char name[] = "system.dat";
  EXPECT_EQ(GetParam().chunked ? txbf2(path.data()) : txbf(name), 0);

  EXPECT_EQ(Information(sim.number()).SysFile_Loaded, 1);
  EXPECT_EQ(std::memcmp(sim.window() + fw::kSystemFileOffset, bytes.data(), bytes.size()), 0);
}

// The largest whole file is 102396 bytes, which with its 4-byte length makes a request of 102400.
// A chunk holds 102368 bytes, so ChunkedThree splits into 102368, 102368 and 777. At 102380 bytes
// a file still fits one request but is 12 bytes longer than a chunk; the same size sent by txbf2
// takes two requests.
INSTANTIATE_TEST_SUITE_P(Transfers, FirmwareSystemFile,
                         ::testing::Values(TransferCase{"WholeSmall", 1000, false},
                                           TransferCase{"WholeLargest", 102396, false},
                                           TransferCase{"ChunkedOne", 5000, true},
                                           TransferCase{"ChunkedThree", 2 * 102368 + 777, true},
                                           // Framed alike up to the first chunk's end.
                                           TransferCase{"WholePastAChunk", 102380, false},
                                           TransferCase{"ChunkedPastAChunk", 102380, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// One transfer after another: a whole transfer that might have been a first
// chunk, or a chunked one cut short, is continued only by the very next
// request, and only when that does not begin with the same total again.
// Whatever the order, the card ends up holding the file last sent.
enum class Step { Whole, Chunked, FirstChunkOnly, OtherCommand };  // the last: GETTOSI

// The seed tells files of equal size apart. OtherCommand needs neither size nor seed, so both
// default to 0.
struct Sending {
  Step step;
  size_t size = 0;
  char seed = 0;
};

struct SequenceCase {
  const char* name;
  std::vector<Sending> sendings;  // the last one is a complete file
};

std::ostream& operator<<(std::ostream& out, const SequenceCase& c) { return out << c.name; }

class FirmwareSystemFileSequence : public ::testing::TestWithParam<SequenceCase> {};

// Fits one whole request yet exceeds a chunk by 12 bytes. After such a request the card cannot
// tell from its beginning whether 12 more bytes are to follow.
constexpr size_t kPastAChunk = 102380;
constexpr size_t kThreeChunks = 2 * 102368 + 777;

// Replays the steps while keeping in `last` the bytes that the card must hold at the end and in
// `complete` whether the latest transfer was finished.
TEST_P(FirmwareSystemFileSequence, LeavesTheFileLastSent) {
  SimCard sim("gt64115");
  const int card = sim.number();
  TempDir dir;
  ScopedEnv search("PATH", dir.path());
  char name[] = "system.dat";
  std::string last;
  bool complete = false;
  for (const Sending& sending : GetParam().sendings) {
    // Rewritten for each step, because txbf and txbf2 read the file from disk. For OtherCommand
    // this leaves an empty file that is not sent.
    const std::string bytes = Pattern(sending.size, sending.seed);
    std::string path = dir.write("system.dat", bytes);
    switch (sending.step) {
      case Step::Whole:
        ASSERT_EQ(txbf(name), 0);
        break;
      case Step::Chunked:
        ASSERT_EQ(txbf2(path.data()), 0);
        break;
      case Step::FirstChunkOnly: {  // a txbf2 that stopped after its first request
        Exchange x(card);
        // The length is that of the whole file although only its first 102368 bytes follow, just
        // as txbf2 frames its first request. The card is thus left expecting the rest.
        x.L(static_cast<int32_t>(bytes.size()));
        std::string chunk = bytes.substr(0, 102368);
        qvMXI_WriteLink(card, chunk.data(), static_cast<unsigned>(chunk.size()), 1);
        // Two answers are checked: W tells that the command was taken, and the long in the reply
        // is the card's own verdict on the data.
        ASSERT_EQ(x.W(TXBF), 0);
        ASSERT_EQ(x.ReplyLong(), 0);
        break;
      }
      case Step::OtherCommand:  // the file counts as loaded only when complete
        EXPECT_EQ(Information(card).SysFile_Loaded, complete ? 1 : 0);
        // A query sends no file, so it must skip the updates of `complete` and `last` below.
        continue;
    }
    complete = sending.step != Step::FirstChunkOnly;
    last = bytes;
  }
  EXPECT_EQ(Information(card).SysFile_Loaded, 1);
  EXPECT_EQ(std::memcmp(sim.window() + fw::kSystemFileOffset, last.data(), last.size()), 0);
}

// The files in a sequence carry different seeds, so bytes left over from the earlier one fail the
// final comparison. In CutShortThenSentAgain the second transfer opens with the same total,
// 205513, and must be recognised as a new start rather than stored as the second chunk of the
// first.
INSTANTIATE_TEST_SUITE_P(
    Transfers, FirmwareSystemFileSequence,
    ::testing::Values(
        SequenceCase{"WholeThenWhole", {{Step::Whole, kPastAChunk, 0}, {Step::Whole, kPastAChunk, 1}}},
        SequenceCase{"WholeThenChunked",
                     {{Step::Whole, kPastAChunk, 0}, {Step::Chunked, kPastAChunk, 1}}},
        SequenceCase{"ChunkedThenWhole",
                     {{Step::Chunked, kPastAChunk, 0}, {Step::Whole, kPastAChunk, 1}}},
        SequenceCase{"WholeOtherCommandChunked",
                     {{Step::Whole, kPastAChunk, 0}, {Step::OtherCommand}, {Step::Chunked, 5000, 1}}},
        SequenceCase{"CutShortOtherCommandWhole",
                     {{Step::FirstChunkOnly, kThreeChunks, 0},
                      {Step::OtherCommand},
                      {Step::Whole, kPastAChunk, 1}}},
        SequenceCase{"CutShortThenSentAgain",
                     {{Step::FirstChunkOnly, kThreeChunks, 0}, {Step::Chunked, kThreeChunks, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the total is sent, with no file bytes behind it. The wait still gives 0, because the
// command itself was taken; the verdict is in the reply: 22 for a total of zero or less, 21 for
// one byte more than the card can keep.
TEST(FirmwareSystemFile, ABadTransferIsAnsweredWithTheCardsCode) {
  SimCard sim("gt64115");
  const int card = sim.number();
  const struct {
    int32_t total;
    int32_t code;
  } cases[] = {{0, 22}, {-5, 22}, {int32_t{fw::kSystemFileCapacity} + 1, 21}};
  for (const auto& c : cases) {
    Exchange x(card);
    EXPECT_EQ(x.L(c.total).W(TXBF), 0);
    EXPECT_EQ(x.ReplyLong(), c.code) << c.total;
  }
  EXPECT_EQ(Information(card).SysFile_Loaded, 0);
}

// A hung card has still filled in its mailbox, so the library can open it. What shows that nothing
// is running is the probe's DUMMY, which stays in the command word because it is never taken.
TEST(FirmwareOs, AHungSystemTakesNothing) {
  SimCard sim("gt64115,os=hung");
  EXPECT_EQ(sim.mailbox()->Features.K5OrvexApi.CpuBusFrequency, 70000000);
  EXPECT_EQ(qvMXI_CheckOrvexRunning(sim.number(), 0.2), 0);
  EXPECT_EQ(Word(sim.mailbox()->TxSection.command), DUMMY);
}

// The stop command itself is still taken, so its wait succeeds; only the probe after it finds
// nothing running.
TEST(FirmwareOs, StopsOnStoporvex) {
  SimCard sim("gt64115");
  qvMXI_OpCodeToLinkMTX(sim.number(), STOPORVEX);
  EXPECT_EQ(qvMXI_TxWaitCommand(sim.number()), 0);
  EXPECT_EQ(qvMXI_CheckOrvexRunning(sim.number(), 0.2), 0);
}

TEST(FirmwareFaults, KnobsAreKeysOfTheMachineDescription) {
  varix::sim::MachineDescription description;
  std::string error;
  ASSERT_TRUE(
      varix::sim::ParseDescription("gt64115,refuse=26,zcode=-7,late=0,irq=5", &description, &error))
      << error;
  const varix::sim::CardParams& card = description.cards.at(0);
  EXPECT_EQ(card.refuse_opcode, 26);
  EXPECT_EQ(card.z_code, -7);
  EXPECT_EQ(card.answer_delay_ms, 0u);
  EXPECT_EQ(card.irq_period_ms, 5u);

  // Values just outside what a key accepts, or not numbers at all. 4294967296 is 2^32, which would
  // become 0 if it were cut to 32 bits. Zero is refused for irq but was accepted for late above.
  for (std::string bad :
       {"refuse=0", "refuse=x", "zcode=0", "zcode=4294967296", "late=-1", "late=60001", "irq=0"}) {
    EXPECT_FALSE(varix::sim::ParseDescription("gt64115," + bad, &description, &error)) << bad;
    // "late=60001" gives "late", and the message must then contain "key 'late'", so that a user
    // can see which setting was wrong.
    const std::string key = bad.substr(0, bad.find('='));
    EXPECT_NE(error.find("key '" + key + "'"), std::string::npos) << error;
  }
}

// Only the chosen opcode is affected: the same request with RDJVL in place of RDJAC goes through.
TEST(FirmwareFaults, RefusesTheChosenOpcode) {
  SimCard sim("gt64115,refuse=26");
  EXPECT_EQ(Exchange(sim.number()).L(0).W(RDJAC), -1);
  EXPECT_EQ(Exchange(sim.number()).L(0).W(RDJVL), 0);
}

// The code comes back from the write and the read of an offset alike. The read also replaces the
// 1.0 in `value` with 0.0, so callers must look at the code before they use the value. Mode W
// commands are not touched by this setting.
TEST(FirmwareFaults, AnswersModeZCommandsWithTheChosenCode) {
  SimCard sim("gt64115,zcode=7");
  double value = 1.0;
  EXPECT_EQ(wrdpoffset(2, &value), 7);
  EXPECT_EQ(rddvoffset(2, &value), 7);
  EXPECT_EQ(value, 0.0);
  EXPECT_EQ(Exchange(sim.number()).L(2).W(RDJAC), 0);
}

// With late=MS a command is answered MS milliseconds late, and its result
// is in place before it is taken: a host that starts its next command once
// the probe's is taken never sees the probe's result as the next answer.
TEST(FirmwareFaults, AnswersLateButAlwaysBeforeTheTake) {
  SimCard sim("gt64115,late=30");
  const int card = sim.number();
  std::atomic_ref<int32_t>(sim.mailbox()->RxSection.result).store(0);
  EXPECT_EQ(qvMXI_OpCodeToLinkC(card, DUMMY), 0);
  EXPECT_EQ(Word(sim.mailbox()->RxSection.result), DUMMY);

  ASSERT_EQ(qvMXI_CheckOrvexRunning(card, 2.0), 1);
  double value = 1.0;
  EXPECT_EQ(wrdpoffset(2, &value), 0);
}

// With irq=MS the running system raises its interrupt, which reaches the
// application's routine through the library's interrupt path.
std::atomic<int> interrupts{0};
// The counter is atomic because the library may call this routine outside the thread that runs the
// test, which reads the counter meanwhile.
void CountInterrupt(int) { interrupts.fetch_add(1); }

class FirmwareInterrupt : public ::testing::TestWithParam<std::string> {};

TEST_P(FirmwareInterrupt, ReachesTheApplicationsRoutine) {
  SimCard sim(GetParam());
  EXPECT_EQ(VARIX_SetBoardIntRoutine(CountInterrupt), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (interrupts.load() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(interrupts.load(), 3);
  // The routine is removed while the card is still open; `sim` is destroyed only at the end of the
  // scope.
  EXPECT_EQ(VARIX_ResetBoardIntRoutine(), 0);
}

INSTANTIATE_TEST_SUITE_P(Bridges, FirmwareInterrupt,
                         ::testing::Values("gt64115,irq=10", "tx49,irq=10"));

}  // namespace
