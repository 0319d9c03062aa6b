// The window's folder may use Qt Widgets.
#include <QDialog>
