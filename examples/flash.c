/* Programming a card's flash with an image: describe the flash that the
 * card carries, program the image into it, and verify the flash against the
 * image. The card's processor must leave the flash alone meanwhile, so the
 * example stops the operating system and resets the processor into its boot
 * monitor first, as a boot does. Only GT-64115 cards carry a flash.
 *
 *   varix-flash [IMAGE]     default: sim-os.elf beside the program
 */
#include "example.h"

#include <stdio.h>

#include "varix/varix.h"

/* The loader, the flash driver and the boot command write their account
 * here; each load starts it afresh. */
static char messages[VARIX_MSGBUFFER_SIZE];

/* The image load entry takes a command line: the boot command's program
 * name, its options and the image. -f flashes; with -y it loads no segment,
 * so that it only identifies and describes the flash; with -c it compares
 * the flash with the image instead of writing. */
static int load(const char* options, char* image) {
  char program[] = "PCIBOOT";
  char flags[8];
  snprintf(flags, sizeof flags, "%s", options);
  char* argv[] = {program, flags, image, NULL};
  const int result = qv_ElfFileLoad(0, 3, argv, messages);
  if (result != BOOT_OK)
    fprintf(stderr, "%s\nvarix-flash: PCIBOOT %s failed (code %d)\n", messages, options, result);
  return result;
}

int main(int argc, char** argv) {
  char image[PATH_MAX];
  if (example_file(argc, argv, "sim-os.elf", image) == NULL) return 2;

  /* Start-up finds and maps the card; whether its system answers does not
   * matter here, as it is stopped next. */
  TOSI tosi;
  const int started = quorinit(&tosi);
  if (started != 0 && started != 32) {
    report_startup_failure("varix-flash", NULL, started);
    QuorClose();
    return 1;
  }
  if (qv_GetPciBridgeType(0) != GT64115Bridge) {
    fprintf(stderr, "varix-flash: card 0 has no flash (not a GT-64115 card)\n");
    QuorClose();
    return 1;
  }
  qvMXI_OpCodeToLinkMTX(0, STOPORVEX);
  qv_LocalCpuSoftReset(0);

  int result = load("-fy", image);
  if (result == BOOT_OK) {
    printf("%s\n", messages);
    result = load("-f", image);
  }
  if (result == BOOT_OK) {
    printf("Programmed %s.\n", image);
    result = load("-fc", image);
  }
  if (result == BOOT_OK) printf("Verified: the flash holds the image.\n");
  QuorClose();
  return result == BOOT_OK ? 0 : 1;
}
