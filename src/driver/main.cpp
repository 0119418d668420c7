// The stub's entry: the whole run, ended through sys_exit so that the exit hooks run.
#include "driver/driver.h"
#include "platform/platform.h"

int main(int argc, char** argv) { vez::sys_exit(vez::run(argc, argv)); }
