// What the tool says about itself: its banner and the moment it was built.
#pragma once

// Name and version, the maker's notice and an empty line: "line1\nline2\n\n".
extern const char kBanner[];
// When this program was built, as "Nov  2 2016" and "15:38:19".
extern const char kBuildDate[];
extern const char kBuildTime[];
