#include "shell/desktop/run.hpp"

// Read by UndefinedBehaviorSanitizer in checked builds; unused otherwise.
extern "C" const char* __ubsan_default_options() {
    return "suppressions=" QM_UBSAN_SUPPRESSIONS;
}

int main() {
    quillmere::main();
}
