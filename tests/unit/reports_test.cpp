// The report functions: every code's text byte for byte, the switch, and the
// cut of texts longer than the message buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/reports.h"
#include "test_env.h"
#include "varix/varix.h"

namespace {

using varix::test::MsgBoxCapture;
using varix::test::MsgRecord;

// Checks the three report functions by capturing the message boxes they raise. A table pairs each
// report and code with its exact text; Show turns a row into the matching call, and the table test
// compares what was captured. The remaining tests cover the process-wide report switch, the cut of
// long texts and a null file name. A test that turns the switch off must turn it on again, since
// the others expect reports to appear.
enum class Report { InitQuor, Transfer, Boot };

// Hands the report functions a writable copy of the name instead of the literal. The copy holds at
// most 63 characters, ample for "sys.dat"; InitQuor takes no name and ignores it.
void Show(Report report, int code, const char* name) {
  char file[64];
  std::snprintf(file, sizeof file, "%s", name);
  switch (report) {
    case Report::InitQuor: InitQuorErrorReport(code); break;
    case Report::Transfer: txbfErrorReport(file, code); break;
    case Report::Boot: BootErrorReport(file, code); break;
  }
}

struct ReportCase {
  Report report;
  int code;
  const char* text;  // as shown, with the file name "sys.dat"; null: nothing shown
};

// Each report has its own codes: 31 is "No controller found!" for InitQuor but unclassified for
// Transfer. The rows also take in codes without a text of their own, such as 50, -1, 23 and 200,
// which must show the number in the general message, and 0, which must show nothing.
const ReportCase kReportCases[] = {
    {Report::InitQuor, 0, nullptr},
    {Report::InitQuor, 31, "Initialisation Error [31]!\n\n - No controller found!"},
    {Report::InitQuor, 32,
     "Initialisation Error [32]!\n\n - Orvex Operating System\nnot loaded or stopped?"},
    {Report::InitQuor, 33, "Initialisation Error [33]!\n\n - Orvex Incorrect revision!"},
    {Report::InitQuor, 34,
     "Initialisation Error [34]!\n\n - Driver \xBB" "tholm" "\xAB could not be opened!"},
    {Report::InitQuor, 35,
     "Initialisation Error [35]!\n\n - Error - 1 when mapping physical memory!"},
    {Report::InitQuor, 36,
     "Initialisation Error [36]!\n\n - Error - 2 when mapping physical memory!"},
    {Report::InitQuor, 37,
     "Initialisation Error [37]!\n\n - Error when unmapping physical memory!"},
    {Report::InitQuor, 38, "Initialisation Error [38]!\n\n - Access not possible!"},
    {Report::InitQuor, 39, "Initialisation Error [39]!\n\n - no mailbox interface!"},
    {Report::InitQuor, 50, "Error not classified here [50]!"},
    {Report::InitQuor, -1, "Error not classified here [-1]!"},
    {Report::Transfer, 0, nullptr},
    {Report::Transfer, 20, "Error [20], File not found - sys.dat -!"},
    {Report::Transfer, 21, "Error [21], File - sys.dat - to large to fit in Varix memory!"},
    {Report::Transfer, 22, "Error [22], Invalid File type - sys.dat -!"},
    {Report::Transfer, 23, "Error not classified here [23]!"},
    {Report::Transfer, 24, "Error [24], Invalid Task Numer - sys.dat -!"},
    {Report::Transfer, 31, "Error not classified here [31]!"},
    {Report::Boot, 0, nullptr},
    {Report::Boot, 10, "Boot Error [10]!\n\n - invalid boot file name - sys.dat -!"},
    {Report::Boot, 11, "Boot Error [11]!\n\n - File could not be opened - sys.dat -!"},
    {Report::Boot, 12, "Boot Error [12]!\n\n - Unrecognised file format (not ELF) - sys.dat -!"},
    {Report::Boot, 13,
     "Boot Error [13]!\n\n - Invalid ELF-Format or transmit failure - sys.dat -!"},
    {Report::Boot, 14, "Error not classified here [14]!"},
    {Report::Boot, 200, "Error not classified here [200]!"},
};

TEST(Reports, EveryCodeShowsItsTextWithTheErrorCaption) {
  for (const ReportCase& c : kReportCases) {
    SCOPED_TRACE(testing::Message() << "report " << static_cast<int>(c.report) << " code "
                                    << c.code);
    // A new capture for each row, so its records hold that row's report alone.
    MsgBoxCapture capture;
    Show(c.report, c.code, "sys.dat");
    std::vector<MsgRecord> expected;
    // For a null text the expected list stays empty, so the comparison also fails if code 0 shows
    // a box.
    if (c.text != nullptr) expected.push_back({"box", "Varix error message", c.text});
    EXPECT_EQ(capture.records(), expected);
  }
}

TEST(Reports, SwitchStartsOnAndSilencesEveryReportWhileOff) {
  // Holds only while every earlier test in the process has left the switch on.
  EXPECT_EQ(MsgToScr, 1);
  MsgBoxCapture capture;
  MsgToScreen(0);
  InitQuorErrorReport(31);
  // A null file name is passed while reports are off, so the silenced path must cope with it too.
  BootErrorReport(nullptr, 10);
  v_PrintInformation("caption", "text %d", 1);
  EXPECT_TRUE(capture.records().empty());

  MsgToScreen(1);
  InitQuorErrorReport(38);
  // Exactly one record: reports made while the switch was off are dropped, not kept for later.
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].text, "Initialisation Error [38]!\n\n - Access not possible!");
}

TEST(Reports, TextLongerThanTheMessageBufferIsCutTo199Characters) {
  MsgBoxCapture capture;
  std::string name(300, 'n');
  txbfErrorReport(name.data(), 20);
  const std::string full = "Error [20], File not found - " + name + " -!";
  ASSERT_EQ(capture.records().size(), 1u);
  // The text before the name takes 29 characters, so 170 of the 300 n's remain and the closing "
  // -!" is lost.
  EXPECT_EQ(capture.records()[0].text, full.substr(0, 199));
}

TEST(Reports, MissingFileNameShowsAnEmptyName) {
  MsgBoxCapture capture;
  txbfErrorReport(nullptr, 22);
  ASSERT_EQ(capture.records().size(), 1u);
  // The two spaces between the dashes are those on either side of the empty name.
  EXPECT_EQ(capture.records()[0].text, "Error [22], Invalid File type -  -!");
}

}  // namespace
