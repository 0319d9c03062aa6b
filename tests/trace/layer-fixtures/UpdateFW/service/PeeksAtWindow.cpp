// Takes the file name from the window instead of being told it.
#include "DialogSurface.h"

std::string FileName(DialogSurface& surface) {
    return surface.GetControlText(1001);
}
