// A sync plan printed for people (a short table of the writes, then what CheckKRS would print and
// what the check after it says) and for scripts (one JSON document). Every text taken from a
// drive shows printable ASCII only, other bytes as \xHH, so the JSON is always valid UTF-8.
#pragma once

#include <string>

#include "tools/krs_offline/sync_plan.h"

namespace krsoffline {

std::string PlanText(const SyncPlan& plan);
std::string PlanJson(const SyncPlan& plan);
std::string AdviceText(const SyncAdvice& advice);
std::string AdviceJson(const SyncAdvice& advice);

}  // namespace krsoffline
