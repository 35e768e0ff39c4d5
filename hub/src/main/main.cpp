#include "main/shell.hpp"

int main(int argc, char** argv) { return device_manager::run_hub(argc, argv); }
