#include "shell/desktop/run.hpp"

int main() {
    quillmere::main();
}
