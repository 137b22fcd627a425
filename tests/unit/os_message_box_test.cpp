/*
 * Checks the two outputs of MessageBox and MessageBeep: a readable line on standard error,
 * converted from Windows-1252 to UTF-8, and a record appended to the file that VARIX_MSGBOX names.
 * A record is three NUL-terminated fields, kind, caption and text, holding the caller's bytes
 * unconverted. The tests capture standard error around the calls and then compare it, the file, or
 * both, including when the file cannot be opened and when several threads write at once.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/os.h"
#include "test_env.h"

namespace varix::os {
namespace {

using namespace std::string_literals;
using test::MsgBoxCapture;
using test::MsgRecord;
using test::ReadFile;
using test::ScopedEnv;

// The variable must be set here, since getenv gives null otherwise and a std::string cannot be
// built from that.
std::string CapturePath() { return std::getenv("VARIX_MSGBOX"); }

TEST(MessageBoxTest, BoxKeepsTheLibrarysBytesAndShowsUtf8) {
  MsgBoxCapture capture;
  const char* caption = "\xBB" "KS_openDriver" "\xAB";
  // The literal is split after \xFC because the following f is a hex digit and would be read as
  // part of the escape.
  const char* text = "Treiber \xBBtholm\xAB konnte nicht ge\xFC" "ffnet werden!";

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBox(text, caption, MB_ICONEXCLAMATION), IDOK);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[\xC2\xBBKS_openDriver\xC2\xAB] Treiber \xC2\xBBtholm\xC2\xAB konnte nicht "
            "ge\xC3\xBC" "ffnet werden!\n");
  // The s suffix keeps the embedded NULs, where a plain C string would end at the first.
  EXPECT_EQ(ReadFile(CapturePath()), "box\0"s + caption + "\0"s + text + "\0"s);
}

TEST(MessageBoxTest, BoxesAndBeepsAppendInOrderToAPrivateFile) {
  MsgBoxCapture capture;
  // With an empty umask, the 0600 checked below can only come from the mode the file is given, not
  // from the environment.
  const mode_t previous = umask(0);
  ::testing::internal::CaptureStderr();
  MessageBox("Initialisation Error [31]!\n\n - No controller found!", "Varix error message", MB_OK);
  MessageBeep(0);
  // Null caption and text count as empty: the line is "[] " and both fields are bare NULs.
  MessageBox(nullptr, nullptr, MB_OK);
  const std::string shown = ::testing::internal::GetCapturedStderr();
  umask(previous);

  EXPECT_EQ(ReadFile(CapturePath()),
            "box\0Varix error message\0Initialisation Error [31]!\n\n - No controller found!\0"
            "beep\0\0\0"
            "box\0\0\0"s);
  EXPECT_EQ(shown,
            "[Varix error message] Initialisation Error [31]!\n\n - No controller found!\n"
            "[beep]\n"
            "[] \n");
  struct stat st;
  ASSERT_EQ(stat(CapturePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A record file that cannot be opened is reported once, and boxes are
// still shown.
TEST(MessageBoxTest, ARecordFileThatCannotBeOpenedIsReportedOnce) {
  const ScopedEnv file("VARIX_MSGBOX", "/nonexistent-directory/boxes");
  ::testing::internal::CaptureStderr();
  MessageBox("one", "A", MB_OK);
  MessageBeep(0);
  MessageBox("two", "B", MB_OK);
  // The notice follows the first box's own line, and the later beep and box add no second one.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[A] one\n"
            "varix: VARIX_MSGBOX file /nonexistent-directory/boxes cannot be opened (No such file "
            "or directory): boxes and beeps are not recorded\n"
            "[beep]\n"
            "[B] two\n");
}

TEST(MessageBoxTest, Windows1252BecomesUtf8OnStandardError) {
  ScopedEnv no_file("VARIX_MSGBOX", std::nullopt);
  struct Case {
    const char* cp1252;
    const char* utf8;
  };
  // Bytes from 0xA0 up keep their number as code point, so 0xFC becomes U+00FC, or C3 BC. Those
  // from 0x80 to 0x9F need a table, and the unassigned ones become U+FFFD.
  const Case cases[] = {
      {"A~", "A~"},
      {"\x80", "\xE2\x82\xAC"},  // euro sign
      {"\x82\x83\x84\x85", "\xE2\x80\x9A\xC6\x92\xE2\x80\x9E\xE2\x80\xA6"},
      {"\x88\x8A\x8C\x8E", "\xCB\x86\xC5\xA0\xC5\x92\xC5\xBD"},
      {"\x91\x94\x96\x97", "\xE2\x80\x98\xE2\x80\x9D\xE2\x80\x93\xE2\x80\x94"},
      {"\x98\x99\x9B\x9C\x9E\x9F", "\xCB\x9C\xE2\x84\xA2\xE2\x80\xBA\xC5\x93\xC5\xBE\xC5\xB8"},
      // The five unassigned bytes.
      {"\x81\x8D\x8F\x90\x9D",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xA0\xBB\xAB\xFC\xFF", "\xC2\xA0\xC2\xBB\xC2\xAB\xC3\xBC\xC3\xBF"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    MessageBox(c.cp1252, "", MB_OK);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[] "s + c.utf8 + "\n") << c.cp1252;
  }
}

TEST(MessageBoxTest, ConcurrentWritersNeverInterleave) {
  MsgBoxCapture capture;
  constexpr int kThreads = 8;
  constexpr int kBoxes = 100;
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string caption = "writer " + std::to_string(t);
      // One repeated letter per thread, "c" for writer 2, makes any foreign byte in a record
      // visible.
      const std::string text(4000, static_cast<char>('a' + t));
      for (int i = 0; i < kBoxes; ++i) MessageBox(text.c_str(), caption.c_str(), MB_OK);
    });
  }
  for (auto& thread : threads) thread.join();
  ::testing::internal::GetCapturedStderr();

  const std::vector<MsgRecord> records = capture.records();
  ASSERT_EQ(records.size(), size_t{kThreads * kBoxes});
  for (const MsgRecord& record : records) {
    ASSERT_EQ(record.kind, "box");
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The number begins at 7, the length of "writer ".
    ASSERT_EQ(record.caption.rfind("writer ", 0), 0u) << record.caption;
    const int t = std::stoi(record.caption.substr(7));
    // The letter is derived from the caption, so a caption joined to another thread's text fails
    // as well.
    ASSERT_EQ(record.text, std::string(4000, static_cast<char>('a' + t)));
  }
}

}  // namespace
}  // namespace varix::os
