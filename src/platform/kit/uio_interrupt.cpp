#include "platform/kit/uio_interrupt.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace varix::kit {

namespace {

constexpr uint32_t kLetThrough = 1;

// The dispatch thread alone waits, reads the count and lets the line
// through; kick() wakes it from any thread through an eventfd, so that a
// removal never waits for another interrupt.
class UioInterrupt final : public InterruptSource {
 public:
  UioInterrupt(int node, int wake, uint32_t irq, std::string path)
      : node_(node), wake_(wake), irq_(irq), path_(std::move(path)) {}
  ~UioInterrupt() override {
    ::close(node_);
    ::close(wake_);
  }
  UioInterrupt(const UioInterrupt&) = delete;
  UioInterrupt& operator=(const UioInterrupt&) = delete;

  uint32_t irq() const override { return irq_; }

  bool asserted(uint32_t* changes) const override {
    if (!counted_.load(std::memory_order_acquire)) return false;
    *changes = count_.load(std::memory_order_relaxed);
    return true;
  }

  uint32_t generation() const override { return generation_.load(std::memory_order_acquire); }

  void wait(uint32_t generation) const override {
    while (generation_.load(std::memory_order_acquire) == generation) {
      pollfd fds[2] = {{wake_, POLLIN, 0}, {node_open_ ? node_ : -1, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((fds[0].revents & POLLIN) != 0) {
        uint64_t kicks = 0;
        if (::read(wake_, &kicks, sizeof kicks) == sizeof kicks) Moved();
      }
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) ReadCount();
    }
  }

  void kick() override {
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) != sizeof one) {
      // The counter is full of kicks not yet taken: the waiter wakes anyway.
    }
  }

  void served() override {
    if (node_open_ && ::write(node_, &kLetThrough, sizeof kLetThrough) != sizeof kLetThrough) {
      Note(path_ + ": letting the interrupt through again failed: " + std::strerror(errno));
    }
  }

 private:
  void Moved() const { generation_.fetch_add(1, std::memory_order_acq_rel); }

  void ReadCount() const {
    uint32_t count = 0;
    const ssize_t n = ::read(node_, &count, sizeof count);
    if (n == sizeof count) {
      count_.store(count, std::memory_order_relaxed);
      counted_.store(true, std::memory_order_release);
      Moved();
    } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      // The device went away (unbound, removed): its line is quiet for good.
      Note(path_ + ": the interrupt node has closed; no more interrupts come");
      node_open_ = false;
    }
  }

  const int node_;
  const int wake_;
  const uint32_t irq_;
  const std::string path_;
  mutable std::atomic<uint32_t> generation_{0};
  mutable std::atomic<uint32_t> count_{0};
  mutable std::atomic<bool> counted_{false};
  mutable bool node_open_ = true;  // the dispatch thread's alone
};

// The node's name, uioN, from the device's uio directory, which exists
// while a UIO driver holds the device.
bool NodeName(const SysfsPci& pci, const std::string& name, std::string* node) {
  DIR* dir = ::opendir(pci.Path(name, "uio").c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, "uio", 3) == 0) {
      *node = entry->d_name;
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// A node is a character device; a test stands a listening socket in for
// it, since one file that both sides read would hand the kit back its own
// writes.
int OpenNode(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd >= 0 || errno != ENXIO || ::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return fd;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket < 0) return -1;
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(socket);
    errno = error;
    return -1;
  }
  return socket;
}

}  // namespace

Error OpenUioInterrupt(const SysfsPci& pci, const std::string& dev, const std::string& name,
                       std::unique_ptr<InterruptSource>* source) {
  if (::access(pci.Path(name, "config").c_str(), F_OK) != 0) {
    return HostRefused(errno, pci.Path(name, "config"), "");
  }
  std::string node_name;
  if (!NodeName(pci, name, &node_name)) {
    Note(name +
         " is not bound for interrupts: bind it to the driver uio_pci_generic "
         "(varix-bind " +
         name + "); everything else works without its interrupt");
    return KSERROR_NOT_BOUND;
  }
  const std::string path = dev + "/" + node_name;
  const int node = OpenNode(path);
  if (node < 0) {
    return HostRefused(errno, path,
                       "it needs read and write right: root, or the group that varix-bind "
                       "gives the card's UIO node");
  }
  // A line that a former user left masked would stay quiet.
  if (::write(node, &kLetThrough, sizeof kLetThrough) != sizeof kLetThrough) {
    const Error error = HostRefused(errno, path, "letting its interrupt through needs write right");
    ::close(node);
    return error;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(node);
    return KSERROR_SYSTEM;
  }
  uint32_t line = 0;
  pci.ReadConfig(name, 0x3C, 1, &line);
  *source = std::make_unique<UioInterrupt>(node, wake, line, path);
  return KS_OK;
}

}  // namespace varix::kit
