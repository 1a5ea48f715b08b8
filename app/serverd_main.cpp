// The headless Zarvel server: it links no window library.

#include "program.h"

int main(int argc, char* argv[]) {
    return zarvel::runProgram(argc, argv, QStringLiteral("zarvel-serverd"), nullptr);
}
