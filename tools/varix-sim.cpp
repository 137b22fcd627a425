// varix-sim: runs a simulated machine under a name, so that several
// processes can drive its cards (VARIX_SIM=attach:NAME). The cards' software
// runs here; the attached processes share the machine's state.
//
//   varix-sim --name NAME 'gt64115;tx49,os=monitor'
//   pid=$(varix-sim --detach --name NAME gt64115)
//
// In the foreground, one line on standard output says when the machine is
// ready. With --detach the machine runs in a process of its own, and the
// command returns once it is ready, printing that process's id. SIGINT,
// SIGTERM, SIGHUP or SIGQUIT stops the cards' software and removes the
// machine's shared state. A varix-sim that ends otherwise (killed, crashed)
// leaves the state behind: processes then refuse to attach to it, and the
// next varix-sim of that name replaces it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "sim/description.h"
#include "sim/firmware/firmware.h"
#include "sim/machine.h"

namespace {

using varix::sim::Machine;
using varix::sim::firmware::Firmware;

constexpr int kUsageError = 2;
constexpr int kMachineError = 1;

constexpr char kUsage[] =
    "usage: varix-sim [--detach] --name NAME DESCRIPTION\n"
    "       varix-sim --help | --version\n"
    "Runs a simulated machine that processes attach to with VARIX_SIM=attach:NAME.\n"
    "  --name NAME  1 to 64 letters, digits, '_', '-' or '.'\n"
    "  DESCRIPTION  the cards, as VARIX_SIM gives them, e.g. 'gt64115;tx49,os=monitor'\n"
    "  --detach     run in the background; return once the machine is ready and\n"
    "               print the id of the process that runs it\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "SIGINT, SIGTERM, SIGHUP or SIGQUIT stops the machine and removes it.\n";

int Usage(const std::string& message) {
  if (!message.empty()) std::fprintf(stderr, "varix-sim: %s\n", message.c_str());
  std::fputs(kUsage, stderr);
  return kUsageError;
}

struct Arguments {
  std::string name;
  std::string description;
  bool detach = false;
  bool help = false;
  bool version = false;
};

// What is wrong with the command line; empty when nothing is.
std::string Parse(int argc, char** argv, Arguments* out) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--name") {
      if (++i == argc) return "--name needs a value";
      out->name = argv[i];
    } else if (arg.starts_with("--name=")) {
      out->name = arg.substr(7);
    } else if (arg == "--detach") {
      out->detach = true;
    } else if (arg == "--help" || arg == "-h") {
      out->help = true;
    } else if (arg == "--version") {
      out->version = true;
    } else if (arg.starts_with("-")) {
      return "unknown option '" + std::string(arg) + "'";
    } else if (out->description.empty()) {
      out->description = arg;
    } else {
      return "more than one description";
    }
  }
  if (out->help || out->version) return {};
  if (out->name.empty()) return "no --name given";
  if (out->description.empty()) return "no machine description given";
  return {};
}

// With --detach the command's process waits on a pipe for the machine's
// process: one byte when the machine is ready, nothing (the end of the
// pipe) when it failed, having said why on standard error.
class Detached {
 public:
  // Returns in the machine's process only; the command's process exits
  // here, with the machine's process id on standard output once it is
  // ready, or with the failure's code.
  void Split() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
      std::perror("varix-sim: pipe");
      std::exit(kMachineError);
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
      std::perror("varix-sim: fork");
      std::exit(kMachineError);
    }
    if (child == 0) {
      close(ready[0]);
      ready_ = ready[1];
      setsid();  // out of the caller's session: its terminal's signals are not the machine's
      return;
    }
    close(ready[1]);
    char byte = 0;
    ssize_t n;
    while ((n = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) {
      std::printf("%d\n", static_cast<int>(child));
      std::exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : kMachineError);
  }

  // In the machine's process, once the machine is ready: its standard
  // streams leave the caller's (a caller that reads the output to its end
  // must not wait for the machine), and the caller is told.
  void Ready() {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null, stream);
      close(null);
    }
    const char byte = 1;
    static_cast<void>(write(ready_, &byte, 1));
    close(ready_);
  }

 private:
  int ready_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  if (const std::string problem = Parse(argc, argv, &args); !problem.empty()) return Usage(problem);
  if (args.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.version) {
    std::printf("varix-sim %s\n", VARIX_VERSION_TEXT);
    return 0;
  }
  // The name becomes part of a shared-memory object's name.
  if (!varix::sim::IsValidMachineName(args.name)) {
    std::fprintf(stderr, "varix-sim: '%s' is not a machine name\n", args.name.c_str());
    return Usage({});
  }
  varix::sim::MachineDescription description;
  std::string error;
  if (!varix::sim::ParseDescription(args.description, &description, &error)) {
    std::fprintf(stderr, "varix-sim: %s\n", error.c_str());
    return kUsageError;
  }
  if (!description.attach.empty() || description.cards.empty()) {
    std::fprintf(stderr, "varix-sim: the description must list the machine's cards\n");
    return kUsageError;
  }

  // Before any thread starts: a fork copies only the thread that calls it.
  Detached detached;
  if (args.detach) detached.Split();

  // Block the stop signals before any thread starts, so that every thread
  // inherits the mask and only sigwait below takes them. A reader that has
  // closed standard output before the ready line does not end the machine.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stop_signals, stop);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The cards' software powers on before the machine is announced, so a
  // process that attaches finds the cards as they are after power-on.
  std::unique_ptr<Firmware> firmware;
  std::unique_ptr<Machine> machine =
      Machine::Create(description.cards, args.name, &error,
                      [&](Machine& built) { firmware = std::make_unique<Firmware>(built); });
  if (machine == nullptr) {
    std::fprintf(stderr, "varix-sim: %s\n", error.c_str());
    return kMachineError;
  }
  if (args.detach) {
    detached.Ready();
  } else {
    std::printf("varix-sim: machine '%s' ready with %zu card%s (VARIX_SIM=attach:%s)\n",
                args.name.c_str(), machine->card_count(), machine->card_count() == 1 ? "" : "s",
                args.name.c_str());
    std::fflush(stdout);
  }
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  firmware.reset();
  Machine::Remove(args.name);
  std::fprintf(stderr, "varix-sim: machine '%s' removed (%s)\n", args.name.c_str(),
               strsignal(signal_number));
  return 0;
}
