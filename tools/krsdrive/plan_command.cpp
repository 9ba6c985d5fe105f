/*
 * Turns a drive folder into a sync report: one direction's plan when sync is given, otherwise
 * advice over both directions, written as text or JSON to standard output.
 */
#include "tools/krsdrive/plan_command.h"

#include <cstdio>
#include <string>

#include "tools/krs_offline/sync_plan.h"
#include "tools/krs_offline/sync_plan_report.h"

int RunPlanCommand(const std::filesystem::path& folder, std::optional<int> sync, bool json) {
    std::string text;
    if (sync) {
        const krsoffline::SyncPlan plan = krsoffline::PlanSync(folder, *sync);
        text = json ? krsoffline::PlanJson(plan) : krsoffline::PlanText(plan);
    } else {
        const krsoffline::SyncAdvice advice = krsoffline::AdviseSync(folder);
        text = json ? krsoffline::AdviceJson(advice) : krsoffline::AdviceText(advice);
    }
    // Written straight to stdout, not through std::cout; a failed write still shows up when Run
    // flushes stdout and checks ferror afterwards.
    std::fputs(text.c_str(), stdout);
    return 0;
}
