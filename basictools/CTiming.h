#pragma once

#include <cstdint>
#include <string>

namespace Norvale
{

// Scoped timer: logs "<name> : <duration> <unit>" (tag "timing", level notice)
// when it goes out of scope. Local to one scope and one thread.
class CTiming
{
public:
    CTiming(const std::string& name, bool inMilliseconds);
    virtual ~CTiming();

    virtual std::int64_t GetDuration();
    virtual std::string GetUnit() const;

private:
    std::string mName;
    bool mInMilliseconds;
    std::int64_t mStart;
    std::int64_t mEnd = 0;
};

} // namespace Norvale
