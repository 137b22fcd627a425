// The monitor console and the boot sequence that types into it.
//
// The console is a pair of text rings in the mailbox: PData from host to
// card, LData from card to host. Both sides touch the counters and rings
// only while they hold TermIOSema, the host with TSEMU_PA; only the card
// sets a counter back. The boot sequence stops the card's operating system,
// resets the card into its boot monitor, loads an image into card RAM and
// types the monitor's start command with the image's entry address.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "card/link.h"
#include "card/quorio.h"
#include "hw/registers.h"
#include "firmware/boot.h"
#include "platform/mmio.h"
#include "varix/boot.h"
#include "varix/opcodes.h"
#include "varix/varix.h"

namespace {

// Host text that would bring PTxCntr to this or beyond is dropped.
constexpr int64_t kConsoleWriteLimit = MXI_CONSOLE_SIZE - 1;

constexpr uint32_t kStopSettleMs = 5;
constexpr int kMaxProbes = 100;
constexpr int kProbesToPass = 3;
constexpr double kProbeSeconds = 0.1;
constexpr double kStartSettleSeconds = 0.1;
constexpr double kSymbolSettleSeconds = 0.002;

// The monitor's start commands are built in a buffer of this size.
constexpr size_t kStartCommandSize = 32;
// "sym %s %8lx\r" is formatted in a buffer of this size: the name may have
// up to 241 characters.
constexpr size_t kSymbolCommandSize = 256;

int32_t CardLoad(int32_t& word) { return CardWord(word).load(std::memory_order_acquire); }
void CardStore(int32_t& word, int32_t value) {
  CardWord(word).store(value, std::memory_order_release);
}

// The card's mailbox, looked up afresh: after a reset a TX49 card may keep
// it elsewhere.
MXIDEV* Mailbox(PciCard& card) {
  MXIDEV* mailbox = nullptr;
  card.GetpMxiDev(&mailbox);
  return mailbox;
}

// The monitor's start command on a card of `bridge`, or null for a bridge
// whose cards cannot be booted.
const char* StartCommandFormat(PCIBRIDGETYPE bridge) {
  switch (bridge) {
    case GT64115Bridge:
      return "g -e %lx\r";
    case TX49Bridge:
      return "g %lx\r";
    default:
      return nullptr;
  }
}

// Stops the card, resets it into its monitor, loads the image and writes
// the start command `start_format`, with the card's mutex held: 0 once the
// command is written, else the failure's code.
int LoadAndStart(int CardNr, PciCard& card, const char* start_format, char* BootFileName,
                 char* pMsgBuffer) {
  qvMXI_OpCodeToLinkMTX(CardNr, STOPORVEX);
  varix::os::Sleep(kStopSettleMs);
  card.LocalCpuSoftReset(0);

  // A RAM load without symbol tables. Without a name (or with an empty one)
  // the boot command takes the file from $bootfile.
  char program[] = "PCIBOOT";
  char options[] = "-vn";
  char* argv[] = {program, options, BootFileName, nullptr};
  const int argc = BootFileName != nullptr ? 3 : 2;
  const int loaded = qv_ElfFileLoad(CardNr, argc, argv, pMsgBuffer);
  if (loaded != 0) return loaded;
  const uint32_t ep = PCIBootGetEP();
  if (ep == 0) return BOOT_ENTRY_OUT_OF_RANGE;

  char command[kStartCommandSize];
  std::snprintf(command, sizeof command, start_format, static_cast<unsigned long>(ep));
  qvMXI_MonitorWriteData(CardNr, command, static_cast<int>(std::strlen(command)));
  return 0;
}

}  // namespace

