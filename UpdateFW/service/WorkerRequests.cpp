// The request kinds and the procedures that carry them out on the worker.
#include "service/Configurator.h"

namespace qzn {

int32_t Configurator::CarryOutRequest(WorkerRequest kind) {
    switch (kind) {
        // Firmware and FPGA update.
        case UpdateUsbFirmware:
            return DoUpdateUsbFirmware();
        case ProgramFpga:
            return DoProgramFpga();
        case UploadFpga:
            return DoUploadFpga();
        // The HID requests; each exchanges nothing without an open HID handle.
        case SetInput:
            return HidSetSelect(0x07);
        case SetResolution:
            return HidSetSelect(0x08);
        case ReadI2c:
        case ReadLmh0394:
        case ReadCamera:
            return HidRegisterRead(kind);
        case WriteI2c:
        case WriteLmh0394:
        case WriteCamera:
            return HidRegisterWrite(kind);
        case QueryVideoStatus:
            return HidQueryVideoStatus();
        default:
            return ResultFailed;
    }
}

}  // namespace qzn
