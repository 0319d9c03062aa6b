// A message box outside the windows' folders.
#include <QMessageBox>
