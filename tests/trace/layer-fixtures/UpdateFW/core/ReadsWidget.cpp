// Reads the device list's selection back from the window.
int Selected(Surface& surface) {
    return surface.ListGetSelection(1015);
}
