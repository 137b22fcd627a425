// The EtherCAT master on the card, passed through the command link. Each
// export is one command: its arguments as words, the opcode, a wait for the
// result, and the card's answer. A description answers a status word, then,
// when that is 0, a size word and the record itself; the record is copied
// byte for byte only when the size word is the one the record asks for.
#include <cstdint>

#include "controller/frame.h"
#include "varix/ethercat.h"

using namespace varix::controller;

namespace {

// The card's size word that comes before a domain's process data.
constexpr int32_t kDomainDataSizeWord = 16;

// The status and size words come first in the reply section, so the largest
// record ends well inside it, and process data fills at most the rest.
constexpr unsigned kReplyWords = 2 * sizeof(int32_t);
static_assert(kReplyWords + sizeof(ec_ioctl_slave_t) <= MXI_RX_BUFFER_SIZE);
static_assert(kReplyWords + EC_MXI_DOMAIN_DATA_MAX == MXI_RX_BUFFER_SIZE);

// The reply of a description, into `status`: the card's status word, or
// EC_MXI_SIZE_MISMATCH when its size word is not `size_word`. Only a 0
// status with the expected size word lets `count` bytes into `record`.
struct Description {
  void take(int card, int result) const {
    int32_t word = 0;
    l(&word).take(card, result);
    if (word == 0) {
      int32_t size = 0;
      l(&size).take(card, result);
      if (size == size_word)
        R(record, count, 1).take(card, result);
      else
        word = EC_MXI_SIZE_MISMATCH;
    }
    *status = word;
  }
  void* record;
  unsigned count;
  int32_t size_word;
  int32_t* status;
};

// A description command: the status, or kLinkTimeout for a null record or a
// mailbox that could not be used.
template <class Sent>
int Describe(const Sent& request, unsigned opcode, void* record, unsigned count,
             int32_t size_word) {
  return on(record, [&] {
    int32_t status = kLinkTimeout;
    command(request, opcode, Mode::W, reply(Description{record, count, size_word, &status}));
    return status;
  });
}

template <class Sent, class Record>
int Describe(const Sent& request, unsigned opcode, Record* record) {
  return Describe(request, opcode, record, sizeof(Record), sizeof(Record));
}

// A command that answers one word, or kLinkTimeout when the mailbox could
// not be used.
template <class Sent>
int Word(const Sent& request, unsigned opcode) {
  int32_t word = kLinkTimeout;
  command(request, opcode, Mode::W, reply(l(&word)));
  return word;
}

}  // namespace

int ec_chk_option() { return Word(send(), EC_CHK_OPTION); }

int ec_mxi_attach_master(int master_index) { return Word(send(L(master_index)), EC_ATTACH_MASTER); }

int ec_mxi_ioctl_master(int master, ec_ioctl_master_t* data) {
  return Describe(send(L(master)), EC_IOCTLK_MASTER, data);
}

int ec_mxi_ioctl_slave(int master, uint16_t position, ec_ioctl_slave_t* data) {
  return Describe(send(L(master), L(position)), EC_IOCTLK_SLAVE, data);
}

int ec_mxi_ioctl_slave_sync(int master, uint16_t slave_position, uint32_t sync_index,
                            ec_ioctl_slave_sync_t* data) {
  return Describe(send(L(master), L(slave_position), L(sync_index)), EC_IOCTLK_SLAVE_SYNC, data);
}

int ec_mxi_ioctl_slave_sync_pdo(int master, uint16_t slave_position, uint32_t sync_index,
                                uint32_t pdo_pos, ec_ioctl_slave_sync_pdo_t* data) {
  return Describe(send(L(master), L(slave_position), L(sync_index), L(pdo_pos)),
                  EC_IOCTLK_SLAVE_SYNC_PDO, data);
}

int ec_mxi_ioctl_slave_sync_pdo_entry(int master, uint16_t slave_position, uint32_t sync_index,
                                      uint32_t pdo_pos, uint32_t entry_pos,
                                      ec_ioctl_slave_sync_pdo_entry_t* data) {
  return Describe(send(L(master), L(slave_position), L(sync_index), L(pdo_pos), L(entry_pos)),
                  EC_IOCTLK_SLAVE_SYNC_PDO_ENTRY, data);
}

int ec_mxi_ioctl_domain(int master, uint32_t index, ec_ioctl_domain_t* data) {
  return Describe(send(L(master), L(index)), EC_IOCTLK_DOMAIN, data);
}

int ec_mxi_ioctl_domain_fmmu(int master, uint32_t index, uint32_t fmmu_index,
                             ec_ioctl_domain_fmmu_t* data) {
  return Describe(send(L(master), L(index), L(fmmu_index)), EC_IOCTLK_DOMAIN_FMMU, data);
}

// More data than the reply section holds after its two words could never
// arrive whole, so such a request is not sent: the card is not asked for
// what the link would have to cut short.
int ec_mxi_ioctl_domain_data(int master, uint32_t index, uint32_t data_size, uint8_t* target) {
  if (target != nullptr && data_size > EC_MXI_DOMAIN_DATA_MAX) return EC_MXI_SIZE_MISMATCH;
  return Describe(send(L(master), L(index), L(data_size)), EC_IOCTLK_DOMAIN_DATA, target,
                  data_size, kDomainDataSizeWord);
}

// The card answers nothing: 0 once the request went out, whatever the wait
// gave; -4 only when the mailbox could not be used.
int ec_mxi_ioctl_salve_state(int master, uint16_t slave_position, uint8_t al_state) {
  const CardLock lock(SelectedCard());
  const auto posted = Exchange(lock, send(L(master), L(slave_position), L(al_state)),
                               EC_IOCTLK_SLAVE_STATE, Mode::W);
  return posted ? 0 : kLinkTimeout;
}
