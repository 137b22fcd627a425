// The card's boot monitor: what runs on the card processor after power-on
// without an operating system and after every processor reset. It talks to
// the host over the console rings, echoes what it gets, and understands
//
//   g -e ADDRESS   (GT-64115 boards)  start the image whose entry is ADDRESS
//   g ADDRESS      (TX49 boards)
//   sym NAME VALUE                    note a symbol; NAME may then stand for
//                                     ADDRESS
//
// with ADDRESS and VALUE in hexadecimal. Anything else gets an error line.
// Each answer ends with the prompt, except an accepted start command.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/firmware/console.h"
#include "sim/state.h"

namespace varix::sim::firmware {

inline constexpr std::string_view kMonitorBanner = "\r\nboot monitor\r\n";
inline constexpr std::string_view kMonitorPrompt = "> ";

class BootMonitor {
 public:
  BootMonitor(Bridge bridge, MXIDEV* mailbox, uint8_t* ram, uint32_t ram_size);

  // Serves the console once. Returns the entry address when the host has
  // given a start command for code in RAM; the monitor is done then.
  std::optional<uint32_t> Serve();
  // Whether text waits for room in LData.
  bool has_output() const { return !output_.empty(); }

 private:
  void Receive(std::string_view text);
  void Execute(std::string_view line);
  void Go(const std::vector<std::string_view>& words);
  void NoteSymbol(const std::vector<std::string_view>& words);
  std::optional<uint32_t> Address(std::string_view word) const;
  // Why the processor cannot start at `entry`, or empty when it can.
  std::string StartRefusal(uint32_t entry) const;
  void Print(std::string_view text);

  Bridge bridge_;
  CardConsole console_;
  uint8_t* ram_;
  uint32_t ram_size_;
  std::string input_;
  std::string output_;
  std::string line_;
  bool line_overflow_ = false;
  bool after_cr_ = false;
  std::map<std::string, uint32_t, std::less<>> symbols_;
  std::optional<uint32_t> entry_;
};

}  // namespace varix::sim::firmware
