// Message boxes and beeps: readable text on standard error and, when
// VARIX_MSGBOX names a file, one record per box or beep appended to it.

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/os/os.h"

namespace varix::os {
namespace {

// Windows-1252 0x80 to 0x9F; 0 marks the five bytes the code page leaves
// unassigned.
constexpr char16_t kCp1252C1[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};
constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Unassigned bytes become U+FFFD rather than C1 control codes, which a
// terminal might act on.
void AppendCp1252AsUtf8(std::string& out, std::string_view text) {
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    char32_t c = byte;
    if (byte >= 0x80 && byte < 0xA0) {
      c = kCp1252C1[byte - 0x80];
      if (c == 0) c = kReplacement;
    }
    AppendUtf8(out, c);
  }
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a report never fails its caller
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A record file that cannot be opened is said once, so that a wrong path
// is noticed without every box repeating it.
void ReportUnopenable(const char* path, int error) {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  std::string text = "varix: VARIX_MSGBOX file ";
  text.append(path).append(" cannot be opened (").append(std::strerror(error));
  text.append("): boxes and beeps are not recorded\n");
  WriteAll(STDERR_FILENO, text);
}

// One write on an O_APPEND descriptor puts the record at the end of the file
// as a whole, so records of concurrent writers never interleave.
void AppendRecord(std::string_view kind, std::string_view caption, std::string_view text) {
  const char* path = std::getenv("VARIX_MSGBOX");
  if (path == nullptr || *path == '\0') return;
  std::string record;
  record.reserve(kind.size() + caption.size() + text.size() + 3);
  record.append(kind).append(1, '\0');
  record.append(caption).append(1, '\0');
  record.append(text).append(1, '\0');
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    ReportUnopenable(path, errno);
    return;
  }
  WriteAll(fd, record);
  close(fd);
}

std::string_view OrEmpty(const char* s) { return s != nullptr ? std::string_view(s) : std::string_view(); }

}  // namespace

int MessageBox(const char* text, const char* caption, unsigned type) {
  const std::string_view caption_bytes = OrEmpty(caption);
  const std::string_view text_bytes = OrEmpty(text);
  std::string shown = "[";
  AppendCp1252AsUtf8(shown, caption_bytes);
  shown += "] ";
  AppendCp1252AsUtf8(shown, text_bytes);
  shown += '\n';
  WriteAll(STDERR_FILENO, shown);
  AppendRecord("box", caption_bytes, text_bytes);
  return IDOK;
}

void MessageBeep(unsigned type) {
  WriteAll(STDERR_FILENO, "[beep]\n");
  AppendRecord("beep", {}, {});
}

}  // namespace varix::os
