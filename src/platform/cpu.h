// A pause for spin loops: lets the other hardware thread of the core run
// while this one waits for a word that another agent is to change.
#pragma once

namespace varix {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace varix
