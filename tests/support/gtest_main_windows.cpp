// The tests' main on Windows: standard output in binary mode, so that test
// listings end their lines in "\n" alone, as CMake's test discovery reads
// them (text mode would write "\r\n").
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
