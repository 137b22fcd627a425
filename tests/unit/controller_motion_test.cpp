// The motion commands, row by row, with the test playing the card: the
// request bytes the card receives, the opcode, how the host waits, and
// what the command leaves in the caller's records. Then the layouts of
// particular lists, and the calls whose list or record breaks its limits.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "played_card.h"
#include "packed_doubles.h"
#include "varix/motion.h"
#include "varix/opcodes.h"

namespace {

using varix::test::Answer;
using varix::test::kUnwritten;
using varix::test::LinkStream;
using varix::test::PlayedCard;
using varix::test::Same;
using varix::test::SameRequest;
using varix::test::SetDoubleAt;
using varix::test::SimCard;
using varix::test::Waited;

// Everything a command may send from or write into.
struct Args {
  AS as;
  LMP lmp;
  CMP cmp;
  HMP hmp;
  HMP3D h3;
  TSRP tsrp[VARIX_MAX_AXES];
};
static_assert(sizeof(Args) == 76 + 168 + 48 + 192 + 224 + 18 * 240, "compared byte for byte");

template <class Record>
void NumberDoubles(Record& record, double first) {
  for (size_t offset = 0; offset < sizeof record; offset += sizeof(double)) {
    const double value = first + static_cast<double>(offset / sizeof(double));
    std::memcpy(reinterpret_cast<char*>(&record) + offset, &value, sizeof value);
  }
}

// The list holds axes 3 and 1; the entries after them and every double of
// the records have values of their own, so any value sent that should not
// be shows.
Args Sample() {
  Args a;
  std::memset(&a, 0, sizeof a);
  a.as.unoa = 2;
  a.as.san[0] = 3;
  a.as.san[1] = 1;
  for (int i = 2; i < AS_MAX_AXES; ++i) a.as.san[i] = 100 + i;
  NumberDoubles(a.lmp, 1000.5);
  NumberDoubles(a.cmp, 2000.5);
  NumberDoubles(a.hmp, 3000.5);
  NumberDoubles(a.h3, 4000.5);
  for (int i = 0; i < VARIX_MAX_AXES; ++i) {
    a.tsrp[i].an = i;
    SetDoubleAt(a.tsrp[i], offsetof(TSRP, tp), 500.25 + i);
  }
  return a;
}

using Change = std::function<void(Args&)>;
using Setup = void (*)(Args&);
const Change kNothing = [](Args&) {};

using Row = varix::test::TableRow<Args>;
using Call = std::function<int(Args&)>;

// A command that returns nothing and reads no reply: `after` is what it
// changes in the caller's records, `setup` how its list differs from the
// sample's.
Row Sends(const char* name, int32_t opcode, Waited waited, Call call, LinkStream request,
          Change after = kNothing, Setup setup = [](Args&) {}) {
  return {name,    opcode, waited, std::move(call), std::move(request), LinkStream::Reply(),
          std::move(after), std::nullopt, setup};
}

LMP* RecordOf(Args& x, LMP*) { return &x.lmp; }
CMP* RecordOf(Args& x, CMP*) { return &x.cmp; }
HMP* RecordOf(Args& x, HMP*) { return &x.hmp; }
HMP3D* RecordOf(Args& x, HMP3D*) { return &x.h3; }
TSRP* RecordOf(Args& x, TSRP*) { return x.tsrp; }

Call Calls(void (*fn)(AS*)) {
  return [fn](Args& x) { fn(&x.as); return 0; };
}
template <class Record>
Call Calls(void (*fn)(AS*, Record*)) {
  return [fn](Args& x) { fn(&x.as, RecordOf(x, static_cast<Record*>(nullptr))); return 0; };
}
Call Calls(void (*fn)(AS*, LMP*, int), int index) {
  return [fn, index](Args& x) { fn(&x.as, &x.lmp, index); return 0; };
}

LinkStream Then(LinkStream stream) { return stream; }

std::vector<Row> Rows() {
  const Args a = Sample();
  const auto post = Waited::Post;
  const LinkStream list = LinkStream::Request().Long(2).Long(3).Long(1);
  const LinkStream jog = Then(list).Double(a.tsrp[3].tp).Double(a.tsrp[1].tp);
  const LinkStream linear =
      Then(list).Block(&a.lmp, 24, 8).Double(a.lmp.dtm[3]).Double(a.lmp.dtm[1]);
  const LinkStream circular = Then(list).Block(&a.cmp, 48, 8);
  const LinkStream helical =
      Then(list).Block(&a.hmp, 48, 8).Double(a.hmp.dtma[3]).Double(a.hmp.dtma[1]);
  const LinkStream spatial = Then(list).Block(&a.h3, 80, 8);
  // The index 7 follows the axes as the list's extra word; ac lands at 16.
  const LinkStream indexed = LinkStream::Request()
                                 .Long(static_cast<int32_t>(0x80000002))
                                 .Long(3)
                                 .Long(1)
                                 .Long(7)
                                 .Double(a.lmp.ac)
                                 .Double(a.lmp.vl)
                                 .Double(a.lmp.tvl)
                                 .Double(a.lmp.dtm[3])
                                 .Double(a.lmp.dtm[1]);
  const Change stores_index = [](Args& x) { x.as.san[2] = 7; };
  return {
      Sends("ra", RA, Waited::W, Calls(ra), list),
      Sends("rs", RS, Waited::W, [](Args&) { rs(); return 0; }, LinkStream::Request()),
      Sends("cl", CL, post, Calls(cl), list),
      Sends("clv", CLV, post, Calls(clv), list),
      Sends("ol", OL, post, Calls(ol), list),
      Sends("ssms", SSMS, post, Calls(ssms), list),
      Sends("sstps", SSTPS, post, Calls(sstps), list),
      Sends("sdels", SDELS, post, Calls(sdels), list),
      Sends("jhl", JHL, post, Calls(jhl), list),
      Sends("jhr", JHR, post, Calls(jhr), list),
      Sends("ms", MS, post, Calls(ms), list),
      Sends("js", JS, post, Calls(js), list),
      Sends("RPtoDP", RPTODP, post, Calls(RPtoDP), list),

      Sends("jr", JR, post, Calls(jr), jog),
      Sends("ja", JA, post, Calls(ja), jog),
      Sends("jhi", JHI, post, Calls(jhi), jog),

      Sends("mlr", MLR, post, Calls(mlr), linear),
      Sends("mla", MLA, post, Calls(mla), linear),
      Sends("smlr", SMLR, post, Calls(smlr), linear),
      Sends("smla", SMLA, post, Calls(smla), linear),
      Sends("smlai", SMLA, post, Calls(smlai, 7), indexed, stores_index),
      Sends("smlri", SMLR, post, Calls(smlri, 7), indexed, stores_index),

      Sends("mcr", MCR, post, Calls(mcr), circular),
      Sends("mca", MCA, post, Calls(mca), circular),
      Sends("smcr", SMCR, post, Calls(smcr), circular),
      Sends("smca", SMCA, post, Calls(smca), circular),

      Sends("mhr", MHR, post, Calls(mhr), helical),
      Sends("mha", MHA, post, Calls(mha), helical),
      Sends("smhr", SMHR, post, Calls(smhr), helical),
      Sends("smha", SMHA, post, Calls(smha), helical),

      Sends("mca3d", MCA3D, post, Calls(mca3d), spatial),
      Sends("mcr3d", MCR3D, post, Calls(mcr3d), spatial),
      Sends("smca3d", SMCA3D, post, Calls(smca3d), spatial),
      Sends("smcr3d", SMCR3D, post, Calls(smcr3d), spatial),
  };
}

// Lists of particular shapes, each with the command that shows it.
std::vector<Row> Layouts() {
  const Args a = Sample();
  const auto post = Waited::Post;
  const Setup empty = [](Args& x) { x.as.unoa = 0; };
  const Setup axis5 = [](Args& x) {
    x.as.unoa = 1;
    x.as.san[0] = 5;
  };
  LinkStream eighteen = LinkStream::Request().Long(18);
  for (int axis = 17; axis >= 0; --axis) eighteen.Long(axis);
  eighteen.Block(&a.lmp, 24, 8);  // after 19 words: 4 bytes skipped
  for (int axis = 17; axis >= 0; --axis) eighteen.Double(a.lmp.dtm[axis]);
  LinkStream seventeen = LinkStream::Request().Long(static_cast<int32_t>(0x80000011));
  for (int axis = 0; axis < 17; ++axis) seventeen.Long(axis);
  seventeen.Long(9).Double(a.lmp.ac).Double(a.lmp.vl).Double(a.lmp.tvl);
  for (int axis = 0; axis < 17; ++axis) seventeen.Double(a.lmp.dtm[axis]);

  return {
      // An empty list: the word 0, then the record from offset 8.
      Sends("EmptyListLinear", MLA, post, Calls(mla),
            LinkStream::Request().Long(0).Block(&a.lmp, 24, 8), kNothing, empty),
      Sends("EmptyListCircular", MCR, post, Calls(mcr),
            LinkStream::Request().Long(0).Block(&a.cmp, 48, 8), kNothing, empty),
      Sends("EmptyListSpatial", MCA3D, post, Calls(mca3d),
            LinkStream::Request().Long(0).Block(&a.h3, 80, 8), kNothing, empty),
      Sends("EmptyListJog", JR, post, Calls(jr), LinkStream::Request().Long(0), kNothing, empty),
      // One axis: the first double at 8, nothing skipped.
      Sends("OneAxisLinear", MLA, post, Calls(mla),
            LinkStream::Request().Long(1).Long(5).Block(&a.lmp, 24, 8).Double(a.lmp.dtm[5]),
            kNothing, axis5),
      Sends("OneAxisJogSendsTheSixthRecord", JR, post, Calls(jr),
            LinkStream::Request().Long(1).Long(5).Double(a.tsrp[5].tp), kNothing, axis5),
      // The upper bits of an entry go out as stored and do not pick.
      Sends("UpperBitsOfAnEntry", MHR, post, Calls(mhr),
            LinkStream::Request()
                .Long(2)
                .Long(0x70000003)
                .Long(1)
                .Block(&a.hmp, 48, 8)
                .Double(a.hmp.dtma[3])
                .Double(a.hmp.dtma[1]),
            kNothing, [](Args& x) { x.as.san[0] = 0x70000003; }),
      // Flag 29: two extra words before the record, values for the one axis
      // only, and the flag cleared.
      Sends("TwoExtraWords", MLA, post, Calls(mla),
            LinkStream::Request()
                .Long(0x20000001)
                .Long(2)
                .Long(0x55)
                .Long(0x66)
                .Block(&a.lmp, 24, 8)
                .Double(a.lmp.dtm[2]),
            [](Args& x) { x.as.unoa = 1; },
            [](Args& x) {
              x.as.unoa = 0x20000001;
              x.as.san[0] = 2;
              x.as.san[1] = 0x55;
              x.as.san[2] = 0x66;
            }),
      // The limits themselves are sent.
      Sends("EighteenAxes", MLA, post, Calls(mla), eighteen, kNothing,
            [](Args& x) {
              x.as.unoa = 18;
              for (int i = 0; i < 18; ++i) x.as.san[i] = 17 - i;
            }),
      Sends("IndexAfterSeventeenAxes", SMLA, post, Calls(smlai, 9), seventeen,
            [](Args& x) { x.as.san[17] = 9; },
            [](Args& x) {
              x.as.unoa = 17;
              for (int i = 0; i < 17; ++i) x.as.san[i] = i;
            }),
      // A circular move picks no value, so any axis number goes to the card.
      Sends("CircularMoveOnAxis18", MCR, post, Calls(mcr),
            LinkStream::Request().Long(1).Long(18).Block(&a.cmp, 48, 8), kNothing,
            [](Args& x) {
              x.as.unoa = 1;
              x.as.san[0] = 18;
            }),
  };
}

class MotionCommand : public varix::test::CommandTable<Args> {};

TEST_P(MotionCommand, SendsItsRequest) { ExpectExchangeOfRow(Sample()); }

TEST_P(MotionCommand, WaitsAsItsModeSays) { ExpectWaitOfRow(Sample()); }

class MotionLayout : public varix::test::CommandTable<Args> {};

TEST_P(MotionLayout, SendsItsRequest) { ExpectExchangeOfRow(Sample()); }

INSTANTIATE_TEST_SUITE_P(Rows, MotionCommand, ::testing::ValuesIn(Rows()),
                         varix::test::RowName());
INSTANTIATE_TEST_SUITE_P(Lists, MotionLayout, ::testing::ValuesIn(Layouts()),
                         varix::test::RowName());

class MotionCommandLimits : public PlayedCard, public ::testing::Test {};

// mla on axes 3 and 1, byte for byte: words 2, 3, 1 at 0, 4, 8; 12 to 15
// skipped; ac, vl, tvl at 16, 24, 32; dtm[3] at 40, dtm[1] at 48; 56 bytes.
TEST_F(MotionCommandLimits, LinearMoveOnAxes3And1) {
  Args args = Sample();
  std::vector<uint8_t> want(56 + 16, kUnwritten);
  auto put = [&](size_t offset, const auto& value) {
    std::memcpy(want.data() + offset, &value, sizeof value);
  };
  put(0, int32_t{2});
  put(4, int32_t{3});
  put(8, int32_t{1});
  put(16, double{args.lmp.ac});
  put(24, double{args.lmp.vl});
  put(32, double{args.lmp.tvl});
  put(40, double{args.lmp.dtm[3]});
  put(48, double{args.lmp.dtm[1]});
  MarkRequestSection();
  mla(&args.as, &args.lmp);
  ASSERT_TRUE(player.WaitForRequests(1));
  EXPECT_EQ(player.Requests()[0].opcode, 42);
  EXPECT_EQ(player.Requests()[0].Head(want.size()), want);
}

// A list or record outside its limits: nothing reaches the card and the
// caller's records stay as they were. The no-op command posted last shows
// that nothing went before it.
TEST_F(MotionCommandLimits, BrokenListsAndNullPointersSendNothing) {
  const Change count19 = [](Args& x) { x.as.unoa = 19; };
  const Change axis18 = [](Args& x) { x.as.san[1] = 18; };
  const struct {
    const char* name;
    Change setup;
    std::function<void(Args&)> call;
  } cases[] = {
      {"more than 18 axes, list only", count19, Calls(cl)},
      {"more than 18 axes, linear move", count19, Calls(mla)},
      {"more than 18 axes, circular move", count19, Calls(mcr)},
      {"extra words past the record", [](Args& x) { x.as.unoa = 0x20000011; }, Calls(ol)},
      {"axis 18, jog", axis18, Calls(jr)},
      {"axis 18, linear move", axis18, Calls(mlr)},
      {"axis 18, spooled move", axis18, Calls(smla)},
      {"axis 18, helical move", axis18, Calls(mha)},
      {"axis 18, index variant", axis18, Calls(smlai, 7)},
      {"no room for the index",
       [](Args& x) {
         x.as.unoa = 18;
         for (int i = 0; i < 18; ++i) x.as.san[i] = i;
       },
       Calls(smlri, 7)},
      {"index flag already set",
       [](Args& x) { x.as.unoa = static_cast<int32_t>(0x80000002); }, Calls(smlai, 7)},
      {"two-word flag already set", [](Args& x) { x.as.unoa = 0x20000002; }, Calls(smlri, 7)},
      {"null list, list only", kNothing, [](Args&) { ra(nullptr); }},
      {"null list, jog", kNothing, [](Args& x) { ja(nullptr, x.tsrp); }},
      {"null list, linear move", kNothing, [](Args& x) { mla(nullptr, &x.lmp); }},
      {"null list, index variant", kNothing, [](Args& x) { smlai(nullptr, &x.lmp, 7); }},
      {"null list, circular move", kNothing, [](Args& x) { smca(nullptr, &x.cmp); }},
      {"null list, helical move", kNothing, [](Args& x) { smhr(nullptr, &x.hmp); }},
      {"null list, spatial move", kNothing, [](Args& x) { mcr3d(nullptr, &x.h3); }},
      {"null records", kNothing,
       [](Args& x) {
         jhi(&x.as, nullptr);
         mlr(&x.as, nullptr);
         smlr(&x.as, nullptr);
         smlai(&x.as, nullptr, 7);
         mca(&x.as, nullptr);
         mhr(&x.as, nullptr);
         smca3d(&x.as, nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = Sample();
    c.setup(args);
    const Args before = args;
    c.call(args);
    EXPECT_TRUE(Same(args, before));
  }
  ExpectOnlyTheNoOpArrived();
}

// An index variant on a card whose mailbox cannot be used sends nothing and
// leaves no flag behind that a later command on the list would act on.
TEST(MotionCommandWithoutMailbox, IndexVariantLeavesNoFlag) {
  SimCard sim("tx49,bank=1,os=hung");
  ASSERT_EQ(sim.open_result(), 39);
  Args args = Sample();
  smlai(&args.as, &args.lmp, 7);
  EXPECT_EQ(args.as.unoa, 2);
  EXPECT_EQ(args.as.san[2], 7);
}

}  // namespace
