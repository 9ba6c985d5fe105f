/*
 * Owns a copy of the text; null gives empty, and + copies this then appends.
 */
#include "platform/ts_string.h"

namespace Tessivar {

TsString::TsString(const char* text) : text_(text != nullptr ? text : "") {}

TsString TsString::operator+(const TsString& other) const {
    TsString joined(*this);
    joined.text_ += other.text_;
    return joined;
}

}  // namespace Tessivar
