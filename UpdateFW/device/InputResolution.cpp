// Video input and resolution lists.
#include "USB3Dlg.h"

namespace qzn {

void CUSB3Dlg::FillSelectionLists() {}

}  // namespace qzn
