#include "backend/app_main/shell.hpp"

int main(int argc, char** argv) {
    return wandrel::shell::run_shell(argc, argv);
}
