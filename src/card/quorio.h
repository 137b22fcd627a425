// The process-wide card registry: the eight card objects, the state of the
// kit driver, the selected card and the card mutexes, and the report of a
// failing kit call.
#pragma once

#include "card/board.h"
#include "platform/kit/kit.h"
#include "platform/os/os.h"

inline constexpr int kMaxCards = 8;

// How long a caller waits for a card's mutex.
inline constexpr uint32_t kCardMutexWaitMs = 5000;

// Commands on other threads look these up while start-up and close change
// them: the card layer reads and writes them only as atomics (through the
// functions below).
extern PciCard* VarixCard[kMaxCards];
extern int GLBCARDNR;  // the selected card
// One named mutex per card, created by start-up; null means "no locking".
extern varix::os::NamedMutex* QuorMutex[kMaxCards];

extern int MiniPortDriverOpened;  // 1 while the kit driver is open and the objects exist
extern int loaded;                // 1 while the kit driver is open

// The card object of `CardNr`, or null for a number outside 0 to 7 or a
// number without an object.
PciCard* CardObject(int CardNr);

// The selected card is also the export SelectedCard: one function, with the
// export's C linkage, serves the library and applications.
extern "C" VARIX_API int SelectedCard(void);
void SetSelectedCard(int CardNr);

// The card's mutex, or null for a number outside 0 to 7 or a card without
// one. Setting a number outside 0 to 7 does nothing.
varix::os::NamedMutex* CardMutex(int CardNr);
void SetCardMutex(int CardNr, varix::os::NamedMutex* mutex);

void qvKS_Close();
unsigned qvKS_Version();

// Reports a failing kit call: the formatted text with the kit's code and
// error text, shown in a warning box while message boxes are on.
void msgError(Error error, const char* pCaption, const char* pStr, ...)
    __attribute__((format(printf, 3, 4)));
