// The register communication dialog's controller: reads and writes registers
// of an I2C chip, the LMH0394 or the camera through the main window's worker.
// It works through the dialog's own DialogSurface (the Qt register dialog, or
// a fake in tests); the main window's request record is written directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DialogSurface.h"
#include "Dispatcher.h"
#include "USB3Dlg.h"

namespace qzn {

enum CommTarget : int32_t { TargetI2c = 1, TargetLmh0394 = 2, TargetCamera = 3 };

enum RegisterOp : int32_t {
    RegReadI2c = 0,
    RegWriteI2c = 1,
    RegReadLmh0394 = 2,
    RegWriteLmh0394 = 3,
    RegReadCamera = 4,
    RegWriteCamera = 5,
};

// At most this many bytes are read or written by one access.
constexpr int32_t MAX_REGISTER_BYTES = 32;

// The register dialog's fields as typed.
struct RegisterFieldTexts {
    std::string deviceAddress;
    std::string registerAddress;
    std::string byteCount;
    std::string writeData;
};

// The request the fields ask for; the text of the warning box when they ask
// for none (a field that is no number or too large for its width, a count
// outside 1-32, no bytes or too many to write), else empty.
std::string BuildRegisterRequest(CommTarget target, bool read, const RegisterFieldTexts& texts,
                                 RegisterRequest& request);
// Read bytes as the dialog shows them: "0x12 0x34 ".
std::string FormatRegisterBytes(const std::vector<uint8_t>& bytes);

class CDlgCommunication : public RegisterResultSink {
  public:
    // Registers itself as the main window's m_commDialog for its lifetime.
    CDlgCommunication(CUSB3Dlg& mainDlg, CommTarget target, DialogSurface& surface);
    ~CDlgCommunication() override;
    CDlgCommunication(const CDlgCommunication&) = delete;
    CDlgCommunication& operator=(const CDlgCommunication&) = delete;

    // Fills the fields and sets the caption (control IDD_COMMUNICATION).
    void OnInitDialog();
    void OnBnClickedRead();
    void OnBnClickedWrite();
    // WM_REGISTER_RESULT: wParam 0 after a read, 1 after a write.
    int32_t OnRegisterResult(int32_t wParam, int32_t lParam);
    void PostRegisterResult(int32_t wParam, int32_t lParam) override;

    CommTarget Target() const { return m_target; }
    const char* Title() const;

    CUSB3Dlg* m_pMainDlg;
    CommTarget m_target;

  private:
    void Request(bool read);

    DialogSurface& m_surface;
    AliveToken m_alive;
};

}  // namespace qzn
