// Step 4 of the worker: the request kinds and the procedures that carry them out.
#include "USB3Dlg.h"

namespace qzn {

int32_t CUSB3Dlg::CarryOutRequest(WorkerRequest kind) {
    switch (kind) {
        case SetInput:
        case SetResolution:
        case ReadI2c:
        case WriteI2c:
        case ReadLmh0394:
        case WriteLmh0394:
        case ReadCamera:
        case WriteCamera:
        case QueryVideoStatus:
            // The HID requests exchange nothing without an open HID handle.
            if (!m_hidHandle) return ResultSuccess;
            return ResultFailed;  // procedures not built yet
        default:
            return ResultFailed;
    }
}

}  // namespace qzn
