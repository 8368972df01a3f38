/*
 * Keeps one product's choice between the full image and a delta as a small state machine.
 * SetRecordedVersion moves between kFullImage and kDelta, while GiveUpDelta and TakeInstallOutcome
 * move to kFullImageOnly or kDeltaNotApplicable, and no call leads back from those two. Image
 * reads the state to pick the description's image, and FallsBack judges that same image.
 */
#include "updatemanager/src/ImageChoice.h"

namespace Norvale
{
namespace UpdateManager
{

void ImageChoice::SetRecordedVersion(const std::string& version)
{
    mRecordedVersion = version;
    // Once the delta is given up, the new version is stored but the state stays as it is.
    if (mState == State::kFullImage || mState == State::kDelta)
        mState = version.empty() ? State::kFullImage : State::kDelta;
}

ReleaseImage ImageChoice::Image(const ProductDescription& description) const
{
    if (mState == State::kDelta)
        return description.ImageFor(mRecordedVersion);
    return description.FullImage();
}

void ImageChoice::GiveUpDelta(const std::string& reason)
{
    // A choice that has already given up keeps the reason that first stopped the delta.
    if (mState == State::kDeltaNotApplicable || mState == State::kFullImageOnly)
        return;
    mState = State::kFullImageOnly;
    mReason = reason;
}

bool ImageChoice::FallsBack(UpdateStatus status, const std::string& notApplicable,
                            const ProductDescription& description) const
{
    // Only a delta has a fallback: a full image the helper refuses has failed.
    return status == kError && !notApplicable.empty() && !Image(description).from.empty();
}

bool ImageChoice::TakeInstallOutcome(UpdateStatus status, const std::string& notApplicable,
                                     const ProductDescription& description)
{
    if (!FallsBack(status, notApplicable, description))
        return false;
    mState = State::kDeltaNotApplicable;
    mReason = notApplicable;
    return true;
}

} // namespace UpdateManager
} // namespace Norvale
