// An application's view of the library in C++: the one header, its records
// and its prototypes with C linkage.
#include "varix/varix.h"

int varix_headers_cxx();

int varix_headers_cxx() {
  TSRP axes[VARIX_MAX_AXES];
  axes[0].an = 0;
  return InitQuorSystem(axes) + static_cast<int>(sizeof(MXIDEV));
}
