/* The call order of an application: start the controller (card search,
 * link check, system file, every axis's parameters), write an axis value
 * and read it back, close.
 *
 *   varix-plain [SYSTEM_FILE]     default: system.dat beside the program
 */
#include "example.h"

#include <stdio.h>

#include "varix/varix.h"

int main(int argc, char** argv) {
  char system_file[PATH_MAX];
  if (example_file(argc, argv, "system.dat", system_file) == NULL) return 2;

  /* Start-up works on the selected card, card 0 unless CardSelect chose
   * another, and sends the system file only when the card has none. */
  TSRP axes[VARIX_MAX_AXES];
  TOSI tosi;
  int board = 0;
  int cards = 0;
  const int result = InitQuorSystem4(axes, &tosi, 0, system_file, &board, &cards);
  if (result != 0) {
    report_startup_failure("varix-plain", system_file, result);
    QuorClose();
    return 1;
  }
  printf("%s: %d axes, board type %d, %d card(s) found\n", tosi.revision, tosi.Number_Axis,
         board, cards);

  /* Most writes are only posted; the read that follows is the next command,
   * which the card answers once it has taken the write. */
  TSRP axis = axes[0];
  const double written = axis.jac + 250.0;
  axis.jac = written;
  wrjac(&axis);
  axis.jac = 0.0;
  rdjac(&axis);
  printf("axis %d: jog acceleration %.3f written, %.3f read back\n", axis.an, written, axis.jac);

  QuorClose();
  return axis.jac == written ? 0 : 1;
}
