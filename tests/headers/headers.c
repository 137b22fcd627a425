/* An application's view of the library in C: the one header, its records
 * and its prototypes. */
#include "varix/varix.h"

int varix_headers_c(void);

int varix_headers_c(void) {
  TSRP axes[VARIX_MAX_AXES];
  axes[0].an = 0;
  return InitQuorSystem(axes) + (int)sizeof(MXIDEV);
}
