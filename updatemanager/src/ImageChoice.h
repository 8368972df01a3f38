#pragma once

#include "updatemanager/src/UpdateStatus.h"
#include "updatemanager/src/resources/ProductDescription.h"

#include <string>

namespace Norvale
{
namespace UpdateManager
{

// Which image of a release one product downloads and installs: the full
// image, or the delta from the version on the helper's record, with the full
// image as the fallback when the helper finds the delta not applicable. Once
// the delta is given up the product stays on the full image, whatever the
// record and the server say later. A value kept in the product's model; the
// update manager's owner thread only.
class ImageChoice
{
public:
    enum class State
    {
        // No version on record: the full image.
        kFullImage,
        // A version on record: the release's delta from it when the release
        // has one, otherwise the full image.
        kDelta,
        // The helper found the delta not applicable (GetReason says why):
        // the full image takes its place.
        kDeltaNotApplicable,
        // The delta cannot be used (GetReason says why): the full image.
        kFullImageOnly,
    };

    // The installed version on the helper's record; empty: none. Kept, but
    // without effect, once the delta is given up.
    void SetRecordedVersion(const std::string& version);

    // The image the download and install use, of the release `description`
    // describes.
    ReleaseImage Image(const ProductDescription& description) const;

    // The delta cannot be used for `reason`: the full image from now on. A
    // choice that has already given the delta up keeps its reason.
    void GiveUpDelta(const std::string& reason);

    // Whether an install of Image(description) that ended with `status`
    // falls back to the full image: a delta that failed because the helper
    // found it not applicable, `notApplicable` being the helper's reason
    // (Installer::GetNotApplicableReason; empty when it did not say so).
    bool FallsBack(UpdateStatus status, const std::string& notApplicable,
                   const ProductDescription& description) const;
    // Takes the outcome of that install: kDeltaNotApplicable, with the
    // helper's reason, when it falls back (true); otherwise no change (false).
    bool TakeInstallOutcome(UpdateStatus status, const std::string& notApplicable,
                            const ProductDescription& description);

    State GetState() const { return mState; }
    const std::string& GetRecordedVersion() const { return mRecordedVersion; }
    // Why the delta was given up; empty while it was not.
    const std::string& GetReason() const { return mReason; }

private:
    State mState = State::kFullImage;
    std::string mRecordedVersion;
    std::string mReason;
};

} // namespace UpdateManager
} // namespace Norvale
