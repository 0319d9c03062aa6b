// Nothing wrong here.
#include <cstdint>
