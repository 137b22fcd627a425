// The library's side of the host scanner buffer that the library's unload
// releases (SendReqScannerBuffer itself is in varix/physmem.h).
#pragma once

namespace varix::controller {

// Frees the library's own scanner buffer, if it allocated one, through the
// kit. The kit frees only while its driver is open: one that is closed by
// then is opened for the free and closed again.
void FreeScannerBuffer();

// The user address of the library's own scanner buffer; null while it has
// none (the service's buffer is used, or nothing was allocated yet).
void* OwnScannerBuffer();

}  // namespace varix::controller

// Counts this process out of the scanner service's block, when it counted
// itself in, and releases the mapping; safe when nothing is mapped. The
// physical address in use stays known.
void CleanServiceData();
