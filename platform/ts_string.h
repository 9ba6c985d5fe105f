// The product's string class, as the tool uses it.
#pragma once

#include <string>

namespace Tessivar {

// The product's string: a zero-terminated text owned by the object.
class TsString {
public:
    explicit TsString(const char* text);
    TsString(const TsString&) = default;
    TsString& operator=(const TsString&) = default;
    ~TsString() = default;

    // A new string: this one followed by other.
    TsString operator+(const TsString& other) const;
    const char* c_str() const { return text_.c_str(); }

private:
    std::string text_;
};

}  // namespace Tessivar
