#pragma once

// Hands one fuzz input to code that reads files: the bytes are written to a
// private temporary file that lives as long as the process. Fuzzing runs on
// one thread only.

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
    explicit InputFile(const char* suffix)
    {
        std::string pattern = "/tmp/updater-fuzz-XXXXXX";
        pattern += suffix;
        const int fd = mkstemps(&pattern[0], static_cast<int>(std::string(suffix).size()));
        if (fd < 0)
            std::abort();
        close(fd);
        mPath = pattern;
    }
    ~InputFile() { std::remove(mPath.c_str()); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const std::string& Write(const std::uint8_t* data, std::size_t size)
    {
        std::FILE* file = std::fopen(mPath.c_str(), "wb");
        if (file == nullptr)
            std::abort();
        if (size > 0 && std::fwrite(data, 1, size, file) != size)
            std::abort();
        std::fclose(file);
        return mPath;
    }

private:
    std::string mPath;
};

} // namespace fuzzinput
