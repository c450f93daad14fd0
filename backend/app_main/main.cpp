#include "backend/app_main/shell.hpp"
#include "backend/common/log.hpp"

int main(int argc, char** argv) {
    wandrel::logging::threshold_from_environment();
    return wandrel::shell::run_shell(argc, argv);
}
