#pragma once

// The program: start-up, then the desktop's event loop until Quit. Never returns: the process ends with
// exit status 0 after Quit and 101 when start-up stops.
namespace shell::desktop {

[[noreturn]] void run();

}  // namespace shell::desktop

namespace quillmere {

[[noreturn]] void main();

}  // namespace quillmere
