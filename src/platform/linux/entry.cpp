/*
 * Process entry point: passes argc and argv to framewarden_main and returns its status.
 */
#include "platform/entry.h"

int main(int argc, char** argv) {
    return framewarden_main(argc, argv);
}
