// The option commands, the InterBus commands, the cam-table downloads and
// the scanner ring. An option command sends the caller's descriptor (and a
// value) and reads back the card's handle of the object, the value and the
// card's result word, 4 for success. The downloads and the ring reader are
// sequences of option commands, each under the card's mutex for its own
// exchange only, with the copies to or from the card's shared RAM window in
// between: they read the selected card once and use it for every step.
#include <algorithm>
#include <cstring>

#include "controller/frame.h"
#include "controller/iec1131.h"
#include "inc/atinterface.h"
#include "inc/scaninterface.h"
#include "varix/options.h"

using namespace varix::controller;

namespace {

// Which way a command moves the value: a descriptor whose access type
// allows only the other way is refused before anything is sent.
enum class Direction { Read, Write, Either };

bool Refused(const OptionDescriptorObject* odesc, Direction direction) {
  return (direction == Direction::Read && odesc->AccessType == ATAccessOutput) ||
         (direction == Direction::Write && odesc->AccessType == ATAccessInput);
}

W Descriptor(const OptionDescriptorObject* odesc) { return W(odesc, sizeof *odesc, 4); }

// One option command on `card`. The card answers its handle of the object,
// what `value` reads, and the result word; all are read whatever the wait
// gave.
template <class Sent, class... Value>
int OptionCommand(int card, OptionDescriptorObject* odesc, Direction direction, const Sent& request,
                  unsigned opcode, Value... value) {
  if (Refused(odesc, direction)) return OPTION_WRONG_DIRECTION;
  int32_t result = kLinkTimeout;
  const CardLock lock(card);
  Exchange(lock, request, opcode, Mode::W, reply(l(&odesc->Handle), value..., l(&result)));
  return result;
}

int ReadOptionInt(int card, OptionDescriptorObject* odesc, int32_t* value) {
  return OptionCommand(card, odesc, Direction::Read, send(Descriptor(odesc)), OPTION_READ_INT,
                       l(value));
}

// A write that got no answer in time reads nothing back, and the card's
// wait counter is cleared, so that the commands after it wait afresh.
int WriteOptionInt(int card, OptionDescriptorObject* odesc, int32_t value) {
  if (Refused(odesc, Direction::Write)) return OPTION_WRONG_DIRECTION;
  int32_t result = kLinkTimeout;
  const CardLock lock(card);
  const auto wait = Exchange(lock, send(Descriptor(odesc), L(value)), OPTION_WRITE_INT, Mode::W);
  if (wait == kLinkTimeout) {
    qv_ClearFatalAccessErrors(card);
    return OPTION_WRITE_TIMED_OUT;
  }
  if (wait) reply(l(&odesc->Handle), l(&result)).take(card, *wait);
  return result;
}

// A fresh descriptor of a 32-bit value.
OptionDescriptorObject SetupOD(ATAccessType access, ATBusNr bus, uint32_t device, uint32_t index,
                               uint32_t subindex) {
  return {0, access, ATDataDoubleWord, bus, device, index, subindex};
}

// A read of one 32-bit value: the command's result, and the value, which
// stays kLinkTimeout when the card's mailbox could not be used.
struct OptionValue {
  int result;
  int32_t value;
};

OptionValue ReadValue(int card, OptionDescriptorObject odesc) {
  OptionValue read{0, kLinkTimeout};
  read.result = ReadOptionInt(card, &odesc, &read.value);
  return read;
}

int WriteValue(int card, OptionDescriptorObject odesc, int32_t value) {
  return WriteOptionInt(card, &odesc, value);
}

// The card's shared RAM window, where the addresses that the card reports
// lie: an address AND the card's offset mask is an offset into the window,
// usable only below the window's size minus 64 bytes.
struct CardRam {
  explicit CardRam(int card)
      : window(GetAppPointerSCS0(card)),
        mask(static_cast<uint32_t>(qv_GetOffsetDpramMask(card))),
        limit(int64_t{qv_GetDevSizeRAM(card)} - 64) {}

  int64_t Offset(int32_t address) const { return static_cast<uint32_t>(address) & mask; }
  bool Usable(int64_t offset) const { return offset < limit; }

