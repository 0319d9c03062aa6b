// How a frame's rows lie in memory: the capture interface hands frames
// bottom-up, the viewer's ring holds them top-down (as the window draws them).
#pragma once

namespace qzn::record {

enum class RowOrder { BottomUp, TopDown };

}  // namespace qzn::record