// A card without object or mailbox, and a card whose mutex is not obtained,
// are left alone: nothing is stopped, reset or loaded, and the result is
// the link's time-out code. A card of another bridge has neither mailbox
// nor reset to be stopped and reset with: it is refused at once.
int qvMXI_BootFile(int CardNr, char* BootFileName, char* pMsgBuffer) {
  {
    const CardGuard lock(CardNr);
    PciCard* card = lock.owned() ? CardObject(CardNr) : nullptr;
    if (card == nullptr) return kLinkTimeout;
    const char* start_format = StartCommandFormat(card->GetPciBridgeType());
    if (start_format == nullptr) return BOOT_INVALID_PLATFORM;
    if (Mailbox(*card) == nullptr) return kLinkTimeout;
    if (const int result = LoadAndStart(CardNr, *card, start_format, BootFileName, pMsgBuffer))
      return result;
  }
  // Each probe takes the mutex itself.
  for (int probe = 0, answered = 0; probe < kMaxProbes && answered < kProbesToPass; ++probe)
    if (qvMXI_CheckOrvexRunning(CardNr, kProbeSeconds) != 0) ++answered;
  const CardGuard lock(CardNr);
  if (PciCard* card = lock.owned() ? CardObject(CardNr) : nullptr) card->Delay(kStartSettleSeconds);
  return 0;
}

int32_t qvMXI_GetElfEp(int /*CardNr*/) { return static_cast<int32_t>(PCIBootGetEP()); }

void qvMXI_MonitorWriteData(int CardNr, const char* buffer, const int BytesToWrite) {
  PciCard* card = CardObject(CardNr);
  if (card == nullptr) return;
  MXIDEV* mailbox = Mailbox(*card);
  if (mailbox == nullptr || buffer == nullptr || BytesToWrite <= 0) return;
  // A card that never frees the semaphore keeps its rings: the text is
  // dropped, as one that does not fit.
  if (card->SetTermIOSema(TSEMU_PA, 0)) {
    const int32_t sent = CardLoad(mailbox->PTxCntr);
    if (sent >= 0 && int64_t{sent} + BytesToWrite < kConsoleWriteLimit) {
      std::memcpy(mailbox->PData + sent, buffer, static_cast<size_t>(BytesToWrite));
      CardStore(mailbox->PTxCntr, sent + BytesToWrite);
    }
    card->ResetTermIOSema();
  }
  mmio_write32(card->irflag1, kDoorbellConsole);
}

// A wait for the card's mutex that ends without it reads nothing: 0.
int qvMXI_MonitorReadData(int CardNr, char* buffer) {
  const CardGuard lock(CardNr);
  PciCard* card = lock.owned() ? CardObject(CardNr) : nullptr;
  if (card == nullptr) return 0;
  MXIDEV* mailbox = Mailbox(*card);
  if (mailbox == nullptr || buffer == nullptr || !card->SetTermIOSema(TSEMU_PA, 0)) return 0;
  const int32_t put = CardLoad(mailbox->LTxCntr);
  const int32_t read = CardLoad(mailbox->PRxCntr);
  int32_t n = 0;
  if (put > 0 && put < MXI_CONSOLE_SIZE && read >= 0 && put != read) {
    n = put - read;
    // A counter the card has set back, or one beyond the ring, gives nothing.
    if (n < 0 || n > MXI_CONSOLE_SIZE) n = 0;
  }
  if (n > 0) {
    std::memcpy(buffer, mailbox->LData + read, static_cast<size_t>(n));
    CardStore(mailbox->PRxCntr, read + n);
  }
  card->ResetTermIOSema();
  return n;
}

// Names a symbol's value to the boot monitor. A name too long for the
// command buffer (or none) is not cut to another name: nothing is written
// and the result is 0.
int SendNewSymToMonitor(int CardNr, char* name, unsigned long value) {
  if (name == nullptr) return 0;
  char command[kSymbolCommandSize];
  const int length = std::snprintf(command, sizeof command, "sym %s %8lx\r", name,
                                   static_cast<unsigned long>(static_cast<uint32_t>(value)));
  if (length < 0 || static_cast<size_t>(length) >= sizeof command) return 0;
  qvMXI_MonitorWriteData(CardNr, command, length);
  if (PciCard* card = CardObject(CardNr)) card->Delay(kSymbolSettleSeconds);
  return 1;
}
