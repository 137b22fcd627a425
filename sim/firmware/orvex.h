// The card's operating system as the host meets it: the tables it fills in
// the mailbox when it starts, the per-axis state it keeps (parameters in
// its own memory, positions, status and scales in the axes' GDC blocks),
// the system file it receives, and the commands it takes from the mailbox.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "sim/firmware/layout.h"
#include "sim/firmware/streams.h"
#include "sim/state.h"
#include "varix/axis.h"
#include "varix/controller.h"
#include "varix/mailbox.h"

namespace varix::sim::firmware {

// Default scale of every axis: internal units (encoder edges) per user unit.
inline constexpr double kDefaultScale = 4.0;

// What the host writes of an axis and reads back, besides what the GDC
// block holds.
struct AxisParameters {
  double kp, ki, kd, kpl, kfca, kfcv;  // controller gains
  double jac, jvl, jtvl, hac, hvl;
  double lp, sll, slr, ipw, mpe, sdec, gf;
  double jerk_rel, jerk;
  double dp_offset, dv_offset;
};

struct Axis {
  int32_t number;
  AxisParameters parameters;
  GDC* gdc;  // in card RAM
};

// The system file as TXBF delivers it: the total length comes first, then
// the bytes, in one request or in chunks; it is kept in card RAM.
class SystemFile {
 public:
  SystemFile(uint8_t* ram, bool loaded) : data_(ram + kSystemFileOffset), loaded_(loaded) {}
  bool loaded() const { return loaded_; }
  // Every command the system takes passes here before it runs, so that a
  // request can tell whether it came right after the one before.
  void NextRequest() { follows_transfer_ = std::exchange(transfer_was_last_, false); }
  // Takes one TXBF request and sets the card's reply code (0: taken);
  // false for a request that does not fit its section.
  bool Receive(RequestReader& request, int32_t* code);

 private:
  bool Continues(const RequestReader& request) const;
  void Abandon();

  uint8_t* data_;
  uint32_t total_ = 0;
  uint32_t received_ = 0;
  // Where a chunked reading of the transfer stands: the next chunk goes
  // here. Below total_ the transfer is open to a continuation.
  uint32_t resume_ = 0;
  bool loaded_;
  // The last request took transfer data; the current request follows it
  // directly.
  bool transfer_was_last_ = false;
  bool follows_transfer_ = false;
};

class Orvex {
 public:
  // Starts the operating system of a card whose mailbox lies at `mailbox`:
  // fills Features, Pointers and the records they point to. A system
  // started at power-on may find its system file in place (sysfile=1); one
  // started by the monitor has none.
  Orvex(const CardParams& params, uint8_t* ram, MXIDEV* mailbox, bool system_file_loaded);

  struct Taken {
    bool taken = false;
    std::optional<int32_t> result;  // for the result word, when it answers
  };
  // Takes the command waiting in the mailbox, if any: reads its request,
  // carries it out and writes its reply. The command word keeps the opcode
  // until Finish, which writes the result, when the command has one, and
  // frees the word only after it: a host starts its next command once this
  // one is taken, and clears the result word as it does, so a result that
  // landed after the take could pass for the next command's. The caller
  // may wait between the two, so that the answer comes late.
  Taken Take();
  void Finish(std::optional<int32_t> result);
  // After STOPORVEX: the system takes no further command.
  bool stopped() const { return stopped_; }

  // For the commands.
  Axis* axis(int32_t an);
  TOSI Information() const;
  SystemFile& system_file() { return system_file_; }
  void Stop() { stopped_ = true; }

 private:
  void FillTables();
  void InitialiseAxes();

  const CardParams& params_;
  uint8_t* ram_;
  MXIDEV* mailbox_;
  std::array<Axis, kAxes> axes_{};
  SystemFile system_file_;
  bool stopped_ = false;
};

}  // namespace varix::sim::firmware
