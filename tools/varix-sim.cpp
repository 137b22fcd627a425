// varix-sim: runs a simulated machine under a name, so that several
// processes can drive its cards (VARIX_SIM=attach:NAME). The cards' software
// runs here; the attached processes share the machine's state.
//
//   varix-sim --name NAME 'gt64115;tx49,os=monitor'
//
// One line on standard output says when the machine is ready. SIGINT,
// SIGTERM, SIGHUP or SIGQUIT stops the cards' software and removes the
// machine's shared state. A varix-sim that ends otherwise (killed, crashed)
// leaves the state behind: processes then refuse to attach to it, and the
// next varix-sim of that name replaces it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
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

int Usage(const char* message) {
  if (message != nullptr) std::fprintf(stderr, "varix-sim: %s\n", message);
  std::fprintf(
      stderr,
      "usage: varix-sim --name NAME DESCRIPTION\n"
      "  NAME         1 to 64 letters, digits, '_', '-' or '.'\n"
      "  DESCRIPTION  the cards, as VARIX_SIM gives them, e.g. 'gt64115;tx49,os=monitor'\n");
  return kUsageError;
}

struct Arguments {
  std::string name;
  std::string description;
};

const char* Parse(int argc, char** argv, Arguments* out) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--name") {
      if (++i == argc) return "--name needs a value";
      out->name = argv[i];
    } else if (arg.starts_with("--name=")) {
      out->name = arg.substr(7);
    } else if (arg.starts_with("-")) {
      return "unknown option";
    } else if (out->description.empty()) {
      out->description = arg;
    } else {
      return "more than one description";
    }
  }
  if (out->name.empty()) return "no --name given";
  if (out->description.empty()) return "no machine description given";
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  if (const char* problem = Parse(argc, argv, &args)) return Usage(problem);
  // The name becomes part of a shared-memory object's name.
  if (!varix::sim::IsValidMachineName(args.name)) {
    std::fprintf(stderr, "varix-sim: '%s' is not a machine name\n", args.name.c_str());
    return Usage(nullptr);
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
  std::printf("varix-sim: machine '%s' ready with %zu card%s (VARIX_SIM=attach:%s)\n",
              args.name.c_str(), machine->card_count(), machine->card_count() == 1 ? "" : "s",
              args.name.c_str());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  firmware.reset();
  Machine::Remove(args.name);
  std::fprintf(stderr, "varix-sim: machine '%s' removed (%s)\n", args.name.c_str(),
               strsignal(signal_number));
  return 0;
}
