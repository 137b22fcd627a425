// The message buffer into which the boot command, the ELF loader and the
// flash driver write their texts, and the lock that gives it to one of
// them at a time.
#pragma once

#include <cstdio>
#include <mutex>

// The caller's text buffer of the boot or flash operation under way, or
// null. It keeps pointing at the last buffer after the call returns; every
// operation sets it (and empties the buffer) before it writes.
extern char* MsgBuffer;

// One boot command or flash erase at a time in the process: the message
// buffer pointer, the driver's open flash, the loader state and getopt's
// globals belong to the whole process. Held for the whole operation.
[[nodiscard]] std::unique_lock<std::mutex> HoldBootAndFlash();

// Appends `s` unchanged to MsgBuffer when it is not null. Every text of the
// boot command, the loader and the flash driver reaches the buffer through
// here, so that none writes beyond VARIX_MSGBUFFER_SIZE bytes.
void _perror(const char* s);

// Formats as printf does and appends the text to MsgBuffer when it is not
// null. `stream` is not used.
void fprintf_(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
