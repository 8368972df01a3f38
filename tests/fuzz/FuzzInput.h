#pragma once

// Hands one fuzz input to code that reads files: the bytes are written to a
// private temporary file that is removed again when the object goes (libFuzzer
// ends its runs with exit(), so nothing may be left for static destructors).
// Fuzzing runs on one thread only.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace fuzzinput
{

class InputFile
{
public:
    InputFile(const char* suffix, const std::uint8_t* data, std::size_t size)
    {
        std::string pattern = "/tmp/updater-fuzz-XXXXXX";
        pattern += suffix;
        const int fd = mkstemps(&pattern[0], static_cast<int>(std::string(suffix).size()));
        if (fd < 0)
            std::abort();
        mPath = pattern;
        std::size_t written = 0;
        while (written < size)
        {
            const ssize_t n = write(fd, data + written, size - written);
            if (n <= 0)
                std::abort();
            written += static_cast<std::size_t>(n);
        }
        close(fd);
    }
    ~InputFile() { unlink(mPath.c_str()); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

} // namespace fuzzinput