  char* window;
  uint32_t mask;
  int64_t limit;
};

// Cam tables: bus ElCamBus, device 1, index the table, sub-index the
// function.
constexpr uint32_t kElCamDevice = 1;
constexpr uint32_t kElCamBufferEntries = 3;  // read: size of the table buffer, in entries
constexpr uint32_t kElCamStatus = 10;        // read
constexpr uint32_t kElCamBufferAddress = 20; // read: card address of the table buffer
constexpr uint32_t kElCamEntriesWritten = 21;  // written
constexpr int32_t kElCamStatusMask = 0x11;

OptionDescriptorObject ElCam(ATAccessType access, int table, uint32_t function) {
  return SetupOD(access, ElCamBus, kElCamDevice, static_cast<uint32_t>(table), function);
}

// Downloads a table of `entry`-byte entries; the card's table status must
// show `ready` in its bits 4 and 0. The caller's bytes are copied as they
// are.
int WriteElCamTable(const char* buffer, int size, int table, int entry, int32_t ready) {
  if (size % entry != 0) return ELCAM_BAD_SIZE;
  const int card = SelectedCard();

  const OptionValue status = ReadValue(card, ElCam(ATAccessInput, table, kElCamStatus));
  if (status.result != OPTION_SUCCESS || (status.value & kElCamStatusMask) != ready)
    return ELCAM_BAD_STATUS;

  const OptionValue capacity = ReadValue(card, ElCam(ATAccessInput, table, kElCamBufferEntries));
  const int entries = size / entry;
  if (capacity.result != OPTION_SUCCESS || size < 2 || capacity.value < entries)
    return ELCAM_TOO_SMALL;

  const CardRam ram(card);
  if (ram.window == nullptr) return ELCAM_NO_WINDOW;

  const OptionValue address = ReadValue(card, ElCam(ATAccessInput, table, kElCamBufferAddress));
  if (address.result != OPTION_SUCCESS) return ELCAM_NO_ADDRESS;
  const int64_t offset = ram.Offset(address.value);
  if (offset == 0) return ELCAM_NO_ADDRESS;
  // The whole of the card's buffer must lie below the limit, not only the
  // bytes written now.
  if (!ram.Usable(offset) || !ram.Usable(offset + int64_t{capacity.value} * entry))
    return ELCAM_OUTSIDE_WINDOW;

  std::memcpy(ram.window + offset, buffer, static_cast<size_t>(size));
  return WriteValue(card, ElCam(ATAccessOutput, table, kElCamEntriesWritten), entries) ==
                 OPTION_SUCCESS
             ? ELCAM_WRITTEN
             : ELCAM_NOT_TAKEN;
}

// The scanner: bus ScannerBus, device 0, index the function, sub-index 0.
OptionDescriptorObject Scanner(ATAccessType access, SCANFUNCTION function) {
  return SetupOD(access, ScannerBus, 0, function, 0);
}

int32_t ScannerValue(int card, SCANFUNCTION function) {
  return ReadValue(card, Scanner(ATAccessInput, function)).value;
}

// Hands `count` bytes of the ring back to the card; the card's answer is
// not looked at.
void ReportTaken(int card, int64_t count) {
  WriteValue(card, Scanner(ATAccessOutput, F_SCAN_FREEBUFFER), static_cast<int32_t>(count));
}

// The InterBus configuration or diagnosis: a count, then that many bytes.
// The reply section holds the count and at most this many bytes after it;
// a larger count is not copied at all (-1). A negative count claims no
// bytes and is returned as the card gave it.
constexpr int32_t kIbsBlockLimit = MXI_RX_BUFFER_SIZE - sizeof(int32_t);

int ReadIbsBlock(char* buffer, unsigned opcode) {
  return on(buffer, [&] {
    int32_t count = kLinkTimeout;
    const CardLock lock(SelectedCard());
    const auto wait = Exchange(lock, send(), opcode, Mode::W, reply(l(&count)));
    if (!wait || count <= 0) return count;
    if (count > kIbsBlockLimit) return -1;
    reply(R(buffer, static_cast<unsigned>(count), 4)).take(lock.card(), *wait);
    return count;
  });
}

}  // namespace

int chkIbsOption() {
  int32_t present = kLinkTimeout;
  command(send(), IBS_CHK_PRESENT, Mode::W, reply(l(&present)));
  return present;
}
int rdIbsActCfg(char* buffer) { return ReadIbsBlock(buffer, IBS_RD_CFG); }
int rdIbsActDiag(char* buffer) { return ReadIbsBlock(buffer, IBS_RD_DIAG); }

