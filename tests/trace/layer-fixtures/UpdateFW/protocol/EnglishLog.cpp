// Logs its own words.
#include "Resource.h"
