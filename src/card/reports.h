// The library's own reports: the switch that lets them be shown, and the
// routine that formats a text and shows it in a message box.
#pragma once

#include "platform/kit/kit.h"

extern int MsgToScr;  // non-zero: message boxes are shown

// Formats pc_Text with the values into 200 characters (a longer text is cut)
// and, while MsgToScr is on, shows it with the caption pc_Titel.
void v_PrintInformation(const char* pc_Titel, const char* pc_Text, ...)
    __attribute__((format(printf, 2, 3)));

// Reports a failing kit call: the formatted text with the kit's code and
// error text, shown in a warning box while message boxes are on.
void msgError(Error error, const char* pCaption, const char* pStr, ...)
    __attribute__((format(printf, 3, 4)));
