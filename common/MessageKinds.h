// A message box as a service asks for it: its icon, its buttons and the answer.
#pragma once

namespace qzn {

enum class MsgIcon { None, Information, Warning, Error, Question };
enum class MsgButtons { Ok, OkCancel, YesNo };
enum class MsgAnswer { Ok, Cancel, Yes, No };

}  // namespace qzn
