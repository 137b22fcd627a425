/*
 * Runs a small command line over the console rings. Serve exchanges text with the host, Receive
 * echoes it and gathers lines, and Execute hands each finished line to Go or NoteSymbol. Answers
 * collect in output_ and leave with an exchange. Once Go accepts a start address it sets entry_,
 * which ends the monitor: later calls of Serve leave the console alone and return that address.
 */
#include "sim/firmware/monitor.h"

#include <charconv>
#include <cstdio>

#include "sim/firmware/layout.h"

namespace varix::sim::firmware {

namespace {

constexpr size_t kMaxLine = 256;
constexpr size_t kMaxSymbols = 1024;
constexpr size_t kMaxSymbolName = 64;
// Text that nobody reads piles up no further than this.
constexpr size_t kMaxOutput = 64 * 1024;

// The words are views into the line, so they must not outlive it; Receive clears line_ only after
// Execute returns.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while ((at = line.find_first_not_of(" \t", at)) != std::string_view::npos) {
    size_t end = line.find_first_of(" \t", at);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// Takes one to eight digits after an optional 0x, so the value cannot overflow. A bare "0x" keeps
// its prefix, parsing stops at the x, and it is rejected.
std::optional<uint32_t> Hex(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || text.size() > 8 || ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

std::string HexText(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

}  // namespace

BootMonitor::BootMonitor(Bridge bridge, MXIDEV* mailbox, uint8_t* ram, uint32_t ram_size)
    : bridge_(bridge), console_(mailbox), ram_(ram), ram_size_(ram_size) {
  Print(kMonitorBanner);
  Print(kMonitorPrompt);
}

std::optional<uint32_t> BootMonitor::Serve() {
  if (!entry_ && console_.Exchange(&input_, &output_)) {
    Receive(input_);
    // Cleared before the second exchange, which may bring in more text; that text stays in input_
    // for the next Serve.
    input_.clear();
    // Pass the answers on at once rather than at the next look.
    console_.Exchange(&input_, &output_);
  }
  return entry_;
}

void BootMonitor::Receive(std::string_view text) {
  for (char c : text) {
    if (entry_) return;  // the operating system owns the console from here
    // CR LF counts as one line end, even when the two arrive in separate exchanges, because
    // after_cr_ outlives the call.
    const bool lf_after_cr = c == '\n' && after_cr_;
    after_cr_ = c == '\r';
    if (lf_after_cr) continue;
    if (c == '\r' || c == '\n') {
      Print("\r\n");
      // An overlong line is dropped whole, never run cut short. Execute is skipped, so the prompt
      // is printed here.
      if (line_overflow_) {
        Print("line too long\r\n");
        Print(kMonitorPrompt);
      } else {
        Execute(line_);
      }
      line_.clear();
      line_overflow_ = false;
      continue;
    }
    Print(std::string_view(&c, 1));
    if (line_.size() < kMaxLine) {
      line_ += c;
    } else {
      line_overflow_ = true;
    }
  }
}

void BootMonitor::Execute(std::string_view line) {
  const std::vector<std::string_view> words = Words(line);
  if (words.empty()) {
  } else if (words[0] == "g") {
    Go(words);
  } else if (words[0] == "sym") {
    NoteSymbol(words);
  } else {
    Print("unknown command: " + std::string(words[0]) + "\r\n");
  }
  if (!entry_) Print(kMonitorPrompt);
}

void BootMonitor::Go(const std::vector<std::string_view>& words) {
  // Each board's monitor has its own syntax, and the host must use it.
  const bool gt = bridge_ == Bridge::Gt64115;
  // GT-64115 boards need "g -e 80200000", TX49 boards "g 80200000".
  const bool well_formed = gt ? words.size() == 3 && words[1] == "-e" : words.size() == 2;
  if (!well_formed) {
    Print(gt ? "usage: g -e ADDRESS\r\n" : "usage: g ADDRESS\r\n");
    return;
  }
  const std::string_view word = words.back();
  const std::optional<uint32_t> entry = Address(word);
  if (!entry) {
    Print("g: '" + std::string(word) + "' is neither an address nor a symbol\r\n");
    return;
  }
  if (std::string refusal = StartRefusal(*entry); !refusal.empty()) {
    Print("g: " + refusal + "\r\n");
    return;
  }
  Print("starting at " + HexText(*entry) + "\r\n");
  entry_ = entry;
}

void BootMonitor::NoteSymbol(const std::vector<std::string_view>& words) {
  // The word count is tested first, so words[1] and words[2] are touched only when they exist.
  const std::optional<uint32_t> value = words.size() == 3 ? Hex(words[2]) : std::nullopt;
  if (!value || words[1].size() > kMaxSymbolName) {
    Print("usage: sym NAME VALUE\r\n");
    return;
  }
  // A known name can be given a new value even when the table is full.
  auto known = symbols_.find(words[1]);
  if (known != symbols_.end()) {
    known->second = *value;
  } else if (symbols_.size() < kMaxSymbols) {
    symbols_.emplace(words[1], *value);
  } else {
    Print("sym: symbol table full\r\n");
  }
}

std::optional<uint32_t> BootMonitor::Address(std::string_view word) const {
  // Symbols come first, so one named "abc" hides the hexadecimal number abc.
  if (auto symbol = symbols_.find(word); symbol != symbols_.end()) return symbol->second;
  return Hex(word);
}

// The processor starts only where it can fetch code: an address in the
// unmapped segments, word-aligned, whose RAM word was written with
// something other than the 0 of fresh RAM or the all-ones of erased flash.
std::string BootMonitor::StartRefusal(uint32_t entry) const {
  if (entry < kUnmappedFirst || entry > kUnmappedLast)
    return HexText(entry) + " is not an unmapped address (80000000 to bfffffff)";
  if (entry % 4 != 0) return HexText(entry) + " is not word-aligned";
  // Drops the segment bits: 80200000 and a0200000 both give offset 200000. The bound check has to
  // come before the load.
  const uint32_t offset = entry & kSegmentOffsetMask;
  if (offset >= ram_size_) return "no RAM at " + HexText(entry);
  const uint32_t word = Load(*reinterpret_cast<uint32_t*>(ram_ + offset));
  if (word == 0 || word == 0xFFFFFFFF) return "no code at " + HexText(entry);
  return {};
}

void BootMonitor::Print(std::string_view text) {
  // Text that does not fit is dropped as a whole piece, not cut.
  if (output_.size() + text.size() <= kMaxOutput) output_.append(text);
}

}  // namespace varix::sim::firmware
