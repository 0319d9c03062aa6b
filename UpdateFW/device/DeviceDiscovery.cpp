// Device discovery and selection: the device list and opening its entries.
#include "USB3Dlg.h"

namespace qzn {

// Discovery over the two vendor routes and HID is not built yet: no device.
int32_t CUSB3Dlg::EnumerateDevices() { return 0; }

void CUSB3Dlg::OpenSelectedDevice() {}

}  // namespace qzn