int wrOptionInt(OptionDescriptorObject* odesc, int* val) {
  return on(odesc, [&] {
    return on(val, [&] { return WriteOptionInt(SelectedCard(), odesc, *val); });
  });
}
int rdOptionInt(OptionDescriptorObject* odesc, int* val) {
  return on(odesc, [&] {
    return on(val, [&] { return ReadOptionInt(SelectedCard(), odesc, val); });
  });
}
int wrOptionDbl(OptionDescriptorObject* odesc, double* val) {
  return on(odesc, [&] {
    return on(val, [&] {
      return OptionCommand(SelectedCard(), odesc, Direction::Write,
                           send(Descriptor(odesc), D(*val)), OPTION_WRITE_DBL);
    });
  });
}
int rdOptionDbl(OptionDescriptorObject* odesc, double* val) {
  return on(odesc, [&] {
    return on(val, [&] {
      return OptionCommand(SelectedCard(), odesc, Direction::Read, send(Descriptor(odesc)),
                           OPTION_READ_DBL, d(val));
    });
  });
}
int freeOptionHandle(OptionDescriptorObject* odesc) {
  return on(odesc, [&] {
    return OptionCommand(SelectedCard(), odesc, Direction::Either,
                         send(W(&odesc->Handle, sizeof odesc->Handle, 4)), OPTION_FREE_HANDLE);
  });
}

// A table of 8-byte entries needs status bit 4 set and bit 0 clear; one of
// 16-byte entries both clear.
int wrElCamTable32(char* buffer, int size, int ElCamTableNr) {
  return on(buffer, [&] { return WriteElCamTable(buffer, size, ElCamTableNr, 8, 0x10); });
}
int wrElCamTable64(char* buffer, int size, int ElCamTableNr) {
  return on(buffer, [&] { return WriteElCamTable(buffer, size, ElCamTableNr, 16, 0); });
}

// The value whatever the read's result.
int rdScannerBufferSize() { return ScannerValue(SelectedCard(), F_SCAN_SIZEBUFFER); }
int rdScannerStatus() { return ScannerValue(SelectedCard(), F_SCAN_STATUS); }
int rdScannerLsm() { return ScannerValue(SelectedCard(), F_SCAN_CHECKBUFFER); }

// The card keeps the bytes from its out pointer on until they are reported
// taken. When they wrap, the first part runs from the out pointer up to the
// top pointer; the card then moves its out pointer to the rest. Every copy
// stays below the window's usable limit: a pointer or count of the card
// that would lead past it is not followed (-1 before anything was copied;
// after the first part, the bytes delivered so far).
int rdScannerBuffer(char* buffer, int size) {
  return on(buffer, [&]() -> int {
    const int card = SelectedCard();
    // The size first, then the free bytes: one request each, in this order.
    const int64_t ring = ScannerValue(card, F_SCAN_SIZEBUFFER);
    const int64_t free = ScannerValue(card, F_SCAN_CHECKBUFFER);
    const int64_t count = std::min<int64_t>(ring - free, size);
    if (count <= 0) return 0;

    const CardRam ram(card);
    if (ram.window == nullptr) return SCANNER_BAD_POINTER;
    const int64_t out = ram.Offset(ScannerValue(card, F_SCAN_GETPOUT));
    const int64_t top = ram.Offset(ScannerValue(card, F_SCAN_GETPTOP));
    if (out == 0) return SCANNER_NO_POINTER;
    if (!ram.Usable(out)) return SCANNER_BAD_POINTER;

    if (top == 0) {
      if (out + count > ram.limit) return SCANNER_BAD_POINTER;
      std::memcpy(buffer, ram.window + out, static_cast<size_t>(count));
      ReportTaken(card, count);
      return static_cast<int>(count);
    }
    if (!ram.Usable(top)) return SCANNER_BAD_POINTER;

    const int64_t first = out + count >= top ? top - out : count;
    if (first > 0) {
      std::memcpy(buffer, ram.window + out, static_cast<size_t>(first));
      ReportTaken(card, first);
    } else if (first == 0) {
      ReportTaken(card, 0);
    }
    const int64_t delivered = std::max<int64_t>(first, 0);
    const int64_t rest = count - delivered;
    if (rest > 0) {
      const int64_t from = ram.Offset(ScannerValue(card, F_SCAN_GETPOUT));
      if (from == 0 || from + rest > ram.limit) return static_cast<int>(delivered);
      std::memcpy(buffer + delivered, ram.window + from, static_cast<size_t>(rest));
      ReportTaken(card, rest);
    }
    return static_cast<int>(count);
  });
}
