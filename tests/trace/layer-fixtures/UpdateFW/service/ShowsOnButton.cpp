// Names the window's button itself instead of telling its client an event.
#include "WindowResources.h"

int UpdateButton() {
    return qzn::res::IDC_USB_UPDATE;
}
