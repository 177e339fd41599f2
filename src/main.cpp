/*
 * Hands the process's arguments to app::main and returns its exit status.
 */
#include "app.h"

int main(int argc, char** argv) {
    return app::main(argc, argv);
}
