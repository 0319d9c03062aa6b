// The start shared by the worker's operations of service/WorkerOperations.h:
// the device choice, the busy rule, the opening of the entry, the marquee and
// the hand-over; the operation says what it refuses in between.
#include "service/Configurator.h"
#include "service/RegisterFields.h"
#include "service/ServiceTexts.h"
#include "service/WorkerOperation.h"
#include "service/WorkerOperations.h"

namespace qzn {

using namespace texts;

bool Configurator::RefuseAs(const StartRefusal& refusal) {
    if (refusal.text.empty()) return Refused(refusal.reason);
    return Refuse(refusal.reason, refusal.text, refusal.icon);
}

bool Configurator::StartWorkerOperation(const WorkerOperation& operation) {
    if (const StartRefusal refusal = operation.ArgumentsRefusal()) return RefuseAs(refusal);
    const DeviceEntry* device = m_devices.Selected();
    if (device == nullptr)
        return Refuse(Refusal::NoDevice, IDS_SELECT_DEVICE, MsgIcon::Information);
    const uint32_t tag = device->Tag();
    if (m_deviceCount <= 0) return Refused(Refusal::NoDevice);
    if (const StartRefusal refusal = operation.ChoiceRefusal()) return RefuseAs(refusal);
    // The lists and the dialog are disabled during a request, but a choice may
    // still arrive before its completion has been handled; the running request
    // keeps its device and record.
    if (RefuseWhileBusy()) return false;
    if (const StartRefusal refusal = operation.EntryRefusal(tag, false)) return RefuseAs(refusal);
    if (!OpenOrRefuse(m_devices.selected, tag, NoBootLoaderTold::Box)) return false;
    if (const StartRefusal refusal = operation.EntryRefusal(tag, true)) return RefuseAs(refusal);
    PrepareProgressMarquee();
    AppendLog(operation.StartLine());
    StartRequest(operation.Request());
    return true;
}

int32_t Configurator::OnRegisterRequest(int32_t op, int32_t count) {
    // Without fields the addresses are 0 and a write sends no bytes.
    RegisterRequest request;
    request.op = op;
    request.count = count;
    StartWorkerOperation(RegisterAccess(std::move(request)));
    return 0;
}

}  // namespace qzn
