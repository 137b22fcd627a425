/* Booting a card's operating system through its boot monitor. Start-up
 * finds the card; when its system does not answer (code 32) the card needs
 * a boot: the boot stops the card, resets its processor into the boot
 * monitor, loads the image into card RAM and types the monitor's start
 * command. A second start-up then shows that the system answers.
 *
 *   varix-boot [IMAGE]     default: sim-os.elf beside the program
 *
 * On the simulated machine, a card that waits in its monitor:
 *   VARIX_SIM=gt64115,os=monitor varix-boot
 */
#include "example.h"

#include <stdio.h>

#include "varix/varix.h"

int main(int argc, char** argv) {
  char image[PATH_MAX];
  if (example_file(argc, argv, "sim-os.elf", image) == NULL) return 2;

  TOSI tosi;
  int result = quorinit(&tosi);
  if (result == 0) {
    printf("The card runs %s; booting it afresh.\n", tosi.revision);
  } else if (result == 32) {
    printf("The card's operating system does not answer; booting it.\n");
  } else {
    report_startup_failure("varix-boot", NULL, result);
    QuorClose();
    return 1;
  }

  /* The loader and the monitor write their account into the buffer. Start-up
   * worked on the selected card, card 0. */
  static char messages[VARIX_MSGBUFFER_SIZE];
  result = qvMXI_BootFile(0, image, messages);
  printf("%s\n", messages);
  if (result != BOOT_OK) {
    fprintf(stderr, "varix-boot: the boot failed (code %d)\n", result);
    BootErrorReport(image, result);
    QuorClose();
    return 1;
  }

  /* The boot returns once the start command is written; only the link
   * check of a start-up tells whether the system came up. */
  result = quorinit(&tosi);
  if (result != 0) {
    report_startup_failure("varix-boot", NULL, result);
    QuorClose();
    return 1;
  }
  printf("Booted: the card runs %s with %d axes.\n", tosi.revision, tosi.Number_Axis);
  QuorClose();
  return 0;
}
