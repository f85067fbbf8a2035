#include "gtk/application_shell.h"

int main(int argc, char** argv) { return corvane::run_application_shell(argc, argv); }
