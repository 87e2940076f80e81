// Which system the program runs under: plain DOS, a Windows 95/98 DOS box,
// or the DOS emulation of Windows NT, where it refuses to run.
#pragma once

#include "frame/text.h"

namespace frame {

using SystemText = Text<16>;

// True when the program may go on, with "DOS 7.10" and "WINDOWS 4.10" (empty
// under plain DOS) filled in; false after the Windows NT message, both texts
// left as they were.
bool CheckOperatingSystem(SystemText& dosText, SystemText& windowsText);

}  // namespace frame
