/*
 * Renders a SyncPlan or SyncAdvice as aligned text for people or as a JSON document indented by
 * two spaces. PlanObject builds one plan's JSON, and AdviceJson nests both directions' plans under
 * "plans". Reasons, console lines and the advice's why pass through EscapeControls in both forms.
 * The writes, the refusals, the report and the check after the sync are shown, but the plan's run
 * verdict appears in neither form.
 */
#include "tools/krs_offline/sync_plan_report.h"

#include <nlohmann/json.hpp>

#include "platform/format_text.h"
#include "platform/printable_text.h"

namespace krsoffline {

namespace {

std::string Hex(uint64_t value) { return "0x" + HexText(value); }

const char* Direction(int sync) { return sync == 0 ? "mirror to SMBR" : "SMBR to mirror"; }

// Right-aligns by padding spaces on the left, so "0x1f" at width 6 becomes "  0x1f". Text already
// at least width long is returned whole, which pushes the later columns of its row to the right.
std::string Padded(const std::string& text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

nlohmann::json PlanObject(const SyncPlan& plan) {
    nlohmann::json writes = nlohmann::json::array();
    for (const PlannedWrite& w : plan.writes)
        writes.push_back({{"disk", w.disk}, {"sector", w.sector}, {"count", w.count}, {"status", w.status}});
    nlohmann::json refused = nlohmann::json::array();
    for (const RefusedWrite& r : plan.refused)
        refused.push_back({{"disk", r.disk}, {"sector", r.sector}, {"count", r.count}, {"reason", EscapeControls(r.reason)}});
    nlohmann::json report = nlohmann::json::array();
    for (const std::string& line : plan.report) report.push_back(EscapeControls(line));
    // The keys and their order are what scripts read. "recommend" and "why" are added only by
    // AdviceJson.
    return {{"sync", plan.sync},
            {"writes", writes},
            {"refused", refused},
            {"report", report},
            {"after", {{"ret", plan.after.ret}, {"autoBootMatch", plan.after.autoBootMatch}, {"status", plan.after.status}}}};
}

}  // namespace

std::string PlanText(const SyncPlan& plan) {
    // The refused count is printed even when it is zero. Only the write count switches between
    // "write" and "writes".
    std::string text = FormatText("--sync=%d (%s): %zu %s, %zu refused\n", plan.sync, Direction(plan.sync),
                                  plan.writes.size(), plan.writes.size() == 1 ? "write" : "writes", plan.refused.size());
    if (!plan.writes.empty()) {
        text += "    disk      sector       count  status\n";
        for (const PlannedWrite& w : plan.writes) {
            // With the two-space gaps, each padded field ends under the last letter of its header
            // word: disk at 8 characters, sector at 20 and count at 32. Status is left unpadded as
            // the last column.
            text += "  " + Padded(Hex(w.disk), 6) + "  " + Padded(Hex(w.sector), 10) + "  " + Padded(Hex(w.count), 10) +
                    "  " + Hex(w.status) + "\n";
        }
    }
    for (const RefusedWrite& r : plan.refused) {
        text += "  refused: disk " + Hex(r.disk) + " sector " + Hex(r.sector) + " count " + Hex(r.count) + ": " +
                EscapeControls(r.reason) + "\n";
    }
    text += "  CheckKRS would print:\n";
    for (const std::string& line : plan.report) text += "    " + EscapeControls(line) + "\n";
    text += FormatText("  the check after it: ret = %d, AutoBoot slots %s, status 0x%x\n", plan.after.ret,
                       plan.after.autoBootMatch ? "match" : "do not match", plan.after.status);
    return text;
}

std::string PlanJson(const SyncPlan& plan) { return PlanObject(plan).dump(2) + "\n"; }

std::string AdviceText(const SyncAdvice& advice) {
    std::string text = PlanText(advice.plans[0]) + "\n" + PlanText(advice.plans[1]) + "\n";
    // When no direction stands out, "none" is printed and why still follows in parentheses.
    text += advice.recommend ? FormatText("recommended: --sync=%d", *advice.recommend) : std::string("recommended: none");
    return text + " (" + EscapeControls(advice.why) + ")\n";
}

std::string AdviceJson(const SyncAdvice& advice) {
    const nlohmann::json document{
        {"plans", {PlanObject(advice.plans[0]), PlanObject(advice.plans[1])}},
        {"recommend", advice.recommend ? nlohmann::json(*advice.recommend) : nlohmann::json(nullptr)},
        {"why", EscapeControls(advice.why)}};
    return document.dump(2) + "\n";
}

}  // namespace krsoffline
