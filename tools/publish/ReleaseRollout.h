#pragma once

// The rollout of a published release: --rollout and --rollout-days read into
// the reply's "rollout" member, and that member set in a reply's text, new or
// already published. Single-threaded; used by the publish command only.

#include "basictools/Rollout.h"
#include "tools/publish/Publish.h"

#include <ctime>
#include <optional>
#include <string>

namespace Norvale
{
namespace Publish
{

// --rollout PERCENT (0..100) or --rollout-days DAYS (a schedule from `now`,
// 1..Rollout::kMaxDays), at most one of them; none given: no rollout. False
// with a message for an unusable value or both.
bool CheckRollout(const Release& release, std::time_t now, std::optional<Rollout::Rollout>& rollout,
                  std::string& problem);

// Sets the product's "rollout" member in `reply`, a reply as publish writes
// it (MakeReply), replacing one that is there; the text is checked to read
// back with that rollout. False with a message when the reply is not in
// publish's form; `reply` is then unchanged.
bool SetReplyRollout(std::string& reply, const Rollout::Rollout& rollout, std::string& problem);

} // namespace Publish
} // namespace Norvale
