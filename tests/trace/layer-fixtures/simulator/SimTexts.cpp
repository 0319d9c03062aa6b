// Takes the edge's words.
#include "service/ProtocolTexts.h"
