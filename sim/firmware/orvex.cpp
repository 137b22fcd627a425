#include "sim/firmware/orvex.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "inc/brdtypes.h"
#include "sim/card.h"
#include "sim/firmware/commands.h"

namespace varix::sim::firmware {

namespace {

constexpr int32_t kRefused = -1;
constexpr int32_t kMailboxRevision = 1;

// System file transfer: a whole transfer has its bytes behind the length in
// one request; a longer file comes in chunks, each in a request of its own.
constexpr uint32_t kWholeTransfer = MXI_TX_BUFFER_SIZE - sizeof(int32_t);  // 102396
constexpr uint32_t kChunk = 102368;
// The card's reply codes for a transfer it cannot take.
constexpr int32_t kFileTooLarge = 21;
constexpr int32_t kInvalidFile = 22;

// The trace block as the host reads it.
struct OsTrace {
  char Title[32];
  int32_t Version;
  uint32_t Status;
  int32_t oTraceBuffer;
  int32_t TraceBufferSize;
  uint32_t ucBufStart;
  uint32_t BufEnd;
  uint32_t BufIn;
  uint32_t BufOut;
  uint32_t axst_1[18];
  uint32_t errorreg_1;
  uint32_t LastLine[4];
  uint32_t LastNcCmd[4];
};
static_assert(sizeof(OsTrace) == kOsTraceSize);
static_assert(offsetof(OsTrace, Status) == 36 && offsetof(OsTrace, BufOut) == 60);
static_assert(offsetof(OsTrace, errorreg_1) == 136 && offsetof(OsTrace, LastNcCmd) == 156);

// The card's own address of a RAM offset, in kseg0.
uint32_t CardAddress(uint32_t offset) { return kUnmappedFirst + offset; }

// The model the system names in its revision text: its board's, by the
// subsystem id whatever the bridge and subsystem vendor.
const char* ModelOf(uint32_t subsystem) {
  const uint16_t subsystem_id = subsystem >> 16;
  for (const BoardKind& board : kBoardKinds)
    if (board.subsystem_id == subsystem_id) return board.model;
  return "QUOR-???";
}

void Scale(SYSPARUN& scale) {
  scale.uval = 1.0;
  scale.ival = kDefaultScale;
  scale.u_den = 1;
  scale.u_num = static_cast<int32_t>(kDefaultScale);
}

}  // namespace

// A chunked transfer of a file of kChunk + 1 to kWholeTransfer bytes frames
// its first request exactly as a whole transfer of that file does: the
// total, then the bytes. The card takes such a request as whole and keeps
// the transfer open, as it keeps open a chunked transfer that has not yet
// arrived in full. The request directly after an open transfer continues
// it, its bytes going where the chunked reading stands (over what a whole
// reading took from past the first chunk), unless it begins with that
// transfer's total: then it is the file sent again, whole or as the first
// chunk of a chunked transfer, and starts anew. Any other command in
// between, or a TXBF refused, closes the transfer, so that the next TXBF
// starts a file; a chunked transfer superseded so is dropped, and the file
// counts as loaded only once a transfer has arrived in full. What stays
// ambiguous: a continuation whose first four bytes equal the total is taken
// as a new transfer; and a new transfer of another length sent directly
// after an open one is taken as its continuation.
bool SystemFile::Continues(const RequestReader& request) const {
  if (!follows_transfer_ || resume_ >= total_) return false;
  RequestReader probe = request;
  int32_t first = 0;
  return probe.Long(&first) && static_cast<uint32_t>(first) != total_;
}

bool SystemFile::Receive(RequestReader& request, int32_t* code) {
  uint32_t at = resume_;
  uint32_t count = 0;
  if (Continues(request)) {
    count = std::min(total_ - resume_, kChunk);
    resume_ += count;
  } else {
    int32_t length = 0;
    if (!request.Long(&length)) return false;
    if (length <= 0 || static_cast<uint32_t>(length) > kSystemFileCapacity) {
      *code = length <= 0 ? kInvalidFile : kFileTooLarge;
      return true;
    }
    total_ = static_cast<uint32_t>(length);
    received_ = 0;
    loaded_ = false;
    at = 0;
    count = total_ <= kWholeTransfer ? total_ : kChunk;
    resume_ = std::min(count, kChunk);
  }
  if (!request.Block(data_ + at, count, 1)) {
    Abandon();
    return false;
  }
  received_ = std::max(received_, at + count);
  loaded_ = received_ == total_;
  transfer_was_last_ = true;
  *code = 0;
  return true;
}

void SystemFile::Abandon() { total_ = received_ = resume_ = 0; }

Orvex::Orvex(const CardParams& params, uint8_t* ram, MXIDEV* mailbox, bool system_file_loaded)
    : params_(params), ram_(ram), mailbox_(mailbox), system_file_(ram, system_file_loaded) {
  InitialiseAxes();
  FillTables();
  // A system begins with an idle link: a command left in the mailbox from
  // before the processor restarted (a stop that the old system had not
  // taken when the reset came) is not for it.
  Store(mailbox_->TxSection.command, 0);
}

void Orvex::InitialiseAxes() {
  std::memset(ram_ + kGdcOffset, 0, size_t{kAxes} * kGdcStride);
  for (uint32_t an = 0; an < kAxes; ++an) {
    GDC* gdc = reinterpret_cast<GDC*>(ram_ + kGdcOffset + an * kGdcStride);
    for (SYSPARUN* scale :
         {&gdc->aqp_rp, &gdc->aqp_rpd, &gdc->aqp_dp, &gdc->aqp_dpd, &gdc->aqp_tp, &gdc->aqp_dv}) {
      Scale(*scale);
    }
    axes_[an] = Axis{static_cast<int32_t>(an), AxisParameters{}, gdc};
  }
}

void Orvex::FillTables() {
  const bool tx49 = params_.bridge == Bridge::Tx49;
  std::memset(ram_ + kSysGlobalOffset, 0, sizeof(SYSGLOBAL));
  std::memset(ram_ + kOsTraceOffset, 0, kTraceRingStart + kTraceRingSize);
  std::memset(ram_ + kHandshakeOffset, 0, kHandshakeSize);
  std::memset(ram_ + kPciHeaderTableOffset, 0, kPciHeaderTableSize);

  auto* trace = reinterpret_cast<OsTrace*>(ram_ + kOsTraceOffset);
  std::snprintf(trace->Title, sizeof trace->Title, "orvex trace");
  trace->Version = 1;
  trace->oTraceBuffer = kTraceRingStart;
  trace->TraceBufferSize = kTraceRingSize;
  trace->ucBufStart = CardAddress(kOsTraceOffset + kTraceRingStart);
  trace->BufEnd = trace->ucBufStart + kTraceRingSize;
  trace->BufIn = trace->BufOut = trace->ucBufStart;

  auto& features = mailbox_->Features.K5OrvexApi;
  Store(features.SizeOfMxiDev, static_cast<int32_t>(sizeof(MXIDEV)));
  Store(features.RevisionMxiDev, kMailboxRevision);
  Store(features.CpuBusFrequency, tx49 ? tx49::kDefaultClock : gt64115::kDefaultClock);

  // Records the card does not share are announced as absent (0, 0).
  auto& pointers = mailbox_->Pointers.K5OrvexApi;
  auto announce = [](int32_t& offset, int32_t& size, uint32_t at, uint32_t bytes) {
    Store(offset, static_cast<int32_t>(at));
    Store(size, static_cast<int32_t>(bytes));
  };
  announce(pointers.OffsetQuorStatus, pointers.StructSizeQuorStatus, 0, 0);
  announce(pointers.OffsetGdC, pointers.StructSizeGdC, kGdcOffset, kGdcStride);
  announce(pointers.OffsetSysGlobal, pointers.StructSizeSysGlobal, kSysGlobalOffset,
           sizeof(SYSGLOBAL));
  announce(pointers.OffsetConfigHostNc, pointers.StructSizeConfigHostNc, 0, 0);
  announce(pointers.OffsetOsTracer, pointers.StructSizeOsTracer, kOsTraceOffset, kOsTraceSize);
  announce(pointers.OffsetHandshake, pointers.StructSizeHandshake, kHandshakeOffset,
           kHandshakeSize);
  announce(pointers.OffsetPciBusHostConfig, pointers.StructSizePciBusHostConfig,
           tx49 ? kPciHeaderTableOffset : 0, tx49 ? kPciHeaderTableSize : 0);
}

Orvex::Taken Orvex::Take() {
  const int32_t opcode = Load(mailbox_->TxSection.command);
  if (stopped_ || opcode <= 0) return {};

  system_file_.NextRequest();
  // The whole request is read before the command word is freed (Finish):
  // from then on the host may write the next one.
  RequestReader request(mailbox_);
  ReplyWriter reply(mailbox_);
  std::optional<int32_t> result;
  const Command* command = FindCommand(opcode);
  if (command == nullptr || opcode == params_.refuse_opcode) {
    result = kRefused;
  } else if (command->answering == Answering::ResultOrCode && params_.z_code != 0) {
    result = params_.z_code;
  } else if (command->run(*this, request, reply, command->value) == Outcome::Refused) {
    result = kRefused;
  } else if (command->answering != Answering::None) {
    result = opcode;
  }
  return {true, result};
}

void Orvex::Finish(std::optional<int32_t> result) {
  if (result) Store(mailbox_->RxSection.result, *result);
  Store(mailbox_->TxSection.command, 0);
}

Axis* Orvex::axis(int32_t an) {
  return an >= 0 && static_cast<uint32_t>(an) < params_.axes ? &axes_[an] : nullptr;
}

TOSI Orvex::Information() const {
  const std::string_view osrev(params_.osrev, strnlen(params_.osrev, sizeof params_.osrev));
  const std::string revision =
      std::string("OS ") + ModelOf(params_.subsystem) + " V" + std::string(osrev);
  TOSI tosi{};
  revision.copy(tosi.revision, sizeof tosi.revision - 1);
  tosi.Number_Axis = static_cast<int32_t>(params_.axes);
  tosi.SysFile_Loaded = system_file_.loaded() ? 1 : 0;
  return tosi;
}

}  // namespace varix::sim::firmware
