// The message buffer of the boot command and the flash driver.
#include "firmware/message_buffer.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>

#include "varix/boot.h"

char* MsgBuffer = nullptr;

std::unique_lock<std::mutex> HoldBootAndFlash() {
  static std::mutex boot_and_flash;
  return std::unique_lock(boot_and_flash);
}

void _perror(const char* s) {
  if (MsgBuffer == nullptr || s == nullptr) return;
  // The interface carries no size: the buffer is taken to hold
  // VARIX_MSGBUFFER_SIZE bytes, and text beyond them is cut.
  constexpr size_t kLast = VARIX_MSGBUFFER_SIZE - 1;
  const size_t used = strnlen(MsgBuffer, kLast);
  const size_t count = std::min(std::strlen(s), kLast - used);
  std::memcpy(MsgBuffer + used, s, count);
  MsgBuffer[used + count] = '\0';
}

// Texts are formatted whole, whatever their length (a long file name in
// "Loading file: %s " is kept); only the buffer's size bounds them.
void fprintf_(FILE* /*stream*/, const char* format, ...) {
  if (MsgBuffer == nullptr) return;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length > 0) {
    std::string text(static_cast<size_t>(length), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    _perror(text.c_str());
  }
  va_end(again);
}
