// The kit's objects of this process: shared memory, events, kernel-level
// callbacks, device interrupts with their dispatch threads, and threads.
// Both levels live in the process, so a kernel-level address equals the
// user address and a kernel-level routine is a call on a kit thread.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/kit/backend.h"
#include "platform/kit/kit.h"

namespace varix::kit {

namespace {

class KitObject {
 public:
  virtual ~KitObject() = default;
};

// Starts `body` on a thread of its own, or gives nothing when the host has
// no thread to give: the kit reports that as its error code, since no
// exception may leave an operation.
template <typename Body>
std::optional<std::thread> StartThread(Body body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

class Event final : public KitObject {
 public:
  void Set() {
    std::lock_guard lock(mutex_);
    signaled_ = true;
    changed_.notify_one();
  }

  Error Wait(uint32_t timeout_ms) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return signaled_ || closed_; };
    if (timeout_ms == 0) {
      changed_.wait(lock, ready);
    } else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
      return KSERROR_TIMEOUT;
    }
    if (closed_) return KSERROR_CLOSED;
    signaled_ = false;
    return KS_OK;
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signaled_ = false;
  bool closed_ = false;
};

class CallBack final : public KitObject {
 public:
  CallBack(KSCallBackRoutine routine, void* args) : routine(routine), args(args) {}
  const KSCallBackRoutine routine;
  void* const args;
};

// A device interrupt: a dispatch thread that sleeps on the device's line
// and runs the callback, with the interrupt's lock held, when the line
// has been asserted anew or a simulation is pending. Whoever disables or
// removes the interrupt takes that lock, so once they return the callback
// is not running; the dispatch thread itself may do so from the callback.
class DeviceInterrupt final : public KitObject,
                              public std::enable_shared_from_this<DeviceInterrupt> {
 public:
  DeviceInterrupt(KSHandle handle, std::unique_ptr<InterruptSource> source,
                  std::shared_ptr<CallBack> callback)
      : handle_(handle), source_(std::move(source)), callback_(std::move(callback)) {}

  // Called with the objects' mutex held, which everyone who removes the
  // interrupt takes first: so thread_ is set before anyone looks at it.
  // False when the dispatch thread could not be started.
  bool Start() {
    std::optional<std::thread> thread = StartThread([self = shared_from_this()] { self->Run(); });
    if (!thread) return false;
    thread_ = std::move(*thread);
    return true;
  }

  void Enable(bool on) {
    Locked([&] { enabled_ = on; });
    if (on) source_->kick();
  }

  void Simulate() {
    Locked([&] { ++simulations_; });
    source_->kick();
  }

  void Remove() {
    Locked([&] { removed_ = true; });
    source_->kick();
    if (OnDispatcher()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  bool Uses(const CallBack* callback) const { return callback_.get() == callback; }

 private:
  bool OnDispatcher() const {
    return dispatcher_.load(std::memory_order_acquire) == std::this_thread::get_id();
  }

  template <typename F>
  void Locked(F change) {
    if (OnDispatcher()) {
      change();  // on the dispatch thread, inside the callback: the lock is held
      return;
    }
    std::lock_guard lock(mutex_);
    change();
  }

  void Run() {
    dispatcher_.store(std::this_thread::get_id(), std::memory_order_release);
    std::unique_lock lock(mutex_);
    while (!removed_) {
      const uint32_t generation = source_->generation();
      if (const Call call = TakeCall(); call != Call::None) {
        InterruptUserContext context{KS_INTERRUPT_CONTEXT, handle_, source_->irq(), 0};
        callback_->routine(callback_->args, &context);
        if (call == Call::Line) source_->served();
        continue;
      }
      lock.unlock();
      source_->wait(generation);
      lock.lock();
    }
  }

  enum class Call { None, Simulated, Line };

  // A pending simulation, or a line asserted since the last call; while
  // disabled both wait.
  Call TakeCall() {
    if (!enabled_) return Call::None;
    if (simulations_ > 0) {
      --simulations_;
      return Call::Simulated;
    }
    uint32_t changes = 0;
    if (!source_->asserted(&changes) || changes == handled_changes_) return Call::None;
    handled_changes_ = changes;
    return Call::Line;
  }

  const KSHandle handle_;
  const std::unique_ptr<InterruptSource> source_;
  const std::shared_ptr<CallBack> callback_;
  std::mutex mutex_;
  std::thread thread_;
  std::atomic<std::thread::id> dispatcher_{};
  bool enabled_ = true;
  bool removed_ = false;
  uint32_t simulations_ = 0;
  std::optional<uint32_t> handled_changes_;
};

struct Thread {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread::id id;
};

// Process-wide and never destroyed, like the driver.
struct Objects {
  std::mutex mutex;
  KSHandle next_handle = 1;
  std::map<KSHandle, std::shared_ptr<KitObject>> handles;
  std::map<void*, size_t> shared_memory;
  // Running threads by handle. A thread that ends gives its handle back by
  // itself, so threads that nobody removes leave nothing behind. Handles are
  // never reused.
  uintptr_t next_thread = 1;
  std::map<uintptr_t, std::shared_ptr<Thread>> threads;
};

Objects& TheObjects() {
  static Objects* objects = new Objects;
  return *objects;
}

// Both must be called with the objects' mutex held.
KSHandle NextHandle(Objects& objects) {
  KSHandle handle = objects.next_handle++;
  if (objects.next_handle == 0) objects.next_handle = 1;  // 0 is never a handle
  return handle;
}

KSHandle NewHandle(Objects& objects, std::shared_ptr<KitObject> object) {
  KSHandle handle = NextHandle(objects);
  objects.handles.emplace(handle, std::move(object));
  return handle;
}

template <typename T>
std::shared_ptr<T> Find(KSHandle handle) {
  Objects& objects = TheObjects();
  std::lock_guard lock(objects.mutex);
  auto it = objects.handles.find(handle);
  return it == objects.handles.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
}

// Takes the object out of the handle table; its users still holding it
// finish with it outside the table's lock.
template <typename T>
std::shared_ptr<T> Take(KSHandle handle) {
  Objects& objects = TheObjects();
  std::lock_guard lock(objects.mutex);
  auto it = objects.handles.find(handle);
  if (it == objects.handles.end()) return nullptr;
  auto object = std::dynamic_pointer_cast<T>(it->second);
  if (object != nullptr) objects.handles.erase(it);
  return object;
}

template <typename T, typename F>
Error WithObject(KSHandle handle, F action) {
  if (OpenBackend() == nullptr) return KSERROR_NOT_OPEN;
  std::shared_ptr<T> object = Find<T>(handle);
  if (object == nullptr) return KSERROR_OBJECT_NOT_FOUND;
  return action(*object);
}

}  // namespace

}  // namespace varix::kit

using varix::kit::CallBack;
using varix::kit::DeviceInterrupt;
using varix::kit::Event;
using varix::kit::OpenBackend;
using varix::kit::TheObjects;

Error KS_createSharedMem(void** user, void** kernel, const char* name, uint32_t size,
                         uint32_t flags) {
  if (OpenBackend() == nullptr) return KSERROR_NOT_OPEN;
  if (user == nullptr || size == 0) return KSERROR_BAD_PARAMETER;
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return KSERROR_NO_MEMORY;
  {
    std::lock_guard lock(TheObjects().mutex);
    TheObjects().shared_memory.emplace(memory, size);
  }
  *user = memory;
  if (kernel != nullptr) *kernel = memory;
  return KS_OK;
}

Error KS_freeSharedMem(void* user) {
  if (OpenBackend() == nullptr) return KSERROR_NOT_OPEN;
  auto& objects = TheObjects();
  std::lock_guard lock(objects.mutex);
  auto it = objects.shared_memory.find(user);
  if (it == objects.shared_memory.end()) return KSERROR_OBJECT_NOT_FOUND;
  munmap(it->first, it->second);
  objects.shared_memory.erase(it);
  return KS_OK;
}

Error KS_createEvent(KSHandle* handle, const char* name, uint32_t flags) {
  if (OpenBackend() == nullptr) return KSERROR_NOT_OPEN;
  if (handle == nullptr) return KSERROR_BAD_PARAMETER;
  std::lock_guard lock(TheObjects().mutex);
  *handle = varix::kit::NewHandle(TheObjects(), std::make_shared<Event>());
  return KS_OK;
}

Error KS_setEvent(KSHandle handle) {
  return varix::kit::WithObject<Event>(handle, [](Event& event) {
    event.Set();
    return KS_OK;
  });
}

Error KS_waitForEvent(KSHandle handle, uint32_t flags, uint32_t timeout) {
  return varix::kit::WithObject<Event>(handle, [&](Event& event) { return event.Wait(timeout); });
}

Error KS_closeEvent(KSHandle handle) {
  if (OpenBackend() == nullptr) return KSERROR_NOT_OPEN;
  std::shared_ptr<Event> event = varix::kit::Take<Event>(handle);
  if (event == nullptr) return KSERROR_OBJECT_NOT_FOUND;
  event->Close();
  return KS_OK;
}

Error KS_createCallBack(KSHandle* handle, KSCallBackRoutine routine, void* pArgs,
                        uint32_t flags, uint32_t priority) {
  if (OpenBackend() == nullptr) return KSERROR_NOT_OPEN;
  if (handle == nullptr || routine == nullptr) return KSERROR_BAD_PARAMETER;
  std::lock_guard lock(TheObjects().mutex);
  *handle = varix::kit::NewHandle(TheObjects(), std::make_shared<CallBack>(routine, pArgs));
  return KS_OK;
}

Error KS_removeCallBack(KSHandle handle) {
  if (OpenBackend() == nullptr) return KSERROR_NOT_OPEN;
  auto& objects = TheObjects();
  std::lock_guard lock(objects.mutex);
  auto it = objects.handles.find(handle);
  auto* callback = it == objects.handles.end() ? nullptr : dynamic_cast<CallBack*>(it->second.get());
  if (callback == nullptr) return KSERROR_OBJECT_NOT_FOUND;
  for (const auto& [other, object] : objects.handles) {
    auto* interrupt = dynamic_cast<DeviceInterrupt*>(object.get());
    if (interrupt != nullptr && interrupt->Uses(callback)) return KSERROR_BUSY;
  }
  objects.handles.erase(it);
  return KS_OK;
}

Error KS_createDeviceInterrupt(KSHandle* handle, KSResourceInfoEx* info, KSHandle callBack,
                               uint32_t flags) {
  varix::kit::Backend* backend = OpenBackend();
  if (backend == nullptr) return KSERROR_NOT_OPEN;
  if (handle == nullptr || info == nullptr) return KSERROR_BAD_PARAMETER;
  std::shared_ptr<CallBack> callback = varix::kit::Find<CallBack>(callBack);
  if (callback == nullptr) return KSERROR_OBJECT_NOT_FOUND;
  std::unique_ptr<varix::kit::InterruptSource> source;
  if (Error error = backend->open_interrupt(*info, &source); error != KS_OK) return error;

  // The handle is written before the dispatch thread starts, so that the
  // first call of the callback can already recognise it.
  auto& objects = TheObjects();
  std::lock_guard lock(objects.mutex);
  const KSHandle new_handle = varix::kit::NextHandle(objects);
  auto interrupt = std::make_shared<DeviceInterrupt>(new_handle, std::move(source), callback);
  objects.handles.emplace(new_handle, interrupt);
  *handle = new_handle;
  if (!interrupt->Start()) {
    // Without its dispatch thread there is no interrupt.
    objects.handles.erase(new_handle);
    *handle = 0;
    return KSERROR_SYSTEM;
  }
  return KS_OK;
}

Error KS_enableInterrupt(KSHandle handle) {
  return varix::kit::WithObject<DeviceInterrupt>(handle, [](DeviceInterrupt& interrupt) {
    interrupt.Enable(true);
    return KS_OK;
  });
}

Error KS_disableInterrupt(KSHandle handle) {
  return varix::kit::WithObject<DeviceInterrupt>(handle, [](DeviceInterrupt& interrupt) {
    interrupt.Enable(false);
    return KS_OK;
  });
}

Error KS_simulateInterrupt(KSHandle handle) {
  return varix::kit::WithObject<DeviceInterrupt>(handle, [](DeviceInterrupt& interrupt) {
    interrupt.Simulate();
    return KS_OK;
  });
}

Error KS_removeInterrupt(KSHandle handle) {
  if (OpenBackend() == nullptr) return KSERROR_NOT_OPEN;
  std::shared_ptr<DeviceInterrupt> interrupt = varix::kit::Take<DeviceInterrupt>(handle);
  if (interrupt == nullptr) return KSERROR_OBJECT_NOT_FOUND;
  interrupt->Remove();
  return KS_OK;
}

Error KS_createThread(KSThreadRoutine routine, void* pArgs, HANDLE* handle) {
  if (OpenBackend() == nullptr) return KSERROR_NOT_OPEN;
  if (routine == nullptr) return KSERROR_BAD_PARAMETER;
  auto& objects = TheObjects();
  auto record = std::make_shared<varix::kit::Thread>();
  std::unique_lock record_lock(record->mutex);  // until the handle is known
  const uintptr_t id = [&] {
    std::lock_guard lock(objects.mutex);
    const uintptr_t id = objects.next_thread++;
    objects.threads.emplace(id, record);
    return id;
  }();
  auto body = [record, routine, pArgs, id, &objects] {
    { std::lock_guard started(record->mutex); }
    routine(pArgs);
    {
      std::lock_guard lock(objects.mutex);
      objects.threads.erase(id);
    }
    std::lock_guard lock(record->mutex);
    record->done = true;
    record->finished.notify_all();
  };
  std::optional<std::thread> thread = varix::kit::StartThread(std::move(body));
  if (!thread) {
    std::lock_guard lock(objects.mutex);
    objects.threads.erase(id);
    return KSERROR_SYSTEM;
  }
  record->id = thread->get_id();
  thread->detach();
  if (handle != nullptr) *handle = reinterpret_cast<HANDLE>(id);
  return KS_OK;
}

// The host's scheduler serves both backends. The kit's priorities 1 to 255
// are SCHED_FIFO priorities as they stand up to the host's highest (99 on
// Linux), which the values above it share: the interrupt path's 30 is
// SCHED_FIFO 30, and an RLIMIT_RTPRIO of 30 grants it.
Error KS_setThreadPrio(uint32_t priority) {
  if (OpenBackend() == nullptr) return KSERROR_NOT_OPEN;
  if (priority < 1 || priority > 255) return KSERROR_BAD_PARAMETER;
  sched_param param{};
  param.sched_priority = std::min(static_cast<int>(priority), sched_get_priority_max(SCHED_FIFO));
  const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (error == 0) return KS_OK;
  if (error != EPERM) return KSERROR_SYSTEM;
  varix::kit::Note("real-time priority SCHED_FIFO " + std::to_string(param.sched_priority) +
                   " refused: it needs an RLIMIT_RTPRIO of at least " +
                   std::to_string(param.sched_priority) +
                   " (ulimit -r, rtprio in limits.conf) or CAP_SYS_NICE; the thread keeps its "
                   "scheduling");
  return KSERROR_NOT_PERMITTED;
}

Error KS_removeThread(HANDLE handle) {
  if (OpenBackend() == nullptr) return KSERROR_NOT_OPEN;
  auto& objects = TheObjects();
  const auto id = reinterpret_cast<uintptr_t>(handle);
  std::shared_ptr<varix::kit::Thread> record;
  {
    std::lock_guard lock(objects.mutex);
    auto it = objects.threads.find(id);
    if (it == objects.threads.end()) {
      // A handle that was given out and is no longer running has ended: its
      // removal succeeds however often it is asked for.
      return id != 0 && id < objects.next_thread ? KS_OK : KSERROR_OBJECT_NOT_FOUND;
    }
    record = it->second;
  }
  {
    std::unique_lock lock(record->mutex);
    if (record->id == std::this_thread::get_id()) return KSERROR_BUSY;
    if (!record->finished.wait_for(lock, std::chrono::seconds(1), [&] { return record->done; })) {
      return KSERROR_BUSY;
    }
  }
  std::lock_guard lock(objects.mutex);
  objects.threads.erase(id);
  return KS_OK;
}
