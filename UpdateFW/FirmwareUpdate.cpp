// USB controller firmware update and the boot programmer's re-enumeration step.
#include "USB3Dlg.h"

namespace qzn {

void CUSB3Dlg::OnTimer(int /*id*/) {}

}  // namespace qzn
