#include "tools/krsdrive/show_command.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "platform/printable_text.h"
#include "tools/krs_offline/comparison_report.h"
#include "tools/krs_offline/drive_comparison.h"

namespace {

// heading: a line naming the folder above its table, or empty.
void ShowOne(const std::filesystem::path& folder, bool json, const std::string& heading) {
    const krsoffline::DriveComparison comparison = krsoffline::CompareDrive(folder);
    if (json) {
        nlohmann::ordered_json head = krsoffline::ComparisonJsonHead(comparison, folder.string());
        krsoffline::WriteComparisonJson(head, comparison, std::cout);
    } else {
        std::cout << heading;
        krsoffline::WriteComparisonTable(comparison, std::cout);
    }
}

}  // namespace

int RunShowCommand(const std::vector<std::filesystem::path>& folders, bool json) {
    int status = 0;
    bool first = true;
    for (const std::filesystem::path& folder : folders) {
        std::string heading;
        if (folders.size() > 1) {
            // Folder names are the user's bytes: escaped like any text quoted to the terminal.
            heading = std::string(first ? "" : "\n") + "==> " + EscapeControls(folder.string()) + " <==\n";
        }
        try {
            ShowOne(folder, json, heading);
            first = false;
        } catch (const std::exception& e) {
            status = 1;
            if (json) {
                krsoffline::WriteComparisonErrorJson(folder.string(), e.what(), std::cout);
            } else {
                // What is shown so far stays in order with the message.
                std::cout.flush();
                std::fprintf(stderr, "krsdrive: %s\n", EscapeControls(e.what()).c_str());
            }
        }
    }
    std::cout.flush();
    return status;
}
