// The library's own reports: the switch that lets message boxes be shown, the
// routine that formats and shows a text, and the fixed texts of the start-up,
// transfer and boot codes.
#include "card/reports.h"

#include <cstdarg>
#include <cstdio>

#include "platform/os/os.h"
#include "varix/varix.h"

int MsgToScr = 1;

namespace {

struct CodeText {
  int code;
  const char* text;  // a format with %i for the code, then %s for a file name
};

constexpr const char* kCaption = "Varix error message";
constexpr const char* kNotClassified = "Error not classified here [%i]!";

constexpr CodeText kInitQuorTexts[] = {
    {31, "Initialisation Error [%i]!\n\n - No controller found!"},
    {32, "Initialisation Error [%i]!\n\n - Orvex Operating System\nnot loaded or stopped?"},
    {33, "Initialisation Error [%i]!\n\n - Orvex Incorrect revision!"},
    {34, "Initialisation Error [%i]!\n\n - Driver \xBB" "tholm" "\xAB could not be opened!"},
    {35, "Initialisation Error [%i]!\n\n - Error - 1 when mapping physical memory!"},
    {36, "Initialisation Error [%i]!\n\n - Error - 2 when mapping physical memory!"},
    {37, "Initialisation Error [%i]!\n\n - Error when unmapping physical memory!"},
    {38, "Initialisation Error [%i]!\n\n - Access not possible!"},
    {39, "Initialisation Error [%i]!\n\n - no mailbox interface!"},
};

constexpr CodeText kTransferTexts[] = {
    {20, "Error [%i], File not found - %s -!"},
    {21, "Error [%i], File - %s - to large to fit in Varix memory!"},
    {22, "Error [%i], Invalid File type - %s -!"},
    {24, "Error [%i], Invalid Task Numer - %s -!"},
};

constexpr CodeText kBootTexts[] = {
    {10, "Boot Error [%i]!\n\n - invalid boot file name - %s -!"},
    {11, "Boot Error [%i]!\n\n - File could not be opened - %s -!"},
    {12, "Boot Error [%i]!\n\n - Unrecognised file format (not ELF) - %s -!"},
    {13, "Boot Error [%i]!\n\n - Invalid ELF-Format or transmit failure - %s -!"},
};

template <size_t N>
const char* TextOf(const CodeText (&table)[N], int code) {
  for (const CodeText& row : table)
    if (row.code == code) return row.text;
  return kNotClassified;
}

// Shows the text of `error` from `table`; nothing for 0.
template <size_t N>
void Report(const CodeText (&table)[N], int error, const char* filename) {
  if (error == 0) return;
  v_PrintInformation(kCaption, TextOf(table, error), error, filename != nullptr ? filename : "");
}

}  // namespace

void v_PrintInformation(const char* pc_Titel, const char* pc_Text, ...) {
  char text[200];  // a longer text is cut to 199 characters
  va_list args;
  va_start(args, pc_Text);
  if (std::vsnprintf(text, sizeof text, pc_Text, args) < 0) text[0] = '\0';
  va_end(args);
  if (MsgToScr) varix::os::MessageBox(text, pc_Titel, varix::os::MB_OK);
}

void msgError(Error error, const char* pCaption, const char* pStr, ...) {
  const char* kitText = nullptr;
  KS_getErrorString(error, &kitText, 0);
  char text[256];  // both texts are cut to 255 characters
  va_list args;
  va_start(args, pStr);
  if (std::vsnprintf(text, sizeof text, pStr, args) < 0) text[0] = '\0';
  va_end(args);
  char report[256];
  if (std::snprintf(report, sizeof report, "%s.\nERROR = %08x ('%s').", text,
                    static_cast<unsigned>(error), kitText != nullptr ? kitText : "") < 0)
    report[0] = '\0';
  if (MsgToScr)
    varix::os::MessageBox(report, pCaption, varix::os::MB_ICONEXCLAMATION | varix::os::MB_OK);
}

void MsgToScreen(int32_t Enable) { MsgToScr = Enable; }

void InitQuorErrorReport(int error) { Report(kInitQuorTexts, error, nullptr); }

void txbfErrorReport(char* filename, int error) { Report(kTransferTexts, error, filename); }

void BootErrorReport(char* filename, int error) { Report(kBootTexts, error, filename); }
