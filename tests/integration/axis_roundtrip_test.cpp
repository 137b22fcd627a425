// The axis commands against the simulated card's own operating system:
// each value written to an axis comes back through its reader (a command
// or a fast read of the card's per-axis block), and only on that axis.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "test_env.h"
#include "packed_doubles.h"
#include "varix/varix.h"

namespace {

using varix::test::ScopedEnv;
using varix::test::DoubleAt;
using varix::test::SetDoubleAt;

using RecordExport = void (*)(TSRP*);

class AxisRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(InitQuorSystem(axes_), 0); }
  void TearDown() override { QuorClose(); }

  ScopedEnv machine_{"VARIX_SIM", "gt64115,sysfile=1"};
  TSRP axes_[VARIX_MAX_AXES];
};

TEST_F(AxisRoundTrip, EachFieldComesBackThroughItsReader) {
  const struct {
    const char* field;
    RecordExport write, read;
    size_t offset;
  } pairs[] = {
      {"jac", wrjac, rdjac, offsetof(TSRP, jac)},
      {"jvl", wrjvl, rdjvl, offsetof(TSRP, jvl)},
      {"jtvl", wrjtvl, rdjtvl, offsetof(TSRP, jtvl)},
      {"hac", wrhac, rdhac, offsetof(TSRP, hac)},
      {"hvl", wrhvl, rdhvl, offsetof(TSRP, hvl)},
      {"sll", wrsll, rdsll, offsetof(TSRP, sll)},
      {"slr", wrslr, rdslr, offsetof(TSRP, slr)},
      {"ipw", wripw, rdipw, offsetof(TSRP, ipw)},
      {"mpe", wrmpe, rdmpe, offsetof(TSRP, mpe)},
      {"sdec", wrsdec, rdsdec, offsetof(TSRP, sdec)},
      {"gf", wrgf, rdgf, offsetof(TSRP, gf)},
      {"lp", wrlp, rdlp, offsetof(TSRP, lp)},
      {"lp by index", wrlpndx, rdlpndx, offsetof(TSRP, lp)},
      {"aux", wraux, rdaux, offsetof(TSRP, aux)},
      {"aux, fast", wraux, rdauxf, offsetof(TSRP, aux)},
      {"rp, fast", wrrp, rdrp, offsetof(TSRP, rp)},
      {"dp, fast", wrdp, rddp, offsetof(TSRP, dp)},
      {"tp, fast", shp, rdtp, offsetof(TSRP, tp)},
  };
  double value = 100.0;
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.field);
    value += 1.5;
    TSRP t = axes_[5];
    SetDoubleAt(t, pair.offset, value);
    pair.write(&t);
    // A posted write is done once the card takes the next command; a fast
    // read takes none.
    Dummy();
    SetDoubleAt(t, pair.offset, -1.0);
    pair.read(&t);
    EXPECT_DOUBLE_EQ(DoubleAt(t, pair.offset), value);
  }

  TSRP t = axes_[5];
  t.mcp = -1234;
  wrmcp(&t);
  t.mcp = 0;
  rdmcp(&t);
  EXPECT_EQ(t.mcp, -1234);

  t.kp = 1.0;
  t.ki = 2.0;
  t.kd = 3.0;
  t.kpl = 4.0;
  t.kfca = 5.0;
  t.kfcv = 6.0;
  uf(&t);
  TSRP gains = axes_[5];
  rdf(&gains);
  EXPECT_EQ(std::memcmp(&gains.kp, &t.kp, offsetof(TSRP, jac) - offsetof(TSRP, kp)), 0);

  // The whole record shows what axis 5 was given; axis 6 kept its own.
  TSRP record;
  record.an = 5;
  rdap(&record);
  EXPECT_EQ(record.an, 5);
  EXPECT_DOUBLE_EQ(double{record.jac}, 101.5);
  EXPECT_EQ(record.mcp, -1234);
  TSRP other;
  other.an = 6;
  rdap(&other);
  EXPECT_EQ(std::memcmp(&other, &axes_[6], sizeof other), 0);
}

TEST_F(AxisRoundTrip, ValuesByAxisNumberComeBack) {
  const struct {
    const char* name;
    void (*write)(int32_t, double*);
    void (*read)(int32_t, double*);
  } jerks[] = {{"jerk", wrJerk, rdJerk}, {"relative jerk", wrJerkRel, rdJerkRel}};
  for (const auto& jerk : jerks) {
    SCOPED_TRACE(jerk.name);
    double value = 42.25;
    jerk.write(7, &value);
    value = 0.0;
    jerk.read(7, &value);
    EXPECT_EQ(value, 42.25);
  }

  const struct {
    const char* name;
    int (*write)(int, double*);
    int (*read)(int, double*);
  } offsets[] = {{"dp offset", wrdpoffset, rddpoffset}, {"dv offset", wrdvoffset, rddvoffset}};
  for (const auto& offset : offsets) {
    SCOPED_TRACE(offset.name);
    double value = -3.5;
    EXPECT_EQ(offset.write(7, &value), 0);
    value = 0.0;
    EXPECT_EQ(offset.read(7, &value), 0);
    EXPECT_EQ(value, -3.5);
  }

  // The status bits by number agree with the status word read fast.
  TSRP t = axes_[7];
  rdaxstf(&t);
  for (int bit : {0, 3, 17, 31})
    EXPECT_EQ(rdaxstb(7, bit), (static_cast<uint32_t>(t.axst.status_word) >> bit) & 1) << bit;
}

}  // namespace
