// The product that the relaunch tests start again: prints its process id and
// every argument it received, one a line, so the test can see that the
// updater's process was replaced and with which argument vector.

#include <unistd.h>

#include <cstdio>

int main(int argc, char* argv[])
{
    std::printf("pid %ld\n", static_cast<long>(getpid()));
    for (int i = 0; i < argc; ++i)
        std::printf("argv[%d]=%s\n", i, argv[i]);
    return 0;
}
